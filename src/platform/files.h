// Whole-file reading, atomic replacement and removal, with error texts in the form
// "OP PATH: reason" ("open /x/userdata.json: no such file or directory"). The failing system
// error rides along as a FileError payload, so callers can tell a missing file apart.
#pragma once

#include <sys/types.h>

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
// The system's text of errno `err`, starting lower-case ("no such file or directory").
std::string ErrnoText(int err);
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

}  // namespace platform
