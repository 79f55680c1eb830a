// A temporary per-user environment for one test: APPDATA, HOME, USERPROFILE and the XDG folders
// point into a fresh folder that is removed afterwards; the previous values come back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenvo-home-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    Set("APPDATA", dir_ + "/roaming");
    Set("LOCALAPPDATA", dir_ + "/local");
    Set("HOME", dir_ + "/home");
    Set("USERPROFILE", dir_ + "/home");
    Set("XDG_CONFIG_HOME", dir_ + "/config");
    Set("XDG_DATA_HOME", dir_ + "/data");
    for (const char* d : {"roaming", "local", "home", "config", "data"}) std::filesystem::create_directories(dir_ + "/" + d);
  }
  ~TempHome() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Sets (or with nullopt unsets) a variable for the rest of the test.
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  const std::string& dir() const { return dir_; }
  std::string appdata() const { return dir_ + "/roaming"; }
  std::string config() const { return dir_ + "/config"; }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing_support
