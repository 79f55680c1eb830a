// Test support shared by the core tests on Linux: programs started as child processes with captured
// output and the real program in headless mode over its loopback bridge; with test_support.h.
// Link brenvo_test_core.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/test_support.h"

extern char** environ;

namespace testing_support {

class ChildProcess {
 public:
  // Starts argv[0] with `argv`, the test's environment plus `env` ("NAME=value" entries win).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& x : env) overridden |= x.compare(0, name.size() + 1, name + "=") == 0;
      if (!overridden) envs.push_back(entry);
    }
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Pump(fd, err_); });
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits until standard output matches `re`; answers the match's groups (empty on time-out).
  std::vector<std::string> WaitForOutput(const std::regex& re, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::vector<std::string> groups;
    cv_.wait_for(lk, limit, [&] {
      std::smatch m;
      if (!std::regex_search(out_, m, re)) return closed_ == 2;
      for (const auto& g : m) groups.push_back(g.str());
      return true;
    });
    return groups;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (or 128 + signal); nullopt when it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        for (auto& t : readers_) t.join();
        readers_.clear();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Stdout() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  void Pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    ++closed_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

// A free TCP port on 127.0.0.1 (bound and released a moment ago).
int FreePort();

// The page address that the headless program prints: http://127.0.0.1:PORT/?token=TOKEN#/
extern const std::regex kPageAddress;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer to one bridge call; status -1 when none came.
struct BridgeReply {
  int status = -1;
  std::string body;
  bool answered() const { return status != -1; }
};

// The loopback bridge of a running program.
struct Bridge {
  int port = 0;
  std::string token;

  // POST /call with `body` and exactly `headers` (no token is added).
  BridgeReply Post(const std::string& body, const Headers& headers,
                   std::chrono::seconds read_timeout = std::chrono::seconds(10)) const;
  // POST /call of {"method":METHOD,"args":ARGS} with the token.
  BridgeReply Call(const std::string& method, const std::string& args_json = "[]",
                   std::chrono::seconds read_timeout = std::chrono::seconds(10)) const;
};

// Waits up to `limit` for the page address on the program's standard output; port 0 when none
// appeared.
Bridge WaitForBridge(ChildProcess& program, std::chrono::milliseconds limit);

// A copy of a program in a temporary folder of its own: the executable in DIR/bin (its log folder
// goes beside it, so each copy has its own) and the per-user folders of MakePerUserFolders.
class ProgramCopy {
 public:
  ProgramCopy(const std::string& program, const std::string& name);

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& exe() const { return exe_; }
  std::filesystem::path logs() const { return exe_.parent_path() / "logs"; }
  // The text of every log file, in name order (empty while there is no log folder).
  std::string LogText() const;

  // The environment of a run: the bridge token, the per-user folders, then `extra`.
  std::vector<std::string> Env(const std::string& token, const std::vector<std::string>& extra = {}) const;
  // Starts `EXE --headless --bridge-listen 127.0.0.1:0 ARGS...` with `env`.
  std::unique_ptr<ChildProcess> StartHeadless(const std::vector<std::string>& env,
                                              const std::vector<std::string>& args = {}) const;

 private:
  TempDir dir_;
  std::filesystem::path exe_;
  std::vector<std::pair<std::string, std::string>> per_user_;
};


}  // namespace testing_support
