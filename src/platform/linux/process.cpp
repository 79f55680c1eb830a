/*
 * Process helpers for Linux: running a program while collecting its output, replacing the current
 * image, starting a fully detached program, and listing, probing and ending processes. Most facts
 * come from /proc: fd listings, exe links, stat state letters and the command line. RunWithOutput
 * drains its pipe on a second thread while waiting for the child. StartDetached double-forks and
 * learns the grandchild's id, or its failed exec's errno, over a close-on-exec pipe.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/strconv.h"
#include "platform/files.h"
#include "platform/process_wait.h"

// StartDetached hands the parent's environment to the program it starts.
extern char** environ;

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

// Retries interrupted and short writes; false on an error or a zero-byte write.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes until end of input; answers how many came.
size_t ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Stops at an error or end of input, so a short count tells the caller how many bytes were
    // written at the other end.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

base::Result<int> RunWithOutput(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::function<void(std::string_view)>& on_output) {
  std::vector<char*> argv;
  // argv[0] is the path itself, and env is the child's entire environment: an empty vector starts
  // it with none.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  // Both ends are close-on-exec; the dup2 actions give the child stdout and stderr copies without
  // that flag, so only those reach the program.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // stdout and stderr share one pipe, so their output arrives interleaved in one stream.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return base::Errorf("start %s: %s", path, ErrnoText(rc));
  }
  // The pipe is drained while waitpid blocks so a child with much output never stalls on a full
  // pipe; on_output runs on this thread.
  std::thread reader([fd = out[0], &on_output] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      on_output(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // errno is saved before join, which could change it.
  int wait_err = errno;
  reader.join();
  ::close(out[0]);
  if (w < 0) return base::Errorf("wait %s: %s", path, ErrnoText(wait_err));
  // A child killed by a signal reports 128 plus the signal, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

base::Error ExecReplace(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Descriptors above the standard three close at the exec; on failure they stay as they were.
  std::vector<int> opened;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto number = base::Atoi(entry.path().filename().string());
    // Entries that are not numbers and descriptors 0 to 2 are skipped.
    if (!number || *number < 3 || *number > INT_MAX) continue;
    int fd = static_cast<int>(*number);
    int flags = ::fcntl(fd, F_GETFD);
    // Descriptors already close-on-exec are not recorded, so the restore at 897 leaves them
    // untouched.
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) opened.push_back(fd);
  }
  ::execv(path.c_str(), argv.data());
  int err = errno;
  for (int fd : opened) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  return base::Errorf("start %s: %s", path, ErrnoText(err));
}

base::Result<ProcessId> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  // Everything the children use is made before fork: between fork and exec only async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The intermediate child reports the grandchild's id; the grandchild reports a failed exec's errno.
  int report[2];
  // Close-on-exec lets a successful exec close the grandchild's write end, so the parent then
  // reads only the id.
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errorf("start %s: %s", path, ErrnoText(errno));
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Errorf("start %s: %s", path, ErrnoText(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      // The middle child sends the grandchild's id, or a negative value if fork failed, then exits
      // so the grandchild is reparented.
      int32_t id = child;
      WriteAll(report[1], &id, sizeof id);
      ::_exit(child < 0 ? 1 : 0);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // close_range marks every descriptor from 3 upward close-on-exec; when it fails, fcntl does
    // the same one descriptor at a time up to 65535.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    int32_t err = errno;
    WriteAll(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int32_t words[2] = {0, 0};
  // The read ends once both write ends are gone: the middle child has exited and the grandchild
  // has exec'd or exited.
  size_t got = ReadAll(report[0], words, sizeof words);
  ::close(report[0]);
  int status = 0;
  // Reaping the middle child keeps it from lingering as a zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Fewer than 4 bytes or a non-positive id means the second fork never produced a child.
  if (got < sizeof(int32_t) || words[0] <= 0) return base::Errorf("start %s: cannot create process", path);
  // A second word is the errno of a failed exec; 4 bytes with id 1234 means the program started as
  // 1234.
  if (got == sizeof words) return base::Errorf("start %s: %s", path, ErrnoText(words[1]));
  return static_cast<pid_t>(words[0]);
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // Only names made wholly of digits and not starting with 0 are process ids.
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    std::string link = std::string("/proc/") + name + "/exe";
    char buf[PATH_MAX + 16];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // Processes whose exe link cannot be read, or whose target fills the whole buffer, are
    // skipped.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    std::string exe(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // A running image whose file was removed shows " (deleted)" at the end, which is cut off.
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
    out.push_back({static_cast<pid_t>(std::strtol(name, nullptr, 10)), std::move(exe)});
  }
  ::closedir(dir);
  return out;
}

bool ProcessAlive(ProcessId pid) {
  if (pid <= 0) return false;
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  auto text = ReadFile(stat);
  if (!text) return false;
  // "PID (COMM) STATE ...": the state follows the last parenthesis; Z and X have ended.
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return false;
  char state = (*text)[close + 2];
  return state != 'Z' && state != 'X';
}

base::Error TerminateProcess(ProcessId pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return base::Errorf("invalid process id %d", static_cast<int>(pid));
  auto waiter = ProcessWaiter::Open(pid);
  if (::kill(pid, SIGTERM) != 0) {
    // A process already gone before the signal counts as success.
    if (errno == ESRCH) return {};
    return base::Errorf("signal process %d: %s", static_cast<int>(pid), ErrnoText(errno));
  }
  if (waiter) {
    auto ended = waiter->WaitFor(grace);
    if (ended && *ended) return {};
  } else {
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Without a waiter, liveness is polled every 20 ms until it ends or grace runs out.
    while (ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If it outlived grace, SIGKILL is sent without waiting; ESRCH in between means it ended.
  if (!ProcessAlive(pid)) return {};
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    return base::Errorf("signal process %d: %s", static_cast<int>(pid), ErrnoText(errno));
  return {};
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> out;
  auto text = ReadFile("/proc/self/cmdline");
  if (!text) return out;
  size_t start = 0;
  // cmdline ends with a NUL, which adds no empty entry because the loop stops at the end;
  // "app\0-v\0" gives {"-v"} once the program name is dropped.
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace platform
