// bridge_load [--clients N] [--calls N] [--program PATH]: the real program's loopback bridge under
// a page's load (the program of this build unless PATH names another, e.g. an older build).
// Starts brenvoapp headless with a bridge in a home of its own and makes N calls (20,000 by default)
// of GetAppVersion from N concurrent clients (16), twice: each client on one kept-alive connection
// (as a page's fetches are), then each call on a new connection (as curl makes them). For each run
// prints the latency percentiles (p50, p90, p99, p99.9, max), the calls slower than 100 ms and than
// 1 s, the failed calls, and the kernel's listen-queue overflow and drop counts (TcpExt
// ListenOverflows, ListenDrops) over the run. As root it runs in a network namespace of its own, so
// the counts are the bridge's alone; otherwise they are the machine's. A benchmark: it asserts nothing.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench";

// TcpExt counters of this network namespace.
std::pair<long long, long long> ListenCounters() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    long long overflows = -1, drops = -1;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") overflows = std::stoll(value);
      if (name == "ListenDrops") drops = std::stoll(value);
    }
    return {overflows, drops};
  }
  return {-1, -1};
}

struct Run {
  std::vector<double> ms;
  int errors = 0;
};

Run Load(int port, int clients, int calls, bool keep_alive) {
  std::vector<Run> per(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Run& r = per[static_cast<size_t>(c)];
      const int mine = calls / clients + (c < calls % clients ? 1 : 0);
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(keep_alive);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      client.set_connection_timeout(30, 0);
      const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
      for (int i = 0; i < mine; ++i) {
        auto start = Clock::now();
        auto res = client.Post("/call", auth, R"({"method":"GetAppVersion","args":[]})", "application/json");
        r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200 || res->body.find("\"result\"") == std::string::npos) ++r.errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  Run all;
  for (auto& r : per) {
    all.ms.insert(all.ms.end(), r.ms.begin(), r.ms.end());
    all.errors += r.errors;
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void Report(const char* what, const Run& r, std::pair<long long, long long> before, std::pair<long long, long long> after) {
  auto slower = [&](double ms) { return std::count_if(r.ms.begin(), r.ms.end(), [&](double v) { return v > ms; }); };
  std::printf("%-26s calls %zu  errors %d  p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  p99.9 %.2f ms  max %.2f ms  "
              ">100ms %ld  >1s %ld  listen overflows %lld  drops %lld\n",
              what, r.ms.size(), r.errors, Percentile(r.ms, 50), Percentile(r.ms, 90), Percentile(r.ms, 99),
              Percentile(r.ms, 99.9), r.ms.empty() ? 0 : r.ms.back(), slower(100), slower(1000), after.first - before.first,
              after.second - before.second);
}

// A port nobody listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 18765;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool Answers(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1, 0);
  auto r = c.Post("/call", {{"Authorization", std::string("Bearer ") + kToken}}, R"({"method":"GetAppVersion","args":[]})",
                  "application/json");
  return r && r->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16, calls = 20000;
  std::string program = BRENVOAPP_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--calls") calls = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--program") program = argv[i + 1];
  }
  bool own_namespace = false;
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
    own_namespace = std::system("ip link set lo up") == 0;
  }
  std::printf("bridge_load: %s\n%d clients, %d calls per run, %s; %u CPUs, load %s", program.c_str(), clients, calls,
              own_namespace ? "own network namespace" : "machine's network namespace (counts are the machine's)",
              std::thread::hardware_concurrency(), [] {
                std::ifstream in("/proc/loadavg");
                static std::string s;
                std::getline(in, s);
                s += "\n";
                return s.c_str();
              }());

  std::string home = (fs::temp_directory_path() / "bridge-load-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  const int port = FreePort();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "APPDATA", "LOCALAPPDATA"})
      ::setenv(v, (home + "/" + v).c_str(), 1);
    ::setenv("BRENVO_BRIDGE_TOKEN", kToken, 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::freopen("/dev/null", "w", stdout);
    std::freopen((home + "/program.log").c_str(), "w", stderr);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    ::execl(program.c_str(), program.c_str(), "--headless", "--bridge-listen", listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = Answers(port);
  }
  if (up) {
    for (bool keep_alive : {true, false}) {
      auto before = ListenCounters();
      Run r = Load(port, clients, calls, keep_alive);
      Report(keep_alive ? "kept-alive connections:" : "a connection per call:", r, before, ListenCounters());
    }
  } else {
    std::printf("the program did not answer; its log is %s/program.log\n", home.c_str());
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (up) fs::remove_all(home);
  return up ? 0 : 1;
}
