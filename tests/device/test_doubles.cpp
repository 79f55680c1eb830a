/*
 * Provides test doubles for the device's clock, TUN and UDP bind, plus small packet builders and a
 * polling helper. ClockTestDouble keeps a manual time and runs scheduled callbacks in time order
 * when Advance moves it forward. TunTestDouble and BindTestDouble exchange data through
 * mutex-guarded queues with condition variables, and NetworkTestDouble routes each sent datagram
 * to the registered bind whose local endpoint matches the destination. The waiting counters let
 * Settled tell whether every queue has drained and every reader is blocked.
 */
#include "device/test_doubles.h"

#include <cstring>
#include <thread>

namespace device::testing {

// Monotonic and wall bases are taken together, so wall time stays tied to the manual monotonic
// time.
ClockTestDouble::ClockTestDouble()
    : now_(std::chrono::steady_clock::now()), wall_base_(std::chrono::system_clock::now()), mono_base_(now_) {}

Mono ClockTestDouble::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Wall ClockTestDouble::WallNow() const {
  std::lock_guard lk(mu_);
  // Wall time moves only with now_; for example, after Advance(5s) it reads wall_base_ plus 5 s.
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - mono_base_);
}

uint64_t ClockTestDouble::Schedule(Mono when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Ids come from an increasing counter, so they stay distinct even when two callbacks share a due
  // time.
  uint64_t id = next_id_++;
  queue_.emplace(when, std::make_pair(id, std::move(fn)));
  return id;
}

bool ClockTestDouble::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  // A linear search by id, since queue_ is ordered by due time, not id.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

void ClockTestDouble::Advance(Duration d) {
  std::unique_lock lk(mu_);
  Mono target = now_ + d;
  // Callbacks run one at a time in due order; ones scheduled by a callback to fall before target
  // are picked up by the same loop.
  while (!queue_.empty() && queue_.begin()->first <= target) {
    auto node = queue_.extract(queue_.begin());
    // Time jumps to each callback's due time and never goes back, so callbacks see Now() equal to
    // their deadline.
    if (node.key() > now_) now_ = node.key();
    // The lock is dropped while the callback runs, so it can Schedule or Cancel without
    // deadlocking on mu_.
    lk.unlock();
    node.mapped().second();
    // Releases the callback and its captures while mu_ is still unlocked.
    node.mapped().second = nullptr;
    lk.lock();
  }
  // Time ends at target even when no callback was due.
  now_ = target;
}

size_t ClockTestDouble::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

base::Result<int> TunTestDouble::Mtu() const {
  std::lock_guard lk(s_->mu);
  return s_->mtu;
}

base::Result<void> TunTestDouble::Wait() {
  std::unique_lock lk(s_->mu);
  // The waiting count lets Settled see that a reader is blocked here.
  ++s_->waiting;
  s_->cv.wait(lk, [&] { return s_->closed || !s_->to_device.empty(); });
  --s_->waiting;
  if (s_->closed) return base::errors::New("closed");
  return {};
}

bool TunTestDouble::Settled(Shared& s) {
  std::lock_guard lk(s.mu);
  // Settled means nothing is queued for the device and its reader is either blocked in Wait or the
  // TUN is closed.
  return s.to_device.empty() && (s.closed || s.waiting > 0);
}

base::Result<size_t> TunTestDouble::Read(std::span<Packet> pkts) {
  std::unique_lock lk(s_->mu);
  if (s_->closed) return base::errors::New("closed");
  size_t n = 0;
  // Copies queued packets without blocking; answers 0 when the queue is empty.
  while (n < pkts.size() && !s_->to_device.empty()) {
    Bytes& b = s_->to_device.front();
    std::memcpy(pkts[n].buf + pkts[n].off, b.data(), b.size());
    pkts[n].len = b.size();
    s_->to_device.pop_front();
    ++n;
  }
  return n;
}

base::Result<void> TunTestDouble::Write(std::span<Packet> pkts) {
  {
    std::lock_guard lk(s_->mu);
    for (auto& p : pkts) s_->written.emplace_back(p.data(), p.data() + p.len);
  }
  // Notifies after releasing the lock so NextWritten wakes without contending for it.
  s_->cv.notify_all();
  return {};
}

void TunTestDouble::Close() {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

void TunTestDouble::Inject(Shared& s, Bytes pkt) {
  {
    std::lock_guard lk(s.mu);
    s.to_device.push_back(std::move(pkt));
  }
  s.cv.notify_all();
}

std::optional<Bytes> TunTestDouble::NextWritten(Shared& s, std::chrono::milliseconds timeout) {
  std::unique_lock lk(s.mu);
  // False from wait_for means the timeout passed with nothing written.
  if (!s.cv.wait_for(lk, timeout, [&] { return !s.written.empty(); })) return std::nullopt;
  Bytes b = std::move(s.written.front());
  s.written.pop_front();
  return b;
}

void NetworkTestDouble::SetTap(Tap tap) {
  std::lock_guard lk(mu_);
  tap_ = std::move(tap);
}

void NetworkTestDouble::Register(BindTestDouble* b) {
  std::lock_guard lk(mu_);
  binds_.push_back(b);
}

void NetworkTestDouble::Unregister(BindTestDouble* b) {
  std::lock_guard lk(mu_);
  std::erase(binds_, b);
}

size_t NetworkTestDouble::Delivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

bool NetworkTestDouble::Settled() const {
  std::lock_guard lk(mu_);
  for (auto* b : binds_) {
    std::lock_guard blk(b->mu_);
    // A bind counts as busy when its inbox holds data or it is open with no receiver blocked; mu_
    // is taken before each bind's mu_.
    if (!b->inbox_.empty() || (b->open_ && b->waiting_ == 0)) return false;
  }
  return true;
}

void NetworkTestDouble::Deliver(Sent s) {
  std::lock_guard lk(mu_);
  // A tap that answers false drops the datagram before any bind sees it.
  if (tap_ && !tap_(s)) return;
  for (auto* b : binds_) {
    // Only the first bind whose local endpoint matches gets it; a datagram matching none is
    // dropped without being counted.
    if (b->Local().SameRemote(s.to)) {
      ++delivered_;
      b->Enqueue(std::move(s));
      return;
    }
  }
}

BindTestDouble::BindTestDouble(NetworkTestDouble& net, const std::string& ip) : net_(net), ip_(*base::IpAddr::Parse(ip)) {
  // Registration lets the network route to this bind; the destructor unregisters it.
  net_.Register(this);
}

BindTestDouble::~BindTestDouble() {
  Close();
  net_.Unregister(this);
}

Endpoint BindTestDouble::Local() const {
  std::lock_guard lk(mu_);
  return open_ ? Endpoint::FromAddr(ip_, port_) : Endpoint();
}

void BindTestDouble::SetIp(const std::string& ip) {
  std::lock_guard lk(mu_);
  ip_ = *base::IpAddr::Parse(ip);
}

base::Result<uint16_t> BindTestDouble::Open(uint16_t port, std::vector<ReceiveFunc>& receivers) {
  std::lock_guard lk(mu_);
  // Port 0 picks 40000, and reopening clears the inbox and replaces every receiver with this
  // bind's own.
  port_ = port ? port : 40000;
  open_ = true;
  inbox_.clear();
  receivers.clear();
  receivers.push_back([this](std::span<Datagram> d) { return Receive(d); });
  return port_;
}

void BindTestDouble::Close() {
  {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  cv_.notify_all();
}

void BindTestDouble::SetSendPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(mu_);
  send_pause_ = pause;
}

base::Result<void> BindTestDouble::Send(std::span<const device::Bytes> bufs, Endpoint& to) {
  Endpoint from = Local();
  // Sending from a closed bind fails, since Local then answers an invalid endpoint.
  if (!from.valid()) return base::errors::New("bind closed");
  for (auto& b : bufs) net_.Deliver(NetworkTestDouble::Sent{from, to, Bytes(b.begin(), b.end())});
  std::chrono::milliseconds pause;
  {
    std::lock_guard lk(mu_);
    pause = send_pause_;
  }
  // The pause is read under the lock but slept outside it, so receiving is not held up meanwhile.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return {};
}

void BindTestDouble::Enqueue(NetworkTestDouble::Sent s) {
  {
    std::lock_guard lk(mu_);
    // Datagrams arriving at a closed bind are dropped.
    if (!open_) return;
    inbox_.push_back(std::move(s));
  }
  cv_.notify_all();
}

base::Result<size_t> BindTestDouble::Receive(std::span<Datagram> d) {
  std::unique_lock lk(mu_);
  ++waiting_;
  // Blocks until data arrives or Close wakes it; waiting_ is what NetworkTestDouble::Settled
  // checks.
  cv_.wait(lk, [&] { return !open_ || !inbox_.empty(); });
  --waiting_;
  if (!open_) return base::errors::New("bind closed");
  size_t n = 0;
  while (n < d.size() && !inbox_.empty()) {
    auto& s = inbox_.front();
    if (!s.data.empty()) std::memcpy(d[n].buf + d[n].off, s.data.data(), s.data.size());
    d[n].len = s.data.size();
    d[n].from = s.from;
    d[n].from.SetSrc(ip_, kInterface);  // the address it came to, as the kernel tells
    inbox_.pop_front();
    ++n;
  }
  return n;
}

// Builds a bare IPv4 header (protocol 17, TTL 64) with its header checksum left at zero, followed
// by the payload.
Bytes Ipv4Packet(const std::string& src, const std::string& dst, const std::string& payload) {
  Bytes p(20 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = base::IpAddr::Parse(src), d = base::IpAddr::Parse(dst);
  std::memcpy(&p[12], s->bytes.data(), 4);
  std::memcpy(&p[16], d->bytes.data(), 4);
  std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

// Same for IPv6: payload length, next header 17, hop limit 64 and the two 16-byte addresses.
Bytes Ipv6Packet(const std::string& src, const std::string& dst, const std::string& payload) {
  Bytes p(40 + payload.size(), 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  auto s = base::IpAddr::Parse(src), d = base::IpAddr::Parse(dst);
  std::memcpy(&p[8], s->bytes.data(), 16);
  std::memcpy(&p[24], d->bytes.data(), 16);
  std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls about every 2 ms, with one last check after the deadline so a condition that turns true
  // late still counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace device::testing
