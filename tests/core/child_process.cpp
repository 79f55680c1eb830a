#include "core/child_process.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/base64.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> MakePerUserFolders(const fs::path& dir) {
  for (const char* d : {"roaming", "local", "home", "config", "data"}) fs::create_directories(dir / d);
  return {{"APPDATA", (dir / "roaming").string()},   {"LOCALAPPDATA", (dir / "local").string()},
          {"HOME", (dir / "home").string()},         {"USERPROFILE", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
}

TempHome::TempHome() : dir_(folder_.path().string()) {
  for (auto& [name, value] : MakePerUserFolders(folder_.path())) Set(name, value);
}

TempHome::~TempHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void TempHome::Set(const std::string& name, std::optional<std::string> value) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

class LogCapture::Sink : public base::log::Sink {
 public:
  void Write(std::string_view entry) override {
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

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(base::log::GetOutput()) { base::log::SetOutput(sink_); }

LogCapture::~LogCapture() { base::log::SetOutput(previous_); }

std::string LogCapture::Text() const { return sink_->Text(); }

void LogCapture::Clear() { sink_->Clear(); }

const std::regex kPageAddress(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_-]+)#/)");
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

BridgeReply Bridge::Post(const std::string& body, const Headers& headers, std::chrono::seconds read_timeout) const {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(read_timeout.count(), 0);
  auto r = c.Post("/call", httplib::Headers(headers.begin(), headers.end()), body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

BridgeReply Bridge::Call(const std::string& method, const std::string& args_json, std::chrono::seconds read_timeout) const {
  return Post(R"({"method":")" + method + R"(","args":)" + args_json + "}", {{"Authorization", "Bearer " + token}},
              read_timeout);
}

Bridge WaitForBridge(ChildProcess& program, std::chrono::milliseconds limit) {
  auto m = program.WaitForOutput(kPageAddress, limit);
  if (m.size() != 3) return {};
  return {std::stoi(m[1]), m[2]};
}

ProgramCopy::ProgramCopy(const std::string& program, const std::string& name) : dir_(name) {
  exe_ = dir() / "bin" / fs::path(program).filename();
  fs::create_directories(exe_.parent_path());
  fs::copy_file(program, exe_);
  per_user_ = MakePerUserFolders(dir());
}

std::string ProgramCopy::LogText() const {
  std::string text;
  if (!fs::is_directory(logs())) return text;
  for (const auto& name : SortedNames(logs())) text += ReadFile(logs() / name);
  return text;
}

std::vector<std::string> ProgramCopy::Env(const std::string& token, const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {"BRENVO_BRIDGE_TOKEN=" + token};
  for (const auto& [name, value] : per_user_) env.push_back(name + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::unique_ptr<ChildProcess> ProgramCopy::StartHeadless(const std::vector<std::string>& env,
                                                         const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {exe_.string(), "--headless", "--bridge-listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(argv, env);
}

std::string RawURLBase64(std::string_view data) { return base::EncodeBase64(data, base::Base64::kRawURL); }

std::string Zlib(std::string_view data, int level) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

std::string BigEndian32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

std::string AccessKey(std::string_view json) {
  return "vpn://" + RawURLBase64(BigEndian32(uint32_t(json.size())) + Zlib(json));
}

}  // namespace testing_support
