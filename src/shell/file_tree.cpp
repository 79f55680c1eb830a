/*
 * Looks up embedded files by exact path and maps file extensions to media types for serving them.
 */
#include "shell/file_tree.h"

#include <string>

#include "base/strings.h"

namespace shell {

std::optional<std::string_view> FileTree::Open(std::string_view path) const {
  // Linear scan in table order: the first exact, case-sensitive match wins.
  for (const auto& f : files_)
    if (path == f.path) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  return std::nullopt;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  // The dot must lie in the last path segment, so "a.b/c" has no extension; the extension is
  // lowercased, so "LOGO.PNG" gets image/png.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext = base::AsciiLower(path.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  // Files with no extension, or one not in the table, are served as raw bytes.
  return "application/octet-stream";
}

}  // namespace shell
