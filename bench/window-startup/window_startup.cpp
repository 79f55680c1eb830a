// Start-up figures of the window program: time from launch to the page's first frame, and the
// summed proportional set size (PSS) of the program and its WebKit processes once the page has
// settled. Runs the program N times (each with fresh folders) on the X display in $DISPLAY and
// prints every run and the medians.
//
// A program started from elsewhere installs itself into the user's folder, starts that copy and
// ends: its own figures would be those of a process that is gone. So each run starts an installed
// copy (the program copied into the folder it installs to, as every start after the first does).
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
#include <mutex>
#include <optional>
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

// Summed PSS in kB, and each process counted with its own PSS; -1 when the program itself has no
// memory to read (it ended, or is a zombie).
long PssKB(pid_t root, std::string* names) {
  long total = 0;
  for (pid_t pid : Tree(root)) {
    std::string rollup = Read("/proc/" + std::to_string(pid) + "/smaps_rollup");
    auto at = rollup.find("\nPss:");
    if (at == std::string::npos) {
      if (pid == root) return -1;
      continue;
    }
    long kb = std::strtol(rollup.c_str() + at + 5, nullptr, 10);
    total += kb;
    std::string comm = Read("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    char part[128];
    std::snprintf(part, sizeof part, "%s %.1f", comm.c_str(), static_cast<double>(kb) / 1024.0);
    *names += (names->empty() ? "" : ", ") + std::string(part);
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  posix_spawn(&pid, program.c_str(), &fa, &attr, argv, cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What a run has made, for the interrupt handler: the program's process group and its folder.
std::mutex g_run_mu;
pid_t g_run_group = 0;     // guarded by g_run_mu
std::string g_run_root;    // guarded by g_run_mu

void SetRun(pid_t group, const std::string& root) {
  std::lock_guard lock(g_run_mu);
  g_run_group = group;
  g_run_root = root;
}

// On SIGINT, SIGTERM or SIGHUP: ends the running program with all its processes, removes its
// folder and exits. The signals are blocked in every other thread (and unblocked in the program);
// SIGUSR1 ends the handler when the bench is done.
std::thread HandleInterrupts(sigset_t set) {
  return std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGUSR1) return;
    std::lock_guard lock(g_run_mu);
    if (g_run_group > 0) {
      ::kill(-g_run_group, SIGKILL);
      ::waitpid(g_run_group, nullptr, 0);
    }
    if (!g_run_root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(g_run_root, ec);
    }
    std::fprintf(stderr, "interrupted: the program ended and its folder removed\n");
    std::_Exit(128 + sig);
  });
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
  std::string product = std::filesystem::path(program).filename().string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  std::thread handler = HandleInterrupts(interrupts);
  auto finish = [&](int rc) {
    ::pthread_kill(handler.native_handle(), SIGUSR1);
    handler.join();
    return rc;
  };
  auto probe = xprobe::Probe::Open();
  if (!probe) {
    std::fprintf(stderr, "no X display\n");
    return finish(2);
  }
  std::vector<double> frames, pss;
  for (int run = 1; run <= runs; ++run) {
    char tmpl[] = "/tmp/brenvo-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    SetRun(0, root);
    for (auto d : {"/run", "/data", "/local", "/home"}) ::mkdir((root + d).c_str(), 0700);
    // The folder the program installs itself to: APPDATA, then its product name.
    std::filesystem::path installed = std::filesystem::path(root) / "data" / product / product;
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(program, installed);

    auto start = Clock::now();
    pid_t pid = Spawn(installed.string(), root);
    SetRun(pid, root);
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
    if (kb < 0)
      std::printf("run %d: window shown %.0f ms, first frame %.0f ms, the program had ended before its memory was read\n", run,
                  mapped, first_frame);
    else
      std::printf("run %d: window shown %.0f ms, first frame %.0f ms, PSS %.1f MB (%s)\n", run, mapped, first_frame, kb / 1024.0,
                  names.c_str());
    std::fflush(stdout);
    if (first_frame >= 0) frames.push_back(first_frame);
    if (kb >= 0) pss.push_back(kb / 1024.0);

    ::kill(pid, SIGTERM);
    int st;
    for (int i = 0; i < 500 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(g_run_mu);  // not while the interrupt handler ends it
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      g_run_group = 0;
    }
    for (int i = 0; i < 10 && std::filesystem::exists(root); ++i) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
      std::this_thread::sleep_for(100ms);
    }
    SetRun(0, "");
  }
  if (frames.empty() || pss.empty()) {
    std::printf("no run reached a first frame with the program still running\n");
    return finish(1);
  }
  std::printf("median of %d runs: first frame %.0f ms, PSS %.1f MB\n", runs, Median(frames), Median(pss));
  return finish(0);
}
