// A read-only tree of files (the embedded page), addressed by slash-separated relative paths.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedFile {
  const char* path;  // relative, slash-separated, e.g. "assets/index-1a2b.js"
  const unsigned char* data;
  size_t size;
};

class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {}

  // The bytes of the file at `path`; none for a missing file.
  std::optional<std::string_view> Open(std::string_view path) const;
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

 private:
  std::vector<EmbeddedFile> files_;
};

// The media type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace shell
