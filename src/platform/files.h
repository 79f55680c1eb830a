// Whole-file reading, atomic replacement and removal, with error texts in the form
// "OP PATH: reason" ("open /x/userdata.json: no such file or directory"). The failing system
// error rides along as a FileError payload, so callers can tell a missing file apart.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform {

struct FileError {
  std::string op;
  std::string path;
  int err = 0;  // errno
};

// "OP PATH: reason" carrying a FileError.
base::Error MakeFileError(std::string_view op, const std::string& path, int err);
// The errno text helper lives in base; platform callers name it here too.
using base::ErrnoText;
// Whether `err` (or one of its causes) is a file operation that failed because something did not exist.
bool IsNotExist(const base::Error& err);

base::Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` so that it never holds a partial content: the data goes into a new
// temporary file in the same folder, is flushed to disk, given `mode` and renamed over `path`;
// the folder is flushed too. On failure the temporary file is removed and `path` is unchanged.
// With `flush` false the two flushes are left out: readers and a crash of the writing process still
// see the old or the new content whole, a power cut may not.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644, bool flush = true);

// Deletes one file ("remove PATH: no such file or directory" when it is already gone).
base::Error RemoveFile(const std::string& path);

// `path` without redundant separators and dot elements, and without a trailing separator
// ("/a/./b//c/" -> "/a/b/c"); purely lexical.
std::string CleanPath(const std::string& path);

// Creates `path` and its missing parents with `mode` (an existing folder is no error).
base::Error MakeDirs(const std::string& path, mode_t mode = 0755);

// A descriptor written to in whole chunks: standard output, or a file opened for appending.
class OutputFile {
 public:
  static std::unique_ptr<OutputFile> StandardOutput();
  // `path` opened for appending, created with `mode` when missing ("open PATH: reason").
  static base::Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path, mode_t mode = 0644);

  // Writes to `fd`; closes it with the object when `owned`.
  OutputFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`, retrying interrupted and short writes. Answers how much was taken (less
  // only when the descriptor takes no more), or "write: reason".
  base::Result<size_t> Write(std::string_view data);

 private:
  int fd_;
  bool owned_;
};

}  // namespace platform
