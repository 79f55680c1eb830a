#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/format.h"

namespace platform {

namespace {

// Empty when unset or empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// XDG variables count only when they hold an absolute path.
std::string XdgEnv(const char* name) {
  std::string v = Env(name);
  return !v.empty() && v[0] == '/' ? v : std::string();
}

base::Result<std::string> Home() {
  if (std::string h = Env("HOME"); !h.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return base::Errorf("cannot determine the home folder of user %d", static_cast<int>(::getuid()));
}

base::Result<std::string> Xdg(const char* var, const char* below_home) {
  if (std::string v = XdgEnv(var); !v.empty()) return v;
  auto home = Home();
  if (!home) return home.error();
  return *home + "/" + below_home;
}

}  // namespace

base::Result<std::string> RoamingAppDataDir() {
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

}  // namespace platform
