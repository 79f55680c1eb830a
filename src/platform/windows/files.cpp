// Files through the C runtime's descriptors over wide (UTF-16) paths; the atomic replacement through
// MoveFileExW. Errors carry errno values, as on other systems.
#include "platform/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/random.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

using windows::Widen;

// Closes the descriptor when it leaves scope. Code that closes it by hand sets `fd` to -1 first,
// so the destructor does not close it a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::_close(fd);
  }
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The folder part of `path`, keeping the separator when it is a root. For example "a\b" gives "a",
// "\x" gives "\", "C:\x" gives "C:\" and "x" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// Turns the Win32 last error into an errno value, so these errors read like those of descriptor
// calls.
int LastErrno() { return windows::ErrnoFromError(GetLastError()); }

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  // _write takes an unsigned count and answers an int, so data is written in pieces of at most 1
  // GiB (2^30) and the loop goes on after short writes. Three gigabytes, for example, take at
  // least three calls.
  while (!data.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int OpenFile(const std::string& path, int flags, uint32_t mode) {
  // Windows knows only a read-only attribute: a mode without any write bit makes the file read-only.
  int pmode = _S_IREAD | ((mode & 0222) ? _S_IWRITE : 0);
  // _O_BINARY keeps the runtime from translating line ends, and _O_NOINHERIT keeps child processes
  // from inheriting the descriptor.
  return ::_wopen(Widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

bool IsLink(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  // Any reparse point counts as a link. A path whose attributes cannot be read, a missing one for
  // example, answers false.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Six characters from 36 letters and digits.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[6];
  // When RandomBytes reports an error, the bytes come from the tick count instead, each shifted 3
  // bits further than the one before.
  if (RandomBytes(raw)) {
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(GetTickCount64() >> (i * 3));
  }
  std::string out;
  for (uint8_t b : raw) out += kChars[b % 36];
  return out;
}

}  // namespace

// The message reads "op path: reason", as in "open C:\a.txt: no such file". The FileError payload
// keeps the errno, so IsNotExist and other callers can inspect it.
base::Error MakeFileError(std::string_view op, const std::string& path, int err) {
  return base::Error::WithPayload(base::Format("%s %s: %s", op, path, base::ErrnoText(err)),
                                  FileError{std::string(op), path, err});
}

bool IsNotExist(const base::Error& err) {
  const FileError* fe = base::errors::As<FileError>(err);
  // ENOTDIR counts as well, since a path through something that is not a folder cannot exist
  // either.
  return fe && (fe->err == ENOENT || fe->err == ENOTDIR);
}

// Reads 64 KiB at a time until _read answers 0 at end of file.
base::Result<std::string> ReadFile(const std::string& path) {
  Fd f{OpenFile(path, _O_RDONLY, 0)};
  if (f.fd < 0) return MakeFileError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    int n = ::_read(f.fd, buf, sizeof buf);
    if (n < 0) return MakeFileError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes a temporary file in the same folder as `path`, then moves it over `path` with
// MOVEFILE_REPLACE_EXISTING. Readers see either the old content or the new, never a partial file.
// On any failure the temporary file is removed and the error names `path`.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode, bool flush) {
  std::string dir = DirOf(path);
  std::string base_name = path.substr(LastSeparator(path) == std::string::npos ? 0 : LastSeparator(path) + 1);
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
    // For "C:\d\v.json" the name is "C:\d\.v.json.tmp-" and six random characters. A bare "v.json"
    // gets no folder prefix at all.
    tmp = (dir == "." && LastSeparator(path) == std::string::npos ? "" : dir + (IsSeparator(dir.back()) ? "" : "\\")) +
          "." + base_name + ".tmp-" + RandomSuffix();
    f.fd = OpenFile(tmp, _O_WRONLY | _O_CREAT | _O_EXCL, 0600);
    // _O_EXCL turns a clash with an existing name into EEXIST, which only leads to another name;
    // any other error ends the attempts. At most 100 names are tried.
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) return MakeFileError("open", tmp, errno);
  // Closes the descriptor if it is still open, deletes the temporary file, and reports the failure
  // under the target path.
  auto fail = [&](std::string_view op, int err) {
    if (f.fd >= 0) ::_close(f.fd);
    f.fd = -1;
    ::_wunlink(Widen(tmp).c_str());
    return MakeFileError(op, path, err);
  };
  if (int err = WriteAll(f.fd, data)) return fail("write", err);
  if (flush && !FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(f.fd)))) return fail("sync", LastErrno());
  // A failed _close has still released the descriptor, so `fd` is cleared before `fail`, keeping
  // it from being closed twice.
  if (::_close(f.fd) != 0) {
    f.fd = -1;
    return fail("close", errno);
  }
  f.fd = -1;
  // The read-only attribute is set only after the content is written and closed, because the file
  // was opened writable (0600) to be filled.
  if (!(mode & 0222)) ::_wchmod(Widen(tmp).c_str(), _S_IREAD);
  // With `flush`, MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the
  // disk.
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), flags)) return fail("rename", LastErrno());
  return {};
}

base::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return MakeFileError("remove", path, LastErrno());
  return {};
}

// After lexical normalisation, trailing separators are dropped except on a drive root. For example
// "C:\a\..\b\" gives "C:\b", while "C:\" stays as it is.
std::string CleanPath(const std::string& path) {
  std::string out = windows::Narrow(std::filesystem::path(Widen(path)).lexically_normal().wstring());
  while (out.size() > 1 && IsSeparator(out.back()) && !(out.size() == 3 && out[1] == ':')) out.pop_back();
  return out;
}

// Creates each leading part of the path in turn, ignoring the mode. For "C:\a\b" it tries "C:\a",
// then "C:\a\b". Parts that already exist are accepted; a last part that exists as a file fails
// with ENOTDIR.
base::Error MakeDirs(const std::string& path, FileMode) {
  if (path.empty()) return MakeFileError("mkdir", path, ENOENT);
  // Past a drive ("C:\") or a share's name ("\\server\share\"), each element in turn.
  size_t start = 1;
  if (path.size() >= 2 && path[1] == ':') start = 3;
  // For "\\srv\share\x", `start` becomes the index of the separator after "share", so the first
  // part tried is "\\srv\share".
  if (path.starts_with("\\\\") || path.starts_with("//")) {
    start = path.find_first_of("/\\", 2);
    start = start == std::string::npos ? path.size() : path.find_first_of("/\\", start + 1);
  }
  for (size_t pos = start;; ++pos) {
    pos = pos >= path.size() ? std::string::npos : path.find_first_of("/\\", pos);
    std::string part = path.substr(0, pos);
    if (!part.empty() && !CreateDirectoryW(Widen(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetLastError() != ERROR_ACCESS_DENIED)  // a drive's root answers "access denied"
      return MakeFileError("mkdir", part, LastErrno());
    if (pos == std::string::npos) break;
  }
  // Parts that answered "access denied" were passed over, so only this check proves that the whole
  // path now exists as a folder.
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return MakeFileError("mkdir", path, LastErrno());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return MakeFileError("mkdir", path, ENOTDIR);
  return {};
}

// The parents are made with MakeDirs, then the folder itself, which may already exist. It is
// accepted only as a real folder, not as a reparse point.
base::Error MakePrivateDir(const std::string& path) {
  // A folder under the user's profile is private by its inherited access list; links are refused.
  if (size_t slash = LastSeparator(path); slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(path.substr(0, slash), 0755)) return err;
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return MakeFileError("mkdir", path, LastErrno());
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return MakeFileError("stat", path, LastErrno());
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return base::Errorf("private folder %s is a symbolic link", path);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Errorf("private folder %s is not a folder", path);
  return {};
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  // GetTempPathW answers the length without the terminator, or 0 on failure; the fixed folder is
  // used in that case.
  std::string dir = n ? windows::Narrow(std::wstring_view(tmp, n)) : std::string("C:\\Windows\\Temp\\");
  if (!IsSeparator(dir.back())) dir += '\\';
  // Each attempt takes a new random suffix. "Already exists" leads to another try; any other
  // failure ends the search. After 100 clashes EEXIST is reported.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string folder = dir + prefix + RandomSuffix();
    if (CreateDirectoryW(Widen(folder).c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return MakeFileError("mkdtemp", folder, LastErrno());
  }
  return MakeFileError("mkdtemp", dir + prefix, EEXIST);
}

// Descriptor 1 is not owned, so neither the destructor nor Close closes it.
std::unique_ptr<OutputFile> OutputFile::StandardOutput() { return std::make_unique<OutputFile>(1, false); }

// Stores no path, so write errors from such a file name no path.
base::Result<std::unique_ptr<OutputFile>> OutputFile::OpenAppend(const std::string& path, FileMode mode) {
  int fd = OpenFile(path, _O_WRONLY | _O_APPEND | _O_CREAT, mode);
  if (fd < 0) return MakeFileError("open", path, errno);
  return std::make_unique<OutputFile>(fd, true);
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::_close(fd_);
}

base::Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path, FileMode mode, Links links) {
  // A link is refused with ELOOP, the errno a no-follow open gives on other systems.
  if (links == Links::kRefuse && IsLink(path)) return MakeFileError("open", path, ELOOP);
  int fd = OpenFile(path, _O_WRONLY | _O_CREAT | _O_TRUNC, mode);
  if (fd < 0) return MakeFileError("open", path, errno);
  return std::make_unique<OutputFile>(fd, true, path);
}

// Writes in pieces of at most 1 GiB. A write of 0 bytes stops the loop, and the count done so far
// is returned.
base::Result<size_t> OutputFile::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30));
    int n = ::_write(fd_, data.data() + done, chunk);
    if (n < 0) {
      if (!path_.empty()) return MakeFileError("write", path_, errno);
      return base::Errorf("write: %s", base::ErrnoText(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Only the write bits of `mode` matter: without any of them the file at the stored path becomes
// read-only.
base::Error OutputFile::SetMode(FileMode mode) {
  if (::_wchmod(Widen(path_).c_str(), _S_IREAD | ((mode & 0222) ? _S_IWRITE : 0)) != 0)
    return MakeFileError("chmod", path_, errno);
  return {};
}

// `fd_` is cleared before the close, so neither a failed close nor the destructor closes it again.
// Files that are not owned are left open.
base::Error OutputFile::Close() {
  if (!owned_ || fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::_close(fd) != 0) return MakeFileError("close", path_, errno);
  return {};
}

base::Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path, Links links) {
  if (links == Links::kRefuse && IsLink(path)) return MakeFileError("open", path, ELOOP);
  int fd = OpenFile(path, _O_RDONLY, 0);
  if (fd < 0) return MakeFileError("open", path, errno);
  return std::unique_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() { ::_close(fd_); }

// Windows has no owner id here, so `owner` is always 0. The mode bits are those the C runtime
// derives from the file's attributes.
base::Result<FileInfo> InputFile::Info() const {
  struct _stat64 st {};
  if (::_fstat64(fd_, &st) != 0) return MakeFileError("stat", path_, errno);
  return FileInfo{.regular = (st.st_mode & _S_IFMT) == _S_IFREG, .owner = 0,
                  .mode = static_cast<FileMode>(st.st_mode & 0777), .size = static_cast<uint64_t>(st.st_size)};
}

// Answers 0 at end of file and reads at most 1 GiB per call.
base::Result<size_t> InputFile::Read(std::span<char> out) {
  unsigned chunk = static_cast<unsigned>(std::min<size_t>(out.size(), 1u << 30));
  int n = ::_read(fd_, out.data(), chunk);
  if (n < 0) return MakeFileError("read", path_, errno);
  return static_cast<size_t>(n);
}

base::Result<std::string> InputFile::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Opens the file, creating it when missing, and sets its length to exactly `size`, growing or
// cutting it. It then maps that many bytes for reading and writing, shared with other processes
// that map the same file. The mode is not used.
base::Result<std::unique_ptr<SharedMapping>> SharedMapping::Open(const std::string& path, size_t size, FileMode) {
  if (IsLink(path)) return MakeFileError("open", path, ELOOP);
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return MakeFileError("open", path, LastErrno());
  LARGE_INTEGER current{};
  if (!GetFileSizeEx(file, &current)) {
    int err = LastErrno();
    CloseHandle(file);
    return MakeFileError("open", path, err);
  }
  // A 100-byte file opened with a `size` of 4096, for example, is extended to 4096 bytes. A file
  // of the right length is left alone.
  if (static_cast<size_t>(current.QuadPart) != size) {
    LARGE_INTEGER want{};
    want.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file, want, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      int err = LastErrno();
      CloseHandle(file);
      return MakeFileError("truncate", path, err);
    }
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  // The mapping object holds its own reference to the file, so the file handle can be closed here.
  CloseHandle(file);
  if (!mapping) return MakeFileError("mmap", path, LastErrno());
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  CloseHandle(mapping);  // the view keeps the mapping
  if (!view) return MakeFileError("mmap", path, LastErrno());
  return std::unique_ptr<SharedMapping>(new SharedMapping(static_cast<uint8_t*>(view), size));
}

// Unmapping the view releases the last reference to the mapping.
SharedMapping::~SharedMapping() { UnmapViewOfFile(data_); }

}  // namespace platform
