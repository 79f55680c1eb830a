/*
 * Rebinds a device's sockets of one family to the physical default interface. Netlink route and
 * link changes arrive in OnChange, which arms a deadline that RunTimer waits on. When the deadline
 * passes, UpdateLocked looks up the default route outside the tunnel and rebinds. deadline_,
 * burst_start_ and last_ifindex_ are shared by the netlink callback and the timer thread under
 * mu_.
 */
#include "tunnelservice/default_route_monitor.h"

#include "base/log.h"

namespace tunnelservice {
namespace nl = platform::netlink;

DefaultRouteMonitor::DefaultRouteMonitor(int family, device::SocketBinder* binder, uint32_t tunnel_ifindex,
                                         bool blackhole_allowed)
    : family_(family), binder_(binder), tunnel_ifindex_(tunnel_ifindex), blackhole_allowed_(blackhole_allowed) {}

base::Result<std::unique_ptr<DefaultRouteMonitor>> DefaultRouteMonitor::Start(int family, device::SocketBinder* binder,
                                                                              uint32_t tunnel_ifindex,
                                                                              bool blackhole_allowed) {
  std::unique_ptr<DefaultRouteMonitor> m(new DefaultRouteMonitor(family, binder, tunnel_ifindex, blackhole_allowed));
  // Watching starts before the first choice, so no change slips in between.
  m->timer_ = std::jthread([p = m.get()](std::stop_token stop) { p->RunTimer(stop); });
  // If subscribing fails, the returned error destroys the monitor, and its destructor stops the
  // timer thread that has already started.
  auto sub = nl::Subscribe(nl::kRoutes | nl::kLinks, [p = m.get()](const nl::Change& c) { p->OnChange(c); });
  if (!sub) return sub.error();
  m->subscription_ = std::move(*sub);
  std::lock_guard lock(m->mu_);
  if (auto r = m->UpdateLocked(); !r) return r.error();
  return m;
}

DefaultRouteMonitor::~DefaultRouteMonitor() {
  subscription_.reset();  // no more OnChange calls after this
  timer_.request_stop();
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

base::Result<void> DefaultRouteMonitor::UpdateLocked() {
  auto route = nl::FindDefaultRoute(family_, tunnel_ifindex_);
  if (!route) return route.error();
  // When no default route exists outside the tunnel, the interface is 0.
  uint32_t ifindex = *route ? (*route)->ifindex : 0;
  // last_ifindex_ starts at UINT32_MAX, so the first call always binds.
  if (ifindex == last_ifindex_) return base::Ok();
  last_ifindex_ = ifindex;
  bool blackhole = ifindex == 0 && blackhole_allowed_;
  if (family_ == AF_INET) {
    base::log::Printf("Binding v4 socket to interface %d (blackhole=%v)", ifindex, blackhole);
    return binder_->BindSocketToInterface4(ifindex, blackhole);
  }
  base::log::Printf("Binding v6 socket to interface %d (blackhole=%v)", ifindex, blackhole);
  return binder_->BindSocketToInterface6(ifindex, blackhole);
}

void DefaultRouteMonitor::OnChange(const nl::Change& c) {
  if (c.kind == nl::Change::Kind::kAddress) return;
  // Route changes count only for this family's default routes (prefix length 0); every link change
  // counts.
  if (c.kind == nl::Change::Kind::kRoute && (c.family != family_ || c.prefix_len != 0)) return;
  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  if (!burst_start_) burst_start_ = now;
  // Example: a change every 100 ms keeps moving the deadline. The first change more than 2 s after
  // the burst began updates at once and starts a new burst.
  if (now - *burst_start_ > kBurstCap) {
    burst_start_.reset();
    deadline_.reset();
    (void)UpdateLocked();
    return;
  }
  deadline_ = now + kDebounce;
  cv_.notify_all();
}

void DefaultRouteMonitor::RunTimer(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!deadline_) {
      cv_.wait(lock, stop, [&] { return deadline_.has_value(); });
      continue;
    }
    Clock::time_point until = *deadline_;
    // The predicate is true when OnChange moved or cleared the deadline, which restarts the wait.
    // A false return means the deadline passed unchanged or a stop was requested.
    if (cv_.wait_until(lock, stop, until, [&] { return !deadline_ || *deadline_ != until; })) continue;
    if (stop.stop_requested()) return;
    deadline_.reset();
    burst_start_.reset();
    (void)UpdateLocked();  // failures after start are ignored; the next change retries
  }
}

}  // namespace tunnelservice
