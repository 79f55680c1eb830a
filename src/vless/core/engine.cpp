#include "vless/core/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/format.h"
#include "platform/files.h"
#include "vless/core/config.h"
#include "vless/core/dns.h"
#include "vless/core/host_network.h"
#include "vless/core/outbound.h"
#include "vless/core/packet.h"
#include "vless/core/router.h"
#include "vless/core/system_stack.h"

namespace vless::core {

namespace {

// How long a probed proxy must stay silent to count as accepting the user.
constexpr std::chrono::milliseconds kProbeWaitMin{150}, kProbeWaitMax{1000};
constexpr std::chrono::seconds kUdpIdle{60};
// A TLS record carries at most 16 KB: a larger buffer saves no calls on the streams that need one,
// and costs memory on each of many flows.
constexpr size_t kRelayBuffer = 16 * 1024;
constexpr size_t kPipeSize = 256 * 1024;
// Datagrams of a session waiting for its connection, or for their write to the proxy.
constexpr size_t kUdpQueueBytes = 1 << 20;
// The adapter's IPv6 pair for the stack: link-local, so the system gains no routable IPv6 address
// (applications on a machine without IPv6 keep asking for IPv4 only).
const base::IpAddr kSelf6 = *base::IpAddr::Parse("fe80::1");
const base::IpAddr kPeer6 = *base::IpAddr::Parse("fe80::2");

using FlowKey = std::tuple<base::IpAddr, uint16_t, base::IpAddr, uint16_t>;

std::string FlowText(const Flow& f) {
  return base::Format("%s:%d --> %s:%d", f.src.String(), f.sport, f.dst.String(), f.dport);
}

}  // namespace

// One applied configuration: its adapter, stack, routes and every connection it carries.
class Engine::Run {
 public:
  explicit Run(Engine* engine) : engine_(engine) {}
  ~Run() { Stop(); }

  base::Error Start(Config config);

 private:
  struct UdpSession {
    Flow flow;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> pending;  // until connected
    size_t pending_bytes = 0;
    bool ready = false;
    std::shared_ptr<Stream> proxy;  // VLESS UDP stream, or
    int direct = -1;                // a connected UDP socket
    // Framed datagrams for the proxy, written by the session's sender in one go (guarded by mu):
    // the adapter's reader never waits for a proxy connection.
    std::vector<uint8_t> out;
    std::condition_variable wake;  // the sender: datagrams to send, or the end
    std::atomic<bool> dead{false};
    std::atomic<int64_t> used{0};
    // Ends the session: its proxy stream is closed and its threads woken.
    void Kill() {
      dead = true;
      if (proxy) proxy->Close();
      { std::lock_guard lock(mu); }
      wake.notify_all();
    }
  };

  void Stop();
  // Runs fn on a thread of its own, counted so Stop can wait for it.
  void Spawn(std::function<void()> fn);
  base::Error Probe(const ResolvedProxy& p);
  // The adapter, its routes and DNS, and the sockets' interface (nothing without TUN mode).
  base::Error SetupHost();
  void OnTcp(int fd, const Flow& flow);
  void OnUdp(const Flow& flow, std::vector<uint8_t> payload);
  void UdpWorker(std::shared_ptr<UdpSession> s, Decision d, Destination dest);
  void UdpSender(std::shared_ptr<UdpSession> s);
  void Relay(std::shared_ptr<Stream> local, std::shared_ptr<Stream> remote, bool remote_half_close);
  // Where a flow goes, and as what destination (a fake address stands for its domain).
  std::pair<Decision, Destination> Route(const Flow& flow, bool* fake_unknown);
  uint64_t Track(std::shared_ptr<Stream> s);
  void Untrack(uint64_t id);
  bool IsHijacked(const Flow& flow) const;
  static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  Engine* engine_;
  Config config_;
  std::vector<ResolvedProxy> proxies_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Resolver> resolver_;
  SocketOptions sockets_;
  base::IpAddr peer_;
  std::unique_ptr<HostNetwork> host_;
  std::unique_ptr<SystemStack> stack_;

  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;                                            // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
  uint64_t next_id_ = 1;                                      // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Stream>> streams_;       // guarded by mu_
  std::map<FlowKey, std::shared_ptr<UdpSession>> udp_;        // guarded by mu_
  std::thread janitor_;
};

void Engine::Run::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++active_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }).detach();
}

uint64_t Engine::Run::Track(std::shared_ptr<Stream> s) {
  std::lock_guard lock(mu_);
  if (stopping_) s->Close();
  streams_[next_id_] = std::move(s);
  return next_id_++;
}

void Engine::Run::Untrack(uint64_t id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
}

base::Error Engine::Run::Probe(const ResolvedProxy& p) {
  // The server answers an unknown user or a wrong name at once; a known one stays silent while
  // it connects to the destination (the proxy server itself, so nothing leaves the server). "At
  // once" is a few round trips: the wait grows with the time the connection took to set up.
  auto dial_start = std::chrono::steady_clock::now();
  auto s = DialVless(p, VlessCommand::kTcp, Destination{p.addr, "", p.config.port}, {});
  if (!s) return s.error();
  if (base::Error e = (*s)->Flush()) return base::Errorf("proxy %q: %w", p.config.name, e);
  auto dial = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dial_start);
  std::shared_ptr<VlessStream> stream(std::move(*s));
  auto result = std::async(std::launch::async, [stream] {
    uint8_t buf[256];
    return stream->Read(buf);
  });
  bool quiet = result.wait_for(std::clamp(kProbeWaitMin + 4 * dial, kProbeWaitMin, kProbeWaitMax)) == std::future_status::timeout;
  stream->Close();
  auto r = result.get();
  if (quiet || (r && *r > 0)) return {};
  if (!r) return base::Errorf("proxy %q: %w", p.config.name, r.error());
  return base::Errorf("proxy %q: vless: the server closed the connection without answering (unknown user id?)", p.config.name);
}

base::Error Engine::Run::SetupHost() {
  if (!config_.tun.enable) return {};
  const TunConfig& tun = config_.tun;
  uint32_t self = packet::Load32(tun.inet4_address.addr.bytes.data());
  uint32_t net = self & ~((uint32_t{1} << (32 - tun.inet4_address.bits)) - 1);
  uint32_t peer = self + 1 == net + (uint32_t{1} << (32 - tun.inet4_address.bits)) - 1 ? self - 1 : self + 1;
  uint8_t pb[4];
  packet::Store32(pb, peer);
  peer_ = base::IpAddr::FromBytes(pb, 4);

  HostPlan plan{.name = tun.device, .self = tun.inet4_address.addr, .prefix_len = tun.inet4_address.bits, .self6 = kSelf6,
                .mtu = tun.mtu, .auto_route = tun.auto_route};
  for (const auto& p : proxies_) plan.exclude.push_back(p.addr);
  if (config_.dns.enable)
    for (const auto& h : tun.dns_hijack)
      if (h.port == 53) {
        plan.dns = h.addr.IsValid() ? h.addr : peer_;
        break;
      }
  auto host = HostNetwork::Setup(plan, &engine_->journal_);
  if (!host) return host.error();
  host_ = std::move(*host);
  if (!host_->ipv6()) engine_->Log(kLogWarning, "this kernel has no IPv6: the adapter carries IPv4 only");
  if (tun.auto_route || tun.auto_detect_interface) {
    sockets_.bind_interface = host_->physical_interface();
    sockets_.bind_interface6 = host_->physical_interface6();
  }
  return {};
}

base::Error Engine::Run::Start(Config config) {
  config_ = std::move(config);
  for (const auto& p : config_.proxies) {
    auto addr = ResolveHost(p.server);
    if (!addr) return base::Errorf("proxy %q: %w", p.name, addr.error());
    proxies_.push_back({p, *addr});
  }
  // Probe every proxy at once while the adapter is set up; groups that measure skip the ones that
  // failed. A proxy that the rules lead to must work, else the adapter is taken down again.
  std::vector<std::future<base::Error>> probes;
  for (const auto& p : proxies_) probes.push_back(std::async(std::launch::async, [this, &p] { return Probe(p); }));
  base::Error setup = SetupHost();
  std::map<std::string, base::Error> failed;
  for (size_t i = 0; i < proxies_.size(); ++i)
    if (base::Error e = probes[i].get()) {
      engine_->Log(kLogWarning, base::Format("proxy %q unusable: %v", proxies_[i].config.name, e));
      failed[proxies_[i].config.name] = e;
    }
  router_ = std::make_unique<Router>(config_, proxies_, [&](const ResolvedProxy& p) { return !failed.count(p.config.name); });
  std::vector<std::string> targets;
  for (const auto& r : config_.rules) targets.push_back(r.target);
  if (config_.mode == Mode::kGlobal && !proxies_.empty()) targets.push_back(proxies_.front().config.name);
  for (const auto& t : targets) {
    Rule probe_rule{.kind = RuleKind::kMatch, .target = t};
    Config one;
    one.rules = {probe_rule};
    one.groups = config_.groups;
    one.mode = config_.mode;
    Decision d = Router(one, proxies_, [&](const ResolvedProxy& p) { return !failed.count(p.config.name); }).Decide({}, "");
    if (d.kind == Decision::kProxy)
      if (auto it = failed.find(d.proxy->config.name); it != failed.end()) {
        host_.reset();
        return it->second;
      }
  }
  if (setup) return setup;
  if (!config_.tun.enable) {
    engine_->Log(kLogWarning, "tun is not enabled: nothing to carry");
    return {};
  }
  const TunConfig& tun = config_.tun;
  if (config_.dns.enable) resolver_ = std::make_unique<Resolver>(config_.dns, sockets_);

  SystemStack::Pair v6;
  if (host_->ipv6()) v6 = {kSelf6, kPeer6};
  auto stack = SystemStack::Start(host_->tun_fd(), host_->ifindex(), {tun.inet4_address.addr, peer_}, v6,
                                  {.tcp = [this](int fd, const Flow& f) { OnTcp(fd, f); },
                                   .udp = [this](const Flow& f, std::vector<uint8_t> p) { OnUdp(f, std::move(p)); }});
  if (!stack) return stack.error();
  stack_ = std::move(*stack);
  janitor_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_; })) {
      int64_t limit = Now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(kUdpIdle).count();
      for (auto& [key, s] : udp_)
        if (s->used < limit) s->Kill();
    }
  });
  engine_->Log(kLogInfo, base::Format("TUN %s up: %s/%d%s, stack %s, mtu %d%s", tun.device, tun.inet4_address.addr.String(),
                                      tun.inet4_address.bits, host_->ipv6() ? " and IPv6" : "",
                                      tun.stack_name.empty() ? "system" : tun.stack_name, tun.mtu,
                                      tun.auto_route ? ", auto-route" : ""));
  return {};
}

void Engine::Run::Stop() {
  std::unique_ptr<SystemStack> stack;
  {
    std::lock_guard lock(mu_);
    stack = std::move(stack_);
  }
  stack.reset();  // no new flows
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (auto& [id, s] : streams_) s->Close();
    for (auto& [key, s] : udp_) s->Kill();
    cv_.wait(lock, [&] { return active_ == 0; });
    udp_.clear();
  }
  if (janitor_.joinable()) janitor_.join();
  host_.reset();  // routes, DNS and the adapter
}

bool Engine::Run::IsHijacked(const Flow& flow) const {
  if (!resolver_) return false;
  for (const auto& h : config_.tun.dns_hijack)
    if (h.port == flow.dport && (!h.addr.IsValid() || h.addr == flow.dst)) return true;
  return false;
}

std::pair<Decision, Destination> Engine::Run::Route(const Flow& flow, bool* fake_unknown) {
  std::string domain = resolver_ ? resolver_->DomainOf(flow.dst) : "";
  bool fake = resolver_ && resolver_->IsFake(flow.dst);
  *fake_unknown = fake && domain.empty();
  Decision d = router_->Decide(fake ? base::IpAddr{} : flow.dst, domain);
  Destination dest{fake ? base::IpAddr{} : flow.dst, fake ? domain : "", flow.dport};
  return {d, dest};
}

void Engine::Run::OnTcp(int fd, const Flow& flow) {
  Spawn([this, fd, flow] {
    std::shared_ptr<Stream> local = SocketStream(fd);
    uint64_t local_id = Track(local);
    bool unknown = false;
    auto [d, dest] = Route(flow, &unknown);
    std::string what = base::Format("[TCP] %s", FlowText(flow));
    if (!dest.domain.empty()) what += " (" + dest.domain + ")";
    if (unknown || d.kind == Decision::kReject) {
      engine_->Log(kLogInfo, what + " rejected" + (unknown ? " (unknown fake address)" : ""));
      Untrack(local_id);
      return;
    }
    std::shared_ptr<Stream> remote;
    if (d.kind == Decision::kProxy) {
      engine_->Log(kLogInfo, base::Format("%s match using %s", what, d.proxy->config.name));
      auto s = DialVless(*d.proxy, VlessCommand::kTcp, dest, sockets_);
      if (!s) {
        engine_->Log(kLogError, base::Format("%s dial %s failed: %v", what, d.proxy->config.name, s.error()));
        Untrack(local_id);
        return;
      }
      remote = std::move(*s);
    } else {
      base::IpAddr ip = dest.ip;
      if (!ip.IsValid()) {
        auto addrs = resolver_->Lookup(dest.domain);
        if (addrs.empty()) {
          engine_->Log(kLogError, what + " DIRECT: no address for " + dest.domain);
          Untrack(local_id);
          return;
        }
        ip = addrs.front();
      }
      engine_->Log(kLogInfo, what + " match using DIRECT");
      auto s = DialTCP(ip, dest.port, sockets_, std::chrono::seconds(10));
      if (!s) {
        engine_->Log(kLogError, base::Format("%s DIRECT: %v", what, s.error()));
        Untrack(local_id);
        return;
      }
      remote = SocketStream(*s);
    }
    uint64_t remote_id = Track(remote);
    Relay(local, remote, d.kind == Decision::kDirect);
    Untrack(remote_id);
    Untrack(local_id);
  });
}

namespace {

// Moves what `in` receives to `out` through a pipe, never through this process's memory; true at
// the end of the stream, false on a failure.
bool Splice(int in, int out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ::fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
  bool ok = true;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, p[1], nullptr, kPipeSize, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      n -= m;
    }
    if (n > 0) {
      ok = false;
      break;
    }
  }
  ::close(p[0]);
  ::close(p[1]);
  return ok;
}

// Copies from one stream to the other until the end (true) or a failure (false); once both sides
// are plain sockets (after the VLESS headers), the kernel moves the bytes.
bool Pump(Stream& from, Stream& to) {
  std::unique_ptr<uint8_t[]> buf;
  for (;;) {
    if (int in = from.ReadFd(), out = to.WriteFd(); in >= 0 && out >= 0) return Splice(in, out);
    if (!buf) buf.reset(new uint8_t[kRelayBuffer]);  // not zeroed: only what is read is touched
    auto n = from.Read({buf.get(), kRelayBuffer});
    if (!n) return false;
    if (*n == 0) return true;
    if (to.Write({buf.get(), *n})) return false;
  }
}

}  // namespace

void Engine::Run::Relay(std::shared_ptr<Stream> local, std::shared_ptr<Stream> remote, bool remote_half_close) {
  auto fail = [&] {
    local->Close();
    remote->Close();
  };
  std::thread down([&] {
    if (Pump(*remote, *local)) local->CloseWrite();
    else fail();
  });
  if (!Pump(*local, *remote)) fail();
  else if (remote_half_close) remote->CloseWrite();
  // A VLESS server does not pass a half-close on; the downlink ends when the server ends it.
  down.join();
  fail();
}

void Engine::Run::OnUdp(const Flow& flow, std::vector<uint8_t> payload) {
  if (IsHijacked(flow)) {
    Spawn([this, flow, payload = std::move(payload)] {
      if (auto answer = resolver_->Handle(payload)) {
        std::lock_guard lock(mu_);
        if (stack_ && !stopping_) stack_->ReplyUDP(flow, *answer);
      }
    });
    return;
  }
  FlowKey key{flow.src, flow.sport, flow.dst, flow.dport};
  std::shared_ptr<UdpSession> s;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (auto it = udp_.find(key); it != udp_.end() && !it->second->dead) s = it->second;
  }
  if (!s) {
    bool unknown = false;
    auto [d, dest] = Route(flow, &unknown);
    std::string what = base::Format("[UDP] %s", FlowText(flow));
    if (unknown || d.kind == Decision::kReject || (d.kind == Decision::kProxy && !d.proxy->config.udp)) {
      engine_->Log(kLogInfo, what + " rejected");
      return;
    }
    engine_->Log(kLogInfo, base::Format("%s match using %s", what, d.kind == Decision::kProxy ? d.proxy->config.name : "DIRECT"));
    s = std::make_shared<UdpSession>();
    s->flow = flow;
    s->used = Now();
    {
      std::lock_guard lock(mu_);
      udp_[key] = s;
    }
    Spawn([this, s, d = d, dest = dest] { UdpWorker(s, d, dest); });
  }
  s->used = Now();
  std::lock_guard lock(s->mu);
  if (!s->ready) {
    if (s->pending_bytes + payload.size() <= kUdpQueueBytes) {
      s->pending_bytes += payload.size();
      s->pending.push_back(std::move(payload));
    }
    return;
  }
  if (!s->proxy) {
    ::send(s->direct, payload.data(), payload.size(), 0);
    return;
  }
  // A datagram that finds the queue full is dropped, as a full link drops it.
  if (s->out.size() + payload.size() + 2 > kUdpQueueBytes) return;
  s->out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  s->out.push_back(static_cast<uint8_t>(payload.size()));
  s->out.insert(s->out.end(), payload.begin(), payload.end());
  s->wake.notify_one();
}

void Engine::Run::UdpSender(std::shared_ptr<UdpSession> s) {
  std::vector<uint8_t> batch;
  for (;;) {
    {
      std::unique_lock lock(s->mu);
      s->wake.wait(lock, [&] { return !s->out.empty() || s->dead; });
      if (s->dead) return;
      batch.swap(s->out);
    }
    if (s->proxy->Write(batch)) {
      s->Kill();
      return;
    }
    batch.clear();
  }
}

void Engine::Run::UdpWorker(std::shared_ptr<UdpSession> s, Decision d, Destination dest) {
  auto finish = [&] {
    s->Kill();
    std::lock_guard lock(mu_);
    auto key = FlowKey{s->flow.src, s->flow.sport, s->flow.dst, s->flow.dport};
    if (auto it = udp_.find(key); it != udp_.end() && it->second == s) udp_.erase(it);
  };
  std::string what = base::Format("[UDP] %s", FlowText(s->flow));
  uint64_t id = 0;
  if (d.kind == Decision::kProxy) {
    auto stream = DialVless(*d.proxy, VlessCommand::kUdp, dest, sockets_);
    if (!stream) {
      engine_->Log(kLogError, base::Format("%s dial %s failed: %v", what, d.proxy->config.name, stream.error()));
      return finish();
    }
    s->proxy = std::move(*stream);
    id = Track(s->proxy);
  } else {
    base::IpAddr ip = dest.ip;
    if (!ip.IsValid()) {
      auto addrs = resolver_->Lookup(dest.domain);
      if (addrs.empty()) return finish();
      ip = addrs.front();
    }
    auto fd = OpenSocket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, sockets_);
    SockAddr sa = ToSockAddr(ip, dest.port);
    if (!fd || ::connect(*fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) {
      if (fd) ::close(*fd);
      engine_->Log(kLogError, what + " DIRECT: cannot connect");
      return finish();
    }
    s->direct = *fd;
  }
  {
    std::lock_guard lock(s->mu);
    for (const auto& p : s->pending) {
      if (s->proxy) {
        auto framed = FrameDatagram(p);
        s->out.insert(s->out.end(), framed.begin(), framed.end());
      } else {
        ::send(s->direct, p.data(), p.size(), 0);
      }
    }
    s->pending.clear();
    s->ready = true;
  }
  if (s->proxy) Spawn([this, s] { UdpSender(s); });
  std::vector<uint8_t> buf(65536);
  if (s->proxy) {
    DatagramReader reader;
    while (!s->dead) {
      auto n = s->proxy->Read(buf);
      if (!n || *n == 0) break;
      reader.Feed({buf.data(), *n});
      while (auto datagram = reader.Next()) {
        s->used = Now();
        std::lock_guard lock(mu_);
        if (stack_ && !stopping_) stack_->ReplyUDP(s->flow, *datagram);
      }
    }
    Untrack(id);
  } else {
    while (!s->dead) {
      pollfd p{s->direct, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      ssize_t n = ::recv(s->direct, buf.data(), buf.size(), 0);
      if (n < 0) break;
      s->used = Now();
      std::lock_guard lock(mu_);
      if (stack_ && !stopping_) stack_->ReplyUDP(s->flow, {buf.data(), static_cast<size_t>(n)});
    }
    ::close(s->direct);
  }
  finish();
}

Engine::Engine(std::string journal_path) : journal_(std::move(journal_path)) {
  // A peer that goes away must end one connection, not the process (TLS writes cannot ask for
  // MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
}

Engine::~Engine() { Shutdown(); }

std::string Engine::DefaultJournalPath() { return hoststate::Journal::DefaultPath() + "-vless"; }

void Engine::Log(int level, std::string text) { logs_.Publish(level, std::move(text)); }

void Engine::SetHomeDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  home_ = dir;
}

base::Error Engine::ParseAndApply(std::string_view text) {
  std::lock_guard lock(mu_);
  auto config = ParseConfig(text);
  if (!config) {
    Log(kLogError, base::Format("configuration refused: %v", config.error()));
    return config.error();
  }
  for (const auto& key : config->ignored) Log(kLogInfo, "configuration key without effect here: " + key);
  if (run_) {
    run_.reset();
    Log(kLogInfo, "previous configuration stopped");
  }
  // Changes a crashed run left on the machine go first.
  if (auto r = journal_.Replay(); !r) Log(kLogWarning, base::Format("journal replay: %v", r.error()));
  auto run = std::make_unique<Run>(this);
  if (base::Error e = run->Start(std::move(*config))) {
    Log(kLogError, base::Format("start failed: %v", e));
    return e;
  }
  run_ = std::move(run);
  return {};
}

void Engine::Shutdown() {
  std::lock_guard lock(mu_);
  if (!run_) return;
  run_.reset();
  Log(kLogInfo, "core shut down");
}

// Every apply builds the adapter anew, so nothing of an earlier start is kept to forget.
void Engine::ResetTunSettings() {}

}  // namespace vless::core
