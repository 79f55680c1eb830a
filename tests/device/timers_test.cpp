// The protocol timers, driven by a clock the test advances: retries and giving up, passive and
// persistent keepalives, new handshakes when the peer goes quiet, rekeying and key expiry.
#include <gtest/gtest.h>

#include <thread>

#include "device/traffic.h"

namespace device::testing {
namespace {

constexpr bool kFromA = true, kFromB = false;

class TimersTest : public ::testing::Test {
 protected:
  TimersTest() : clock(std::make_shared<ClockTestDouble>()), pair(clock), traffic(pair) {}

  // Advances time in steps, letting the devices' threads catch up before and after each: every
  // injected packet and every datagram sent was taken and handled as far as the reading thread
  // goes, and no handshake message waits for a worker (twice in a row, so that a worker's answer
  // in between is seen).
  void Run(Duration total, Duration step = std::chrono::seconds(1)) {
    Settle();
    for (Duration done{0}; done < total; done += step) {
      clock->Advance(step);
      Settle();
    }
  }
  void Settle() {
    auto settled = [&] {
      return pair.net.Settled() && TunTestDouble::Settled(*pair.a.tun) && TunTestDouble::Settled(*pair.b.tun) &&
             pair.a.core().HandshakeQueueLength() == 0 && pair.b.core().HandshakeQueueLength() == 0;
    };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      quiet = settled() ? quiet + 1 : 0;
    }
  }
  void Send(Node& from, const std::string& payload) {
    bool a = &from == &pair.a;
    TunTestDouble::Inject(*from.tun, Ipv4Packet(a ? "10.0.0.1" : "10.0.0.2", a ? "10.0.0.2" : "10.0.0.1", payload));
  }
  bool Arrives(Node& at, const std::string& payload) {
    bool a = &at == &pair.a;
    auto want = Ipv4Packet(a ? "10.0.0.2" : "10.0.0.1", a ? "10.0.0.1" : "10.0.0.2", payload);
    return Eventually([&] {
      auto got = TunTestDouble::NextWritten(*at.tun, std::chrono::milliseconds(10));
      return got && *got == want;
    });
  }
  bool Established() {
    Send(pair.a, "hello");
    return Arrives(pair.b, "hello");
  }

  std::shared_ptr<ClockTestDouble> clock;
  DevicePair pair;
  Traffic traffic;
};

TEST_F(TimersTest, RetriesForNinetySecondsThenGivesUpAndDropsStagedPackets) {
  traffic.Drop([](bool from_a, Kind) { return from_a; });  // b never hears a
  Send(pair.a, "lost");
  ASSERT_TRUE(Eventually([&] { return traffic.Count(kFromA, Kind::kInitiation) == 1; }));
  Run(std::chrono::seconds(110));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 20u);
  EXPECT_TRUE(pair.a.HasLog("Handshake did not complete after 20 attempts, giving up"));
  Run(std::chrono::seconds(60));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 20u) << "retries after giving up";

  // The packet staged while retrying was dropped: only new traffic arrives once b is reachable.
  traffic.Drop(nullptr);
  Send(pair.a, "fresh");
  EXPECT_TRUE(Arrives(pair.b, "fresh"));
  EXPECT_FALSE(TunTestDouble::NextWritten(*pair.b.tun, std::chrono::milliseconds(50)));
}

TEST_F(TimersTest, HandshakeAnsweredBeforeTheInitiatorsSendReturnsIsNotRetried) {
  // The answer completes the handshake while the thread that sent the initiation is still in its
  // send: the retry it arms must not outlive that.
  pair.a.bind->SetSendPause(std::chrono::milliseconds(200));
  ASSERT_TRUE(Established());
  pair.a.bind->SetSendPause(std::chrono::milliseconds(0));
  Run(std::chrono::seconds(30));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 1u);
  EXPECT_FALSE(pair.a.HasLog("retrying"));
}

TEST_F(TimersTest, PassiveKeepaliveAfterTenSecondsOfOnlyReceiving) {
  ASSERT_TRUE(Established());
  Run(std::chrono::seconds(9));
  EXPECT_EQ(traffic.Count(kFromB, Kind::kKeepalive), 0u);
  Run(std::chrono::seconds(2));
  EXPECT_EQ(traffic.Count(kFromB, Kind::kKeepalive), 1u);
  // The keepalive counts as hearing back: a starts no new handshake, and nobody chatters on.
  Run(std::chrono::seconds(60));
  EXPECT_EQ(traffic.Count(kFromB, Kind::kKeepalive), 1u);
  EXPECT_EQ(traffic.Count(kFromA, Kind::kKeepalive), 0u);
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 1u);
}

TEST_F(TimersTest, NewHandshakeWhenPeerStopsAnswering) {
  ASSERT_TRUE(Established());
  Run(std::chrono::seconds(30));
  traffic.Drop([](bool from_a, Kind) { return !from_a; });  // a stops hearing b
  Send(pair.a, "anyone?");
  Run(std::chrono::seconds(14));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 1u);
  Run(std::chrono::seconds(2));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 2u);
  EXPECT_TRUE(pair.a.HasLog("Retrying handshake because we stopped hearing back after 15 seconds"));
}

TEST_F(TimersTest, InitiatorRekeysAfterTwoMinutesAndExpiredKeysForceAHandshake) {
  ASSERT_TRUE(Established());
  Run(std::chrono::seconds(119), std::chrono::seconds(7));
  Send(pair.a, "at 119 s");
  ASSERT_TRUE(Arrives(pair.b, "at 119 s"));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kInitiation), 1u);

  Run(std::chrono::seconds(2));
  // The responder keeps using the session; only the initiator rekeys on sending.
  Send(pair.b, "b at 121 s");
  ASSERT_TRUE(Arrives(pair.a, "b at 121 s"));
  EXPECT_EQ(traffic.Count(kFromB, Kind::kInitiation), 0u);
  auto first = pair.a.core().LookupPeer(pair.b.pub)->keypairs.Current();
  Send(pair.a, "a at 121 s");
  ASSERT_TRUE(Arrives(pair.b, "a at 121 s"));
  EXPECT_TRUE(Eventually([&] { return traffic.Count(kFromA, Kind::kInitiation) == 2u; }));
  // Let the new handshake finish before time runs on.
  ASSERT_TRUE(Eventually([&] { return pair.a.core().LookupPeer(pair.b.pub)->keypairs.Current() != first; }));

  // Three minutes after the newest session, its keys are refused for sending: b must shake hands.
  Run(std::chrono::seconds(181), std::chrono::seconds(10));
  size_t before = traffic.Count(kFromB, Kind::kInitiation) + traffic.Count(kFromA, Kind::kInitiation);
  Send(pair.b, "b after expiry");
  EXPECT_TRUE(Arrives(pair.a, "b after expiry"));
  EXPECT_EQ(traffic.Count(kFromB, Kind::kInitiation) + traffic.Count(kFromA, Kind::kInitiation), before + 1);
  EXPECT_GE(traffic.Count(kFromB, Kind::kInitiation), 1u);
}

TEST_F(TimersTest, PersistentKeepalive) {
  ASSERT_TRUE(pair.a.dev->UapiSet(pair.PeerConfig(pair.a, pair.b, "persistent_keepalive_interval=25\n")).ok());
  // Turning it on sends a keepalive at once (after a handshake).
  ASSERT_TRUE(Eventually([&] { return traffic.Count(kFromA, Kind::kKeepalive) == 1; }));
  Run(std::chrono::seconds(24));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kKeepalive), 1u);
  Run(std::chrono::seconds(2));
  EXPECT_EQ(traffic.Count(kFromA, Kind::kKeepalive), 2u);
  Run(std::chrono::seconds(75), std::chrono::seconds(5));  // to 101 s, before the session's rekey time
  EXPECT_EQ(traffic.Count(kFromA, Kind::kKeepalive), 5u);
}

TEST_F(TimersTest, KeysWipedAfterThreeRejectTimes) {
  ASSERT_TRUE(Established());
  auto peer = pair.a.core().LookupPeer(pair.b.pub);
  ASSERT_TRUE(peer->keypairs.Current());
  Run(std::chrono::seconds(530), std::chrono::seconds(10));
  EXPECT_TRUE(peer->keypairs.Current());
  // On a busy machine a handshake message can still be in flight when the clock jumps, and a
  // retried handshake then starts the 540 s anew a little later: allow up to one more minute.
  const char* kWiped = "Removing all keys, since we haven't received a new one in 540 seconds";
  for (int step = 0; step < 7 && !pair.a.HasLog(kWiped); ++step) {
    Run(std::chrono::seconds(10), std::chrono::seconds(10));
    Eventually([&] { return pair.a.HasLog(kWiped); }, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(pair.a.HasLog(kWiped));
  EXPECT_TRUE(Eventually([&] { return !peer->keypairs.Current() && pair.a.core().indices().Size() == 0u; }));
  // A new session starts on demand.
  Send(pair.a, "again");
  EXPECT_TRUE(Arrives(pair.b, "again"));
}

}  // namespace
}  // namespace device::testing
