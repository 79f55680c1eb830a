// Whole-file reading, atomic replacement and removal, with error texts in the form
// "OP PATH: reason" ("open /x/userdata.json: no such file or directory"). The failing system
// error rides along as a FileError payload, so callers can tell a missing file apart.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// Permission bits (0644) and a user's number, as the system keeps them. Windows knows only whether a
// file may be written (a mode without a write bit makes it read-only) and gives every file owner 0.
using FileMode = uint32_t;
using UserId = uint32_t;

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
base::Error WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode = 0644, bool flush = true);

// Deletes one file ("remove PATH: no such file or directory" when it is already gone).
base::Error RemoveFile(const std::string& path);

// `path` without redundant separators and dot elements, and without a trailing separator
// ("/a/./b//c/" -> "/a/b/c"); purely lexical.
std::string CleanPath(const std::string& path);

// Creates `path` and its missing parents with `mode` (an existing folder is no error).
base::Error MakeDirs(const std::string& path, FileMode mode = 0755);

// Makes `path` (absolute, no trailing separator) a folder only this user may enter: created with
// mode 0700 (its missing parents 0755), or an existing one set to 0700. Refuses a symbolic link,
// another kind of file, another owner's folder, and a path that resolves elsewhere
// ("private folder PATH is a symbolic link", "... is owned by user N").
base::Error MakePrivateDir(const std::string& path);

// Creates a fresh folder (mode 0700) in the temporary folder, its name `prefix` and six random
// characters; answers its path.
base::Result<std::string> MakeTempDir(const std::string& prefix);

// Whether opening a path follows a symbolic link in its last element.
enum class Links { kFollow, kRefuse };

// What the file system says about an open file.
struct FileInfo {
  bool regular = false;
  UserId owner = 0;
  FileMode mode = 0;  // permission bits
  uint64_t size = 0;
};

// A file read from the start, in chunks or whole. Errors name the path ("read PATH: reason").
class InputFile {
 public:
  // "open PATH: reason" (with Links::kRefuse a link is "too many levels of symbolic links").
  static base::Result<std::unique_ptr<InputFile>> Open(const std::string& path, Links links = Links::kFollow);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The open file's kind, owner, permissions and size ("stat PATH: reason").
  base::Result<FileInfo> Info() const;
  // Up to `out.size()` bytes, 0 at the end; interrupted reads are retried.
  base::Result<size_t> Read(std::span<char> out);
  // Everything from the current position to the end.
  base::Result<std::string> ReadAll();

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A descriptor written to in whole chunks: standard output, a file opened for appending, or a file
// written from the start.
class OutputFile {
 public:
  static std::unique_ptr<OutputFile> StandardOutput();
  // `path` opened for appending, created with `mode` when missing ("open PATH: reason").
  static base::Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path, FileMode mode = 0644);
  // `path` created (with `mode`, cut by the umask) or emptied. Its errors name the path
  // ("open PATH: reason", "write PATH: reason", "close PATH: reason").
  static base::Result<std::unique_ptr<OutputFile>> Create(const std::string& path, FileMode mode = 0644,
                                                          Links links = Links::kFollow);

  // Writes to `fd`; closes it with the object when `owned`.
  OutputFile(int fd, bool owned, std::string path = "") : fd_(fd), owned_(owned), path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`, retrying interrupted and short writes. Answers how much was taken (less
  // only when the descriptor takes no more), or "write: reason".
  base::Result<size_t> Write(std::string_view data);
  // Gives the file exactly `mode` ("chmod PATH: reason").
  base::Error SetMode(FileMode mode);
  // Closes an owned descriptor now and reports what closing reports (a delayed write error, on
  // some file systems); later writes fail.
  base::Error Close();

 private:
  int fd_;
  bool owned_;
  std::string path_;
};

// A regular file of a fixed size mapped for reading and writing, shared with every other mapping
// of it; unmapped with the object.
class SharedMapping {
 public:
  // `path` (created with `mode` when missing, never through a symbolic link) grown or cut to `size`
  // bytes and mapped: "open PATH: reason" (also when it is not a regular file), "truncate PATH:
  // reason" or "mmap PATH: reason".
  static base::Result<std::unique_ptr<SharedMapping>> Open(const std::string& path, size_t size, FileMode mode = 0600);
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  SharedMapping(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
};

}  // namespace platform
