/*
 * POSIX implementations of the file helpers: each failed system call becomes a MakeFileError
 * naming the operation, the path and errno. Fd closes a descriptor on every return path.
 * WriteFileAtomic writes to a hidden temporary file beside the target and renames it over the
 * target. InputFile and OutputFile each hold one descriptor for the object's life, and
 * SharedMapping keeps a MAP_SHARED mapping whose descriptor is closed once the mapping exists.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace platform {

// FileMode and UserId values are passed straight to the system calls, so their sizes must match
// the system's types.
static_assert(sizeof(FileMode) == sizeof(mode_t) && sizeof(UserId) == sizeof(uid_t));

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried; a partial write moves past the bytes already taken.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// "/a/b" gives "/a", "/a" gives "/", and "name" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Error MakeFileError(std::string_view op, const std::string& path, int err) {
  return base::Error::WithPayload(base::Format("%s %s: %s", op, path, base::ErrnoText(err)), FileError{std::string(op), path, err});
}

bool IsNotExist(const base::Error& err) {
  const FileError* fe = base::errors::As<FileError>(err);
  // ENOTDIR counts too: when an element of the path is a plain file, the target cannot exist.
  return fe && (fe->err == ENOENT || fe->err == ENOTDIR);
}

base::Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return MakeFileError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeFileError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Error WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode, bool flush) {
  std::string dir = DirOf(path);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string base_name = path.substr(path.find_last_of('/') + 1);
  // "/etc/x.json" gives "/etc/.x.json.tmp-XXXXXX"; "/x" gives "/.x.tmp-XXXXXX" without a double
  // slash. mkostemp replaces the XXXXXX in place, so the string must stay writable.
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base_name + ".tmp-XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return MakeFileError("open", tmp, errno);
  // After the temporary file exists, every failure removes it, and the error names the target path
  // rather than the temporary one.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return MakeFileError(op, path, err);
  };
  if (int err = WriteAll(f.fd, data)) return fail("write", err);
  // fchmod sets exactly `mode`: the umask does not apply, and mkostemp creates the file with 0600.
  if (::fchmod(f.fd, mode) != 0) return fail("chmod", errno);
  if (flush && ::fsync(f.fd) != 0) return fail("sync", errno);
  if (::close(f.fd) != 0) {
    // The descriptor is cleared so that Fd's destructor does not close it a second time.
    f.fd = -1;
    return fail("close", errno);
  }
  f.fd = -1;
  // The temporary file is in the same folder, so rename replaces the target in one step on one
  // file system.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  if (!flush) return {};
  // The rename itself lasts once the folder is flushed; a folder that cannot be opened or flushed
  // (some file systems refuse) leaves the new content in place all the same.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return MakeFileError("remove", path, errno);
  return {};
}

std::string CleanPath(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Error MakeDirs(const std::string& path, FileMode mode) {
  if (path.empty()) return MakeFileError("mkdir", path, ENOENT);
  // Each prefix is created in turn: "/a/b/c" tries "/a", "/a/b", then "/a/b/c". Starting at 1
  // keeps a leading slash from making an empty first element.
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return MakeFileError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  // EEXIST is also reported for a non-folder of that name, so the final stat checks that the path
  // is a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return MakeFileError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return MakeFileError("mkdir", path, ENOTDIR);
  return {};
}

base::Error MakePrivateDir(const std::string& path) {
  // Missing parents are created with 0755; for "/x" the parent is empty, so this step is skipped.
  if (auto parent = path.substr(0, path.rfind('/')); !parent.empty()) {
    if (auto err = MakeDirs(parent, 0755)) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return MakeFileError("mkdir", path, errno);
  struct stat st {};
  // lstat, unlike stat, reports a symbolic link at `path` itself instead of its target.
  if (::lstat(path.c_str(), &st) != 0) return MakeFileError("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return base::Errorf("private folder %s is a symbolic link", path);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("private folder %s is not a folder", path);
  // The owner is compared with the effective user.
  if (st.st_uid != ::geteuid()) return base::Errorf("private folder %s is owned by user %d", path, st.st_uid);
  char real[PATH_MAX];
  // realpath also resolves links in the parent elements: "/home/u/link/d" resolving to "/data/d"
  // is refused.
  if (!::realpath(path.c_str(), real) || path != real) return base::Errorf("private folder %s resolves to another path", path);
  // 07777 includes the setuid, setgid and sticky bits, so any of them also leads to a chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return MakeFileError("chmod", path, errno);
  return {};
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // When the temporary folder cannot be determined, /tmp is used.
  if (ec) tmp = "/tmp";
  std::string folder = (tmp / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(folder.data())) return MakeFileError("mkdtemp", folder, errno);
  return folder;
}

// Not owned, so neither the destructor nor Close closes standard output; it has no path, so write
// errors take the "write: reason" form.
std::unique_ptr<OutputFile> OutputFile::StandardOutput() { return std::make_unique<OutputFile>(STDOUT_FILENO, false); }

base::Result<std::unique_ptr<OutputFile>> OutputFile::OpenAppend(const std::string& path, FileMode mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return MakeFileError("open", path, errno);
  // It is opened without a path, so its write errors take the "write: reason" form.
  return std::make_unique<OutputFile>(fd, true);
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path, FileMode mode, Links links) {
  // With O_NOFOLLOW, open fails when the last element is a symbolic link.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return MakeFileError("open", path, errno);
  return std::make_unique<OutputFile>(fd, true, path);
}

base::Result<size_t> OutputFile::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!path_.empty()) return MakeFileError("write", path_, errno);
      return base::Errorf("write: %s", base::ErrnoText(errno));
    }
    // A write that takes nothing ends the loop, and the answer is then less than data.size().
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Error OutputFile::SetMode(FileMode mode) {
  if (::fchmod(fd_, mode) != 0) return MakeFileError("chmod", path_, errno);
  return {};
}

base::Error OutputFile::Close() {
  if (!owned_ || fd_ < 0) return {};
  int fd = fd_;
  // fd_ is cleared before closing, so a later Close or the destructor never closes it again, even
  // when this close fails.
  fd_ = -1;
  if (::close(fd) != 0) return MakeFileError("close", path_, errno);
  return {};
}

base::Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path, Links links) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0));
  if (fd < 0) return MakeFileError("open", path, errno);
  return std::unique_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() { ::close(fd_); }

base::Result<FileInfo> InputFile::Info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return MakeFileError("stat", path_, errno);
  // Only the permission and special bits are kept from st_mode.
  return FileInfo{.regular = S_ISREG(st.st_mode), .owner = st.st_uid, .mode = static_cast<FileMode>(st.st_mode & 07777),
                  .size = static_cast<uint64_t>(st.st_size)};
}

base::Result<size_t> InputFile::Read(std::span<char> out) {
  for (;;) {
    // One read: it may answer fewer bytes than out.size().
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeFileError("read", path_, errno);
    return static_cast<size_t>(n);
  }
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

base::Result<std::unique_ptr<SharedMapping>> SharedMapping::Open(const std::string& path, size_t size, FileMode mode) {
  // `mode` applies only when the file is created.
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) return MakeFileError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return MakeFileError("open", path, errno);
  // A folder, FIFO or other non-regular file is refused with EINVAL.
  if (!S_ISREG(st.st_mode)) return MakeFileError("open", path, EINVAL);
  // The size is changed only when it differs; growing fills with zero bytes.
  if (static_cast<size_t>(st.st_size) != size && ::ftruncate(f.fd, static_cast<off_t>(size)) != 0)
    return MakeFileError("truncate", path, errno);
  // Fd closes the descriptor on return, and the mapping stays valid after the close.
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (map == MAP_FAILED) return MakeFileError("mmap", path, errno);
  return std::unique_ptr<SharedMapping>(new SharedMapping(static_cast<uint8_t*>(map), size));
}

SharedMapping::~SharedMapping() { ::munmap(data_, size_); }

}  // namespace platform
