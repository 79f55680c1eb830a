// Test support shared by the core tests on every system: temporary folders and per-user
// environments, the process-wide log captured, and access keys encoded as a user receives them.
// Link brenvo_test_support (brenvo_test_core adds child processes and the real program).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace testing_support {

// A fresh folder under the system's temporary folder ("<name>-XXXXXX"), removed with everything in
// it on destruction; a folder that cannot be made throws.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "brenvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The names of a folder's entries, sorted.
std::vector<std::string> SortedNames(const std::filesystem::path& dir);

// The per-user variables (APPDATA, LOCALAPPDATA, HOME, USERPROFILE, XDG_CONFIG_HOME, XDG_DATA_HOME)
// pointing into `dir` (DIR/roaming, local, home, config, data); the folders are made.
std::vector<std::pair<std::string, std::string>> MakePerUserFolders(const std::filesystem::path& dir);

// A temporary per-user environment for one test in this process: the per-user variables point into
// a fresh folder that is removed afterwards; the previous values come back.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Sets (or with nullopt unsets) a variable for the rest of the test.
  void Set(const std::string& name, std::optional<std::string> value);

  const std::string& dir() const { return dir_; }
  std::string appdata() const { return dir_ + "/roaming"; }
  std::string config() const { return dir_ + "/config"; }

 private:
  TempDir folder_{"brenvo-home"};
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Takes the process-wide log output (base::log) while it lives and keeps what is written; the
// previous output comes back afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::log::Sink> previous_;
};

// A version-4 UUID in lower case.
extern const std::regex kUUIDv4;

// URL-safe base64 without padding.
std::string RawURLBase64(std::string_view data);
// A zlib stream of `data` at compression `level` (-1: zlib's default).
std::string Zlib(std::string_view data, int level = -1);
// `n` as four bytes, most significant first.
std::string BigEndian32(uint32_t n);
// An access key as a user receives it: "vpn://" and the URL-safe base64 of the length-prefixed
// zlib form of `json`.
std::string AccessKey(std::string_view json);

}  // namespace testing_support
