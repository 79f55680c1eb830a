/*
 * Works out per-user folders on Linux. Most public functions take a Windows-style variable
 * (APPDATA, LOCALAPPDATA, USERPROFILE) first, then an XDG variable that holds an absolute path,
 * then a default below the home folder. ApplicationsDir skips the first step and UserRuntimeDir
 * skips the last. The home folder comes from HOME or else the password database, and DesktopDir
 * also reads the desktop entry of user-dirs.dirs in the config folder. Failures travel as
 * base::Result, except in UserRuntimeDir, which always answers and falls back to /tmp.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/format.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace platform {

namespace {

// Empty when unset or empty.
std::string Env(const char* name) { return EnvValue(name).value_or(""); }

// XDG variables count only when they hold an absolute path.
std::string XdgEnv(const char* name) {
  // A relative value such as "cfg" yields an empty string, so the caller falls back to its default
  // below home.
  std::string v = Env(name);
  return !v.empty() && v[0] == '/' ? v : std::string();
}

base::Result<std::string> Home() {
  if (std::string h = Env("HOME"); !h.empty()) return h;
  // sysconf answers -1 when the system sets no limit, and then a 16384-byte buffer is used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 yet leave found null when the user has no entry, so both are checked;
  // an empty home field also counts as no answer.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return base::Errorf("cannot determine the home folder of user %d", static_cast<int>(::getuid()));
}

// With XDG_DATA_HOME unset and HOME=/home/u, Xdg("XDG_DATA_HOME", ".local/share") gives
// /home/u/.local/share; a home lookup failure is passed up unchanged.
base::Result<std::string> Xdg(const char* var, const char* below_home) {
  if (std::string v = XdgEnv(var); !v.empty()) return v;
  auto home = Home();
  if (!home) return home.error();
  return *home + "/" + below_home;
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a line XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute
// path in double quotes, with backslash escapes. Empty when there is none.
std::string UserDirsDesktop(const std::string& home) {
  auto config = Xdg("XDG_CONFIG_HOME", ".config");
  if (!config) return {};
  auto text = ReadFile(*config + "/user-dirs.dirs");
  if (!text) return {};
  std::string found;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    // The key must start the line with no leading blanks and the line must end in a quote; the
    // size check rejects a line that is only the key, whose last quote is the opening one.
    if (line.substr(0, kKey.size()) != kKey || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    // raw is the text between the opening and closing quotes.
    std::string_view raw = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    // $HOME is replaced only as a whole first component: with home /home/u, "$HOME/Desktop"
    // becomes /home/u/Desktop, while "$HOMEX" stays as it is and is then rejected as not absolute.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) value = home + value.substr(5);
    // Relative results are ignored, and each later valid line overwrites found, so the last valid
    // entry in the file wins.
    if (!value.empty() && value[0] == '/') found = value;
  }
  return found;
}

}  // namespace

base::Result<std::string> RoamingAppDataDir() {
  // A non-empty APPDATA is used as it is, with no absolute-path check.
  if (std::string v = Env("APPDATA"); !v.empty()) return v;
  return Xdg("XDG_DATA_HOME", ".local/share");
}

base::Result<std::string> LocalAppDataDir() {
  if (std::string v = Env("LOCALAPPDATA"); !v.empty()) return v;
  return Xdg("XDG_STATE_HOME", ".local/state");
}

base::Result<std::string> UserProfileDir() {
  if (std::string v = Env("USERPROFILE"); !v.empty()) return v;
  return Home();
}

base::Result<std::string> DesktopDir() {
  // A set USERPROFILE short-circuits everything, including user-dirs.dirs, and gives
  // USERPROFILE/Desktop.
  if (std::string v = Env("USERPROFILE"); !v.empty()) return v + "/Desktop";
  auto home = Home();
  if (!home) return home.error();
  // The home folder is resolved first because user-dirs.dirs entries may start with $HOME.
  if (std::string v = UserDirsDesktop(*home); !v.empty()) return v;
  return *home + "/Desktop";
}

base::Result<std::string> ApplicationsDir() {
  auto data = Xdg("XDG_DATA_HOME", ".local/share");
  if (!data) return data.error();
  return *data + "/applications";
}

std::string UserRuntimeDir() {
  // Unlike the XDG lookups through Xdg, this value is accepted even when it is relative.
  if (std::string v = Env("XDG_RUNTIME_DIR"); !v.empty()) return v;
  auto cache = Xdg("XDG_CACHE_HOME", ".cache");
  // The cache folder stands in for the runtime folder, and /tmp stands in when even the home
  // folder cannot be found.
  return cache ? *cache : std::string("/tmp");
}

}  // namespace platform
