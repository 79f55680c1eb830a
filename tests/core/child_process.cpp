/*
 * Helpers for driving the program under test. ProgramCopy puts a private copy of the executable in
 * its own folder and builds the environment and headless command line for it. WaitForBridge reads
 * the port and token out of the page address the program prints, and Bridge posts JSON to that
 * port's /call endpoint. The usual order is: make a ProgramCopy, call StartHeadless with its Env,
 * pass the ChildProcess to WaitForBridge, then call through the returned Bridge. LogText reads the
 * copy's log folder back afterwards.
 */
#include "core/child_process.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>


namespace testing_support {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back before
// the socket is closed.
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

const std::regex kPageAddress(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_-]+)#/)");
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
  // Three submatches means the whole address plus both groups matched; otherwise a default Bridge
  // comes back and callers catch it with their port checks.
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

// The token variable is always set, even to an empty value; the per-user folders come next, and
// the caller's extra entries come last.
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

}  // namespace testing_support
