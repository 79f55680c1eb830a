/*
 * Decides whether hook commands may run from a settings file and runs them through the shell with
 * their output logged. The setting counts only when the file is a regular file owned by root and
 * not writable by group or others, and its DangerousScriptExecution line holds a nonzero integer.
 * runScriptCommand checks that setting first, then a process-wide flag set by
 * ForbidScriptCommands, then runs the command with the tunnel name in its environment and logs
 * each output line.
 */
#include "tunnelservice/scripts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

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

// Logs a command's output line by line as it comes in pieces (a line longer than kMaxLine in parts).
class OutputLines {
 public:
  void Add(std::string_view piece) {
    pending_.append(piece);
    Flush(false);
  }
  void Flush(bool all) {
    size_t pos;
    // A line is emitted at a newline, at the end when flushing all, or after kMaxLine bytes
    // without one: 70,000 bytes with no newline give a 65,536-byte line and leave 4,464 pending.
    while ((pos = pending_.find('\n')) != std::string::npos || (all && !pending_.empty()) || pending_.size() >= kMaxLine) {
      size_t n = pos != std::string::npos ? pos : std::min(pending_.size(), kMaxLine);
      std::string line = pending_.substr(0, n);
      // Drops one trailing carriage return so CRLF output logs like LF output.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      base::log::Printf("cmd> %s", line);
      // Removes the newline with the line; a line cut at kMaxLine loses nothing.
      pending_.erase(0, pos != std::string::npos ? n + 1 : n);
    }
  }

 private:
  std::string pending_;
};

}  // namespace

std::string MachineSettingsPath() {
  return platform::EnvValueOr(kSettingsEnv, kDefaultSettings);
}

bool DangerousScriptExecution() {
  std::string path = MachineSettingsPath();
  auto file = platform::InputFile::Open(path, platform::Links::kRefuse);
  if (!file) return false;
  auto info = (*file)->Info();
  // Refuses a file that is not regular, not owned by uid 0, or writable by group or others (mode
  // bits 022).
  if (!info || !info->regular || info->owner != 0 || (info->mode & 022) != 0) return false;
  auto text = (*file)->ReadAll();  // the file just checked, not whatever the path names by now
  if (!text) return false;
  bool on = false;
  size_t start = 0;
  // The <= lets the text after the last newline be read; setting start past the size ends the
  // loop.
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
    // The last matching line decides. strtoll with base 0 also accepts "0x1" or "010"; "yes", "0",
    // an empty value or trailing characters after the number all give off.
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
  // Checked before the forbidden flag, so with scripts disabled the helper only logs the skip and
  // succeeds.
  if (!DangerousScriptExecution()) {
    base::log::Printf("Skipping execution of script, because dangerous script execution is safely disabled: %s", QuoteCommand(command));
    return {};
  }
  if (commands_forbidden)
    return base::Errorf("hook commands run only in a program with CAP_NET_ADMIN, not in the tunnel helper: %s",
                        QuoteCommand(command));
  base::log::Printf("Executing: %s", QuoteCommand(command));

  std::vector<std::string> env;
  // Drops any inherited AMNEZIAWG_TUNNEL_NAME so the child sees exactly one, with this tunnel's
  // name.
  for (auto& e : platform::Environment())
    if (e.rfind("AMNEZIAWG_TUNNEL_NAME=", 0) != 0) env.push_back(std::move(e));
  env.push_back("AMNEZIAWG_TUNNEL_NAME=" + std::string(tunnel_name));
  OutputLines lines;
  auto status = platform::RunWithOutput("/bin/sh", {"-c", std::string(command)}, env,
                                        [&](std::string_view piece) { lines.Add(piece); });
  // Logs a last line that did not end in a newline.
  lines.Flush(true);
  if (!status) return status.error();
  int code = *status;
  // A failure to start or wait for the shell is returned as is; a nonzero exit status is logged
  // and returned as its own error.
  if (code != 0) {
    base::log::Printf("Command error exit status: %d", code);
    return base::Errorf("command failed with exit status %d", code);
  }
  return {};
}

}  // namespace tunnelservice
