/*
 * Implements the shared test helpers. TempDir makes temporary folders that remove themselves.
 * TempHome points the per-user variables into one such folder and restores their earlier values.
 * LogCapture swaps the process-wide log output for a sink that keeps text in memory. The encoders
 * build access keys the way a user receives them: the length as a prefix, then zlib, then base64.
 */
#include "core/test_support.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/base64.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& name) {
  auto made = platform::MakeTempDir(name + "-");
  // A constructor cannot return an error, so a folder that cannot be made throws.
  if (!made) throw std::runtime_error(made.error().message());
  path_ = *made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads every byte, NULs included. A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no set order, so sorting makes comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> MakePerUserFolders(const fs::path& dir) {
  for (const char* d : {"roaming", "local", "home", "config", "data"}) fs::create_directories(dir / d);
  return {{"APPDATA", (dir / "roaming").string()},   {"LOCALAPPDATA", (dir / "local").string()},
          {"HOME", (dir / "home").string()},         {"USERPROFILE", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
}

// folder_ is declared before dir_, so the folder already exists when dir_ reads its path.
TempHome::TempHome() : dir_(folder_.path().string()) {
  for (auto& [name, value] : MakePerUserFolders(folder_.path())) Set(name, value);
}

TempHome::~TempHome() {
  // Restoring in reverse order gives a variable that was set twice back the value it had before
  // the first Set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    platform::SetEnvValue(it->first, it->second);
  }
}

void TempHome::Set(const std::string& name, std::optional<std::string> value) {
  // An unset variable is saved as nullopt, so restoring it unsets it again.
  saved_.emplace_back(name, platform::EnvValue(name));
  platform::SetEnvValue(name, value);
}

class LogCapture::Sink : public base::log::Sink {
 public:
  void Write(std::string_view entry) override {
    // The lock is needed because log entries may arrive from several threads at once.
    std::lock_guard lk(mu_);
    text_.append(entry);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The previous output is saved before it is replaced, so the destructor can put it back.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(base::log::GetOutput()) { base::log::SetOutput(sink_); }

LogCapture::~LogCapture() { base::log::SetOutput(previous_); }

std::string LogCapture::Text() const { return sink_->Text(); }

void LogCapture::Clear() { sink_->Clear(); }

// The third group must begin with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Upper-case hex does not match.
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string RawURLBase64(std::string_view data) { return base::EncodeBase64(data, base::Base64::kRawURL); }

std::string Zlib(std::string_view data, int level) {
  // compressBound gives the worst-case size. compress2 sets `size` to the real length, and the
  // string is cut to it.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

// For example, 10 gives the bytes 00 00 00 0A.
std::string BigEndian32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

std::string AccessKey(std::string_view json) {
  // The prefix is the length of the uncompressed JSON. Prefix and zlib stream are encoded
  // together, so a 10-byte JSON starts with the encoded bytes 00 00 00 0A.
  return "vpn://" + RawURLBase64(BigEndian32(uint32_t(json.size())) + Zlib(json));
}

}  // namespace testing_support
