// The Winsock bind over loopback: datagrams both ways, interface binding, blackholing, and a close
// that ends a blocked receive.
#include "device/windows_bind.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace device {
namespace {

// Parallel vectors: from[i] is the sender of payloads[i].
struct Received {
  std::vector<std::string> payloads;
  std::vector<Endpoint> from;
};

// One receive call of `fn` into fresh buffers.
Received ReceiveOnce(Bind::ReceiveFunc& fn, size_t batch = 8) {
  // One kBufferSize slot per datagram in a single buffer; each Datagram gets its own slot, with
  // kHeadroom and a zero length.
  std::vector<uint8_t> mem(batch * kBufferSize);
  std::vector<Datagram> d(batch);
  for (size_t i = 0; i < batch; ++i) d[i] = Datagram{mem.data() + i * kBufferSize, kHeadroom, 0, {}};
  Received out;
  // n is how many of the datagrams the receive filled; only those are read back. A failed receive
  // yields an empty Received.
  auto n = fn(d);
  EXPECT_TRUE(n.ok()) << n.error().message();
  if (!n.ok()) return out;
  for (size_t i = 0; i < *n; ++i) {
    out.payloads.emplace_back(reinterpret_cast<const char*>(d[i].data()), d[i].len);
    out.from.push_back(d[i].from);
  }
  return out;
}

Endpoint Loopback4(uint16_t port) { return Endpoint::FromAddr(base::IpAddr::V4(127, 0, 0, 1), port); }

std::vector<Bytes> Views(const std::vector<std::string>& s) {
  std::vector<Bytes> out;
  for (const auto& p : s) out.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  return out;
}

base::Result<void> SendTo(Bind& bind, const std::vector<std::string>& payloads, Endpoint to) {
  return bind.Send(Views(payloads), to);
}

TEST(WinsockBind, DatagramsArriveWithTheirSender) {
  WinsockBind a, b;
  std::vector<Bind::ReceiveFunc> ra, rb;
  auto pa = a.Open(0, ra);
  auto pb = b.Open(0, rb);
  ASSERT_TRUE(pa.ok()) << pa.error().message();
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  // Open hands back two receive functions; this test expects rb[0] to take the IPv4 loopback
  // datagrams.
  ASSERT_EQ(rb.size(), 2u);
  // Port 0 lets the system choose, so each bind reports its own nonzero port.
  EXPECT_NE(*pa, *pb);

  std::vector<std::string> sent = {"one", std::string(1400, 'x'), "three"};
  ASSERT_TRUE(SendTo(a, sent, Loopback4(*pb)).ok());
  std::vector<std::string> got;
  Endpoint from;
  // One receive may return fewer than all three datagrams, so this collects across calls and stops
  // on an empty result rather than looping.
  while (got.size() < sent.size()) {
    Received r = ReceiveOnce(rb[0]);
    if (r.payloads.empty()) break;
    got.insert(got.end(), r.payloads.begin(), r.payloads.end());
    from = r.from[0];
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(from, Loopback4(*pa));

  // And back, to the sender's endpoint as received.
  ASSERT_TRUE(SendTo(b, {"reply"}, from).ok());
  EXPECT_EQ(ReceiveOnce(ra[0]).payloads, std::vector<std::string>{"reply"});
}

TEST(WinsockBind, ABlackholedFamilySendsNothing) {
  WinsockBind a, b;
  std::vector<Bind::ReceiveFunc> ra, rb;
  ASSERT_TRUE(a.Open(0, ra).ok());
  auto pb = b.Open(0, rb);
  ASSERT_TRUE(pb.ok());
  // With blackholing on, Send still succeeds but nothing leaves. Receiving "through" as the only
  // payload therefore shows "dropped" was never sent.
  ASSERT_TRUE(a.BindToInterface(Family::kV4, 0, true).ok());
  ASSERT_TRUE(SendTo(a, {"dropped"}, Loopback4(*pb)).ok());
  ASSERT_TRUE(a.BindToInterface(Family::kV4, 0, false).ok());
  ASSERT_TRUE(SendTo(a, {"through"}, Loopback4(*pb)).ok());
  EXPECT_EQ(ReceiveOnce(rb[0]).payloads, std::vector<std::string>{"through"}) << "the blackholed datagram never left";
  // SetMark answers success while doing nothing.
  ASSERT_TRUE(a.SetMark(51820).ok()) << "no firewall mark here, and no error";
}

// The system takes IP_UNICAST_IF with the index of one of its interfaces, and the unbinding.
// (Where datagrams then leave is the system's routing, which wine does not reproduce.)
TEST(WinsockBind, InterfaceBindingReachesTheSocketOption) {
  WinsockBind a;
  std::vector<Bind::ReceiveFunc> ra;
  ASSERT_TRUE(a.Open(0, ra).ok());
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DWORD index = 0;
  ASSERT_EQ(GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&lo), &index), static_cast<DWORD>(NO_ERROR));
  auto bound = a.BindToInterface(Family::kV4, index, false);
  EXPECT_TRUE(bound.ok()) << bound.error().message();
  // Index 0 removes the interface binding.
  auto unbound = a.BindToInterface(Family::kV4, 0, false);
  EXPECT_TRUE(unbound.ok()) << unbound.error().message();
}

TEST(WinsockBind, CloseEndsABlockedReceiveAndTheBindOpensAgain) {
  WinsockBind a;
  std::vector<Bind::ReceiveFunc> ra;
  ASSERT_TRUE(a.Open(0, ra).ok());
  std::vector<uint8_t> mem(kBufferSize);
  std::vector<Datagram> d = {Datagram{mem.data(), 0, 0, {}}};
  // Starts as success, so the EXPECT_FALSE below shows the receive really returned an error.
  base::Result<size_t> result = size_t{0};
  // Nothing is ever sent to this bind, so ra[1] blocks until Close ends it.
  std::thread receiver([&] { result = ra[1](d); });
  Sleep(100);
  a.Close();
  receiver.join();
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(SendTo(a, {"x"}, Loopback4(9)).ok());
  // The same bind opens again after Close on a fresh system-chosen port.
  auto again = a.Open(0, ra);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(*again, 0);
}

}  // namespace
}  // namespace device
