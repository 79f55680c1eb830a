/*
 * Builds two devices that talk in-process for tests: each Node gets a fresh key pair, a
 * test-double bind on the shared network and a test-double TUN, and its logger lines are collected
 * under log_mu. The constructor creates both nodes, then configures each through UAPI with its own
 * key and port and the other node as its only peer, and brings it up. PingAtoB and PingBtoA inject
 * an IPv4 packet into one TUN and wait for the identical bytes to be written to the other.
 */
#include "device/pair.h"

#include <gtest/gtest.h>

namespace device::testing {

// Substring match over every collected line, taken under log_mu because device workers append
// through the logger sink concurrently.
bool Node::HasLog(const std::string& needle) const {
  std::lock_guard lk(log_mu);
  for (auto& l : log)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::vector<std::string> Node::Logs() const {
  std::lock_guard lk(log_mu);
  return log;
}

void DevicePair::MakeNode(Node& n, const std::string& addr, uint16_t port) {
  n.addr = addr;
  n.port = port;
  GeneratePrivateKey(n.priv);
  DerivePublicKey(n.pub, n.priv);
  auto bind = std::make_unique<BindTestDouble>(net, addr);
  // The raw pointer is kept before ownership of the bind moves into the device, so tests can still
  // reach it.
  n.bind = bind.get();
  Options o;
  o.clock = clock;
  o.workers = 2;
  // The sink holds a reference to the node, so the node must outlive the device's logging.
  auto sink = [&n](const std::string& line) {
    std::lock_guard lk(n.log_mu);
    n.log.push_back(line);
  };
  o.logger.verbose = sink;
  o.logger.error = sink;
  n.dev = Device::Create(std::make_unique<TunTestDouble>(n.tun), std::move(bind), o);
}

DevicePair::DevicePair(std::shared_ptr<Clock> c) : clock(std::move(c)) {
  MakeNode(a, "192.0.2.1", 1001);
  MakeNode(b, "192.0.2.2", 1002);
  // Each device gets its own key and port plus the other node as peer, so both directions are
  // configured before any test traffic.
  for (auto* n : {&a, &b}) {
    Node& other = n == &a ? b : a;
    auto r = n->dev->UapiSet("private_key=" + KeyToHex(n->priv) + "\nlisten_port=" + std::to_string(n->port) + "\n" +
                            PeerConfig(*n, other));
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(n->dev->Up().ok());
  }
}

// Closing both devices in the destructor body stops their workers before the Node members, whose
// logs the sinks write into, are destroyed.
DevicePair::~DevicePair() {
  a.dev->Close();
  b.dev->Close();
}

std::string DevicePair::PeerConfig(const Node& from, const Node& to, const std::string& extra) const {
  std::string last = &to == &a ? "1" : "2";
  (void)from;
  return "public_key=" + KeyToHex(to.pub) + "\nendpoint=" + to.addr + ":" + std::to_string(to.port) +
         "\nallowed_ip=10.0.0." + last + "/32\nallowed_ip=fd00::" + last + "/128\n" + extra;
}

bool DevicePair::PingAtoB(const std::string& payload, std::chrono::milliseconds timeout) {
  TunTestDouble::Inject(*a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", payload));
  auto got = TunTestDouble::NextWritten(*b.tun, timeout);
  // Success needs the exact injected bytes to come out of the other TUN before the timeout.
  return got && *got == Ipv4Packet("10.0.0.1", "10.0.0.2", payload);
}

bool DevicePair::PingBtoA(const std::string& payload, std::chrono::milliseconds timeout) {
  TunTestDouble::Inject(*b.tun, Ipv4Packet("10.0.0.2", "10.0.0.1", payload));
  auto got = TunTestDouble::NextWritten(*a.tun, timeout);
  return got && *got == Ipv4Packet("10.0.0.2", "10.0.0.1", payload);
}

}  // namespace device::testing
