#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace platform {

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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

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

base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool flush) {
  std::string dir = DirOf(path);
  std::string base_name = path.substr(path.find_last_of('/') + 1);
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base_name + ".tmp-XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return MakeFileError("open", tmp, errno);
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return MakeFileError(op, path, err);
  };
  if (int err = WriteAll(f.fd, data)) return fail("write", err);
  if (::fchmod(f.fd, mode) != 0) return fail("chmod", errno);
  if (flush && ::fsync(f.fd) != 0) return fail("sync", errno);
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail("close", errno);
  }
  f.fd = -1;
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

base::Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return MakeFileError("mkdir", path, ENOENT);
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return MakeFileError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return MakeFileError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return MakeFileError("mkdir", path, ENOTDIR);
  return {};
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() { return std::make_unique<OutputFile>(STDOUT_FILENO, false); }

base::Result<std::unique_ptr<OutputFile>> OutputFile::OpenAppend(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return MakeFileError("open", path, errno);
  return std::make_unique<OutputFile>(fd, true);
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

base::Result<size_t> OutputFile::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: %s", base::ErrnoText(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace platform
