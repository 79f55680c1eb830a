// demo-service: a local stand-in for the VPN service and its mirrors, for running the program end
// to end on one machine. See README.md.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "behind_tunnel.h"
#include "peers.h"
#include "service.h"

namespace {

// Command-line settings. A port of 0, the default for the admin listener, lets the system pick
// one, as Listener::Bind shows.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string admin_host = "127.0.0.1";
  int admin_port = 0;
  std::string netns;
  bool peers = false;
  std::string awgd;
  std::string state_dir;
  demo::ServiceOptions service;
};

const char kUsage[] =
    "usage: demo-service [options]\n"
    "\n"
    "  --listen HOST:PORT          client API, mirror documents, route list (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --admin-listen HOST:PORT    admin endpoints, loopback only (default 127.0.0.1:0)\n"
    "  --netns NAME                enter this network namespace after opening the admin listener\n"
    "  --peers                     start real peers here (two awgd servers, v2ray), the page and the resolver\n"
    "  --awgd PATH                 the awgd binary (default ../awgd/awgd beside this program)\n"
    "  --state-dir DIR             keys, sockets, certificate and peer logs (default a new folder in /tmp)\n"
    "  --awg-config FILE           without --peers: the text of AmneziaWG downloads\n"
    "  --vless-config FILE         without --peers: the text of VLESS downloads\n"
    "  --otp-code CODE             one fixed sign-in code (default: a random code per request, printed)\n"
    "  --status STATUS             status of new subscriptions: paid, trial, trial_expired, blocked, deleted (default paid)\n"
    "  --product NAME              product whose mirror documents are served (default brenvoapp)\n"
    "  --config-document FILE      serve this file as the application configuration\n"
    "  --refresh-minutes N         the configuration watcher's interval in the generated configuration (default 720)\n"
    "  --change-server-limit N     server changes per subscription (default 3)\n"
    "  --key-limit N               devices per subscription (default 5)\n"
    "  --update-version V          version offered as an update\n"
    "  --update-zip FILE           the update archive, served at /updates/NAME\n";

bool SplitHostPort(const std::string& v, std::string& host, int& port) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  auto p = base::ParseUint(v.substr(colon + 1), 16);
  if (!p) return false;
  host = v.substr(0, colon);
  port = static_cast<int>(*p);
  return true;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--peers") {
      o.peers = true;
      continue;
    }
    // Every option except --peers takes the next argument as its value. An option in last place,
    // like --help, therefore ends parsing with nullopt, and main then prints the usage.
    if (a == "-h" || a == "--help" || i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    auto number = [&](int& out) {
      auto n = base::ParseUint(v, 31);
      if (n) out = static_cast<int>(*n);
      return n.ok();
    };
    bool ok = true;
    if (a == "--listen") ok = SplitHostPort(v, o.host, o.port);
    else if (a == "--admin-listen") ok = SplitHostPort(v, o.admin_host, o.admin_port);
    else if (a == "--netns") o.netns = v;
    else if (a == "--awgd") o.awgd = v;
    else if (a == "--state-dir") o.state_dir = v;
    else if (a == "--awg-config") o.service.awg_config_file = v;
    else if (a == "--vless-config") o.service.vless_config_file = v;
    else if (a == "--otp-code") o.service.otp_code = v;
    else if (a == "--status") o.service.status = v;
    else if (a == "--product") o.service.product = v;
    else if (a == "--config-document") o.service.config_document_file = v;
    else if (a == "--refresh-minutes") ok = number(o.service.refresh_minutes);
    else if (a == "--change-server-limit") ok = number(o.service.change_server_limit);
    else if (a == "--key-limit") ok = number(o.service.key_limit);
    else if (a == "--update-version") o.service.update_version = v;
    else if (a == "--update-zip") o.service.update_zip = v;
    else ok = false;
    // An unknown option, a bad number or a bad HOST:PORT makes the whole parse fail. When an
    // option is repeated, the later value overwrites the earlier one.
    if (!ok) return std::nullopt;
  }
  // The admin endpoints are for tests and the demo's own script: loopback only.
  if (o.admin_host.rfind("127.", 0) != 0 && o.admin_host != "::1" && o.admin_host != "localhost") return std::nullopt;
  return o;
}

int Fail(const std::string& why) {
  std::cerr << "demo-service: " << why << "\n";
  return 1;
}

// readlink adds no terminator, so only its n bytes are used. When it fails the folder is ".", and
// the default awgd path then depends on the working directory.
std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

// A server on its own thread; stopped and joined when destroyed.
struct Listener {
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  std::thread thread;
  // Returns the port that was bound: the one bind_to_any_port chose when port is 0, otherwise the
  // requested one, and -1 on failure.
  int Bind(const std::string& host, int port) {
    if (port == 0) return server->bind_to_any_port(host);
    return server->bind_to_port(host, port) ? port : -1;
  }
  // Bind must have succeeded first, since the thread serves on the socket that Bind opened.
  void Run() {
    thread = std::thread([s = server.get()] { s->listen_after_bind(); });
  }
  // Stopping first makes listen_after_bind return, so the join does not wait forever.
  ~Listener() {
    server->stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseArgs(argc, argv);
  if (!opt) {
    std::cerr << kUsage;
    return 2;
  }
  // Signals go to a thread of their own: SIGINT and SIGTERM end the service, SIGHUP changes the
  // configurations. Children started later unblock them again.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, s);
  // Blocked here, before any Listener or Peers thread starts, so every thread inherits the mask
  // and SIGINT, SIGTERM and SIGHUP reach only the sigwait loop at the end of main.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The admin listener first, in the namespace this process was started in.
  auto admin = std::make_unique<Listener>();
  // Binding comes before setns, so this socket stays in the starting namespace while every later
  // socket, the client API included, is opened in the entered one.
  int admin_port = admin->Bind(opt->admin_host, opt->admin_port);
  if (admin_port < 0) return Fail(base::Format("cannot listen on %s:%d", opt->admin_host, opt->admin_port));
  if (!opt->netns.empty()) {
    int fd = ::open(("/var/run/netns/" + opt->netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return Fail("cannot enter network namespace " + opt->netns);
    ::close(fd);
  }

  // Only the peers keep files; their folder is made when none is given.
  bool own_state_dir = opt->peers && opt->state_dir.empty();
  // A folder made here is removed at shutdown. A folder that was given is created if needed, kept
  // afterwards, and any error from create_directories is ignored.
  if (own_state_dir) {
    char tmpl[] = "/tmp/demo-service-XXXXXX";
    if (!::mkdtemp(tmpl)) return Fail("cannot make a state folder in /tmp");
    opt->state_dir = tmpl;
  } else if (!opt->state_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt->state_dir, ec);
  }

  std::unique_ptr<demo::Peers> peers;
  std::vector<std::unique_ptr<Listener>> pages;
  std::unique_ptr<demo::Resolver> resolver;
  if (opt->peers) {
    // Without --awgd the binary is looked for at ../awgd/awgd next to this program's own folder,
    // not in the working directory.
    demo::PeersOptions po{opt->host, opt->awgd.empty() ? SelfDir() + "/../awgd/awgd" : opt->awgd, opt->state_dir};
    auto started = demo::Peers::Start(po);
    if (!started) return Fail("peers: " + started.error().message());
    peers = std::move(*started);
    // The lambda holds a raw pointer to the Peers, so the page servers must be stopped before
    // peers is reset, which the shutdown order below does.
    demo::ViaFunction via = [p = peers.get()](const std::string& source) { return p->Via(source); };
    for (const char* address : {demo::kPageAddress, demo::kLocalPageAddress}) {
      auto page = std::make_unique<Listener>();
      demo::InstallPage(*page->server, address, via);
      // Binds port 80 on the page addresses, which Peers::Start has already put on the loopback
      // device.
      if (page->Bind(address, 80) < 0) return Fail(base::Format("cannot listen on %s:80", address));
      page->Run();
      pages.push_back(std::move(page));
      demo::Log(base::Format("web page: http://%s/ (%s)", address,
                             address == std::string(demo::kPageAddress) ? "demo.brenvo.test" : "local.brenvo.test, in the route list"));
    }
    // The resolver listens on kPageAddress port 53 and maps service.brenvo.test and the VLESS
    // server name to the host given with --listen.
    auto r = demo::Resolver::Listen(demo::kPageAddress, 53, opt->host);
    if (!r) return Fail(r.error().message());
    resolver = std::move(*r);
    demo::Log(base::Format("DNS resolver: %s:53 (demo.brenvo.test, local.brenvo.test, service.brenvo.test, vless.brenvo.test)",
                           demo::kPageAddress));
  }

  auto api = std::make_unique<Listener>();
  int port = api->Bind(opt->host, opt->port);
  if (port < 0) return Fail(base::Format("cannot listen on %s:%d", opt->host, opt->port));
  opt->service.public_url = "http://" + opt->host + ":" + std::to_string(port);
  // Without --peers, peers.get() is null here.
  demo::Service service(opt->service, peers.get());
  service.InstallAdmin(*admin->server);
  service.InstallClientAPI(*api->server);
  admin->Run();
  api->Run();

  std::string url = "http://" + opt->host + ":" + std::to_string(port);
  demo::Log(base::Format("admin on http://%s:%d", opt->admin_host, admin_port));
  demo::Log("configuration document: " + url + "/" + opt->service.product + "/desktop/config.json");
  demo::Log(opt->service.otp_code.empty() ? "sign-in codes: a new random code per request, printed below"
                                          : "sign-in code: " + opt->service.otp_code);
  if (!opt->peers && opt->service.awg_config_file.empty())
    demo::Log("no --peers and no --awg-config: configuration downloads answer an error");
  demo::Log("listening on " + url);

  // SIGHUP calls Rotate and goes back to waiting; SIGINT or SIGTERM leaves the loop.
  while (true) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig == SIGHUP) {
      service.Rotate();
      continue;
    }
    break;
  }
  demo::Log("stopping");
  // The servers go first, so no handler is still running when the resolver and the peers with
  // their child processes are torn down. The state folder is removed last because awgd and v2ray
  // write into it.
  api.reset();
  admin.reset();
  pages.clear();
  resolver.reset();
  peers.reset();
  if (own_state_dir) {
    std::error_code ec;
    std::filesystem::remove_all(opt->state_dir, ec);
  }
  return 0;
}
