// Start-up figures of the window program: time from launch to the page's first frame, and the
// summed proportional set size (PSS) of the program and its WebKit processes once the page has
// settled. Runs the program N times (each with fresh folders) on the X display in $DISPLAY and
// prints every run and the medians.
//
//   window_startup PROGRAM [RUNS]      (run.sh starts it under xvfb-run and dbus-run-session)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "x11_probe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process and all its descendants.
std::vector<pid_t> Tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Read(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [pid, pp] : parent)
      if (pp == out[i]) out.push_back(pid);
  return out;
}

// Summed PSS in kB, and the names of the processes counted.
long PssKB(pid_t root, std::string* names) {
  long total = 0;
  for (pid_t pid : Tree(root)) {
    std::string rollup = Read("/proc/" + std::to_string(pid) + "/smaps_rollup");
    auto at = rollup.find("\nPss:");
    if (at == std::string::npos) continue;
    total += std::strtol(rollup.c_str() + at + 5, nullptr, 10);
    std::string comm = Read("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    *names += (names->empty() ? "" : ",") + comm;
  }
  return total;
}

pid_t Spawn(const std::string& program, const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", root + "/run"},
                                                                      {"APPDATA", root + "/data"},
                                                                      {"LOCALAPPDATA", root + "/local"},
                                                                      {"HOME", root + "/home"},
                                                                      {"XDG_CACHE_HOME", root + "/home/.cache"}})
    env.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string out = root + "/output";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;  // a process group of its own, ended as a whole
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  posix_spawn(&pid, program.c_str(), &fa, &attr, argv, cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [RUNS]\n", argv[0]);
    return 2;
  }
  std::string program = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto probe = xprobe::Probe::Open();
  if (!probe) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  std::vector<double> frames, pss;
  for (int run = 1; run <= runs; ++run) {
    char tmpl[] = "/tmp/brenvo-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    for (auto d : {"/run", "/data", "/local", "/home"}) ::mkdir((root + d).c_str(), 0700);

    auto start = Clock::now();
    pid_t pid = Spawn(program, root);
    std::optional<Window> w;
    double first_frame = -1, mapped = -1;
    while (Clock::now() - start < 60s) {
      if (!w && (w = probe->WaitWindow(pid, "", 0ms)))
        mapped = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (w) {
        auto img = probe->Capture(*w);
        if (!img.rgb.empty() && !img.Uniform()) {
          first_frame = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          break;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    // Let the page settle (fonts, pictures, the first polls) before measuring memory.
    std::this_thread::sleep_for(3s);
    std::string names;
    long kb = PssKB(pid, &names);
    std::printf("run %d: window shown %.0f ms, first frame %.0f ms, PSS %.1f MB (%s)\n", run, mapped, first_frame,
                kb / 1024.0, names.c_str());
    std::fflush(stdout);
    if (first_frame >= 0) frames.push_back(first_frame);
    pss.push_back(kb / 1024.0);

    ::kill(pid, SIGTERM);
    int st;
    for (int i = 0; i < 500 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    for (int i = 0; i < 10 && std::filesystem::exists(root); ++i) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
      std::this_thread::sleep_for(100ms);
    }
  }
  if (frames.empty()) {
    std::printf("no run reached a first frame\n");
    return 1;
  }
  std::printf("median of %d runs: first frame %.0f ms, PSS %.1f MB\n", runs, Median(frames), Median(pss));
  return 0;
}
