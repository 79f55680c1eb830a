#include "tunnelservice/scripts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"

extern char** environ;

namespace tunnelservice {

namespace {

constexpr char kDefaultSettings[] = "/etc/brenvo/tunnel.conf";
constexpr char kSettingsEnv[] = "BRENVO_MACHINE_SETTINGS";
constexpr char kScriptKey[] = "DangerousScriptExecution";
constexpr size_t kMaxLine = 64 * 1024;

std::string FoldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Go's %#q: the text in backquotes when it can be written so (no backquote, no control character
// but tab), else quoted with escapes.
std::string QuoteCommand(std::string_view s) {
  for (unsigned char c : s)
    if (c == '`' || c == 0x7f || (c < ' ' && c != '\t')) return base::Quote(s);
  return "`" + std::string(s) + "`";
}

// Logs the command's output line by line until the pipe closes.
void LogOutput(int fd) {
  std::string pending;
  char buf[4096];
  auto flush = [&](bool all) {
    size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos || (all && !pending.empty()) || pending.size() >= kMaxLine) {
      size_t n = pos != std::string::npos ? pos : std::min(pending.size(), kMaxLine);
      std::string line = pending.substr(0, n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      base::log::Printf("cmd> %s", line);
      pending.erase(0, pos != std::string::npos ? n + 1 : n);
    }
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    flush(false);
  }
  flush(true);
}

}  // namespace

std::string MachineSettingsPath() {
  return platform::EnvValueOr(kSettingsEnv, kDefaultSettings);
}

bool DangerousScriptExecution() {
  std::string path = MachineSettingsPath();
  auto file = platform::InputFile::Open(path, platform::Links::kRefuse);
  if (!file) return false;
  auto info = (*file)->Info();
  if (!info || !info->regular || info->owner != 0 || (info->mode & 022) != 0) return false;
  auto text = (*file)->ReadAll();  // the file just checked, not whatever the path names by now
  if (!text) return false;
  bool on = false;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text->size() + 1 : end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (FoldCase(base::TrimSpace(line.substr(0, eq))) != FoldCase(kScriptKey)) continue;
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    char* rest = nullptr;
    errno = 0;
    long long n = std::strtoll(value.c_str(), &rest, 0);
    on = !value.empty() && errno == 0 && rest && *rest == '\0' && n != 0;
  }
  return on;
}

namespace {
std::atomic<bool> commands_forbidden{false};
}  // namespace

void ForbidScriptCommands() { commands_forbidden = true; }

base::Error runScriptCommand(std::string_view command, std::string_view tunnel_name) {
  if (command.empty()) return {};
  if (!DangerousScriptExecution()) {
    base::log::Printf("Skipping execution of script, because dangerous script execution is safely disabled: %s", QuoteCommand(command));
    return {};
  }
  if (commands_forbidden)
    return base::Errorf("hook commands run only in a program with CAP_NET_ADMIN, not in the tunnel helper: %s",
                        QuoteCommand(command));
  base::log::Printf("Executing: %s", QuoteCommand(command));

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", platform::ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind("AMNEZIAWG_TUNNEL_NAME=", 0) != 0) env.emplace_back(*e);
  env.push_back("AMNEZIAWG_TUNNEL_NAME=" + std::string(tunnel_name));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cmd(command);
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, cmd.data(), nullptr};

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return base::Errorf("start /bin/sh: %s", platform::ErrnoText(rc));
  }
  std::thread reader([fd = pipefd[0]] { LogOutput(fd); });
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  int wait_err = errno;
  reader.join();
  ::close(pipefd[0]);
  if (w < 0) return base::Errorf("wait /bin/sh: %s", platform::ErrnoText(wait_err));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) {
    base::log::Printf("Command error exit status: %d", code);
    return base::Errorf("command failed with exit status %d", code);
  }
  return {};
}

}  // namespace tunnelservice
