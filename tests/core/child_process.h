// Starts a program with captured standard output and error, for tests that drive a real binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace testing_support
