// The Noise handshake as a unit: both sides in one thread, each with its identity, handshake
// state and index table, and no device.
#include "device/noise.h"

#include <gtest/gtest.h>

#include <cstring>

namespace device {
namespace {

using namespace std::chrono_literals;

struct Side {
  StaticIdentity id;
  Handshake hs;
  IndexTable indices;
  Side() {
    GeneratePrivateKey(id.private_key);
    DerivePublicKey(id.public_key, id.private_key);
    id.has_private_key = true;
  }
  void Knows(const Side& other) {
    std::lock_guard lk(hs.mu);
    hs.remote_static = other.id.public_key;
    hs.Precompute(id);
  }
};

class NoiseTest : public ::testing::Test {
 protected:
  NoiseTest() {
    a.Knows(b);
    b.Knows(a);
  }
  // A's initiation, consumed by B; true when B took it.
  bool Initiate(Wall wall, Mono mono, uint8_t msg[kMessageInitiationSize]) {
    EXPECT_TRUE(noise::CreateInitiation(a.id, a.hs, a.indices, nullptr, wall, msg).ok());
    auto opened = noise::OpenInitiation(b.id, msg);
    if (!opened) return false;
    EXPECT_EQ(opened->remote_static, a.id.public_key);
    return noise::ConsumeInitiation(*opened, b.hs, msg, mono);
  }
  Side a, b;
  const Wall wall0 = Wall(std::chrono::seconds(1700000000));
  const Mono mono0 = Mono(std::chrono::seconds(1000));
};

TEST_F(NoiseTest, BothSidesDeriveTheSameKeysAndIndices) {
  uint8_t init[kMessageInitiationSize], resp[kMessageResponseSize];
  ASSERT_TRUE(Initiate(wall0, mono0, init));
  EXPECT_EQ(b.hs.state, HandshakeState::kInitiationConsumed);
  ASSERT_TRUE(noise::CreateResponse(b.hs, b.indices, nullptr, resp).ok());
  ASSERT_TRUE(noise::ConsumeResponse(a.id, a.hs, resp));

  auto ka = noise::DeriveKeypair(a.hs, a.indices, mono0);
  auto kb = noise::DeriveKeypair(b.hs, b.indices, mono0);
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(ka->is_initiator);
  EXPECT_FALSE(kb->is_initiator);
  EXPECT_EQ(ka->send_key, kb->recv_key);
  EXPECT_EQ(ka->recv_key, kb->send_key);
  EXPECT_NE(ka->send_key, ka->recv_key);
  EXPECT_EQ(ka->remote_index, kb->local_index);
  EXPECT_EQ(kb->remote_index, ka->local_index);
  // Each index now names its keypair; the handshakes are cleared and cannot derive again.
  EXPECT_EQ(a.indices.Lookup(ka->local_index)->keypair, ka);
  EXPECT_EQ(b.indices.Lookup(kb->local_index)->keypair, kb);
  EXPECT_EQ(a.indices.Size(), 1u);
  EXPECT_EQ(a.hs.state, HandshakeState::kZeroed);
  EXPECT_EQ(noise::DeriveKeypair(a.hs, a.indices, mono0), nullptr);
}

TEST_F(NoiseTest, ReplaysFloodsAndStrangersAreRefused) {
  uint8_t init[kMessageInitiationSize];
  ASSERT_TRUE(Initiate(wall0, mono0, init));
  // The same message again: its timestamp is not newer.
  auto opened = noise::OpenInitiation(b.id, init);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(noise::ConsumeInitiation(*opened, b.hs, init, mono0 + 1s));
  // A newer initiation too soon after the last one is refused, later it is taken.
  EXPECT_FALSE(Initiate(wall0 + 1s, mono0 + 10ms, init));
  EXPECT_TRUE(Initiate(wall0 + 2s, mono0 + 1s, init));
  // Someone else cannot open it, and a changed byte breaks it.
  Side c;
  EXPECT_FALSE(noise::OpenInitiation(c.id, init));
  init[InitiationLayout::kStatic] ^= 1;
  EXPECT_FALSE(noise::OpenInitiation(b.id, init));
  // The initiator's index moved to its newest initiation.
  EXPECT_EQ(a.indices.Size(), 1u);
}

TEST_F(NoiseTest, ResponsesMustMatchTheInitiationAndPresharedKey) {
  uint8_t init[kMessageInitiationSize], resp[kMessageResponseSize];
  // No response before an initiation was consumed.
  EXPECT_FALSE(noise::CreateResponse(b.hs, b.indices, nullptr, resp).ok());
  ASSERT_TRUE(Initiate(wall0, mono0, init));
  b.hs.preshared_key[0] = 1;  // the two sides disagree
  ASSERT_TRUE(noise::CreateResponse(b.hs, b.indices, nullptr, resp).ok());
  EXPECT_FALSE(noise::ConsumeResponse(a.id, a.hs, resp));
  EXPECT_EQ(a.hs.state, HandshakeState::kInitiationCreated);  // still waiting for a good one

  b.hs.preshared_key[0] = 0;
  ASSERT_TRUE(Initiate(wall0 + 1s, mono0 + 1s, init));
  ASSERT_TRUE(noise::CreateResponse(b.hs, b.indices, nullptr, resp).ok());
  uint8_t wrong_receiver[kMessageResponseSize];
  std::memcpy(wrong_receiver, resp, sizeof(resp));
  StoreLe32(wrong_receiver + ResponseLayout::kReceiver, LoadLe32(resp + ResponseLayout::kReceiver) + 1);
  EXPECT_FALSE(noise::ConsumeResponse(a.id, a.hs, wrong_receiver));
  EXPECT_TRUE(noise::ConsumeResponse(a.id, a.hs, resp));
  EXPECT_FALSE(noise::ConsumeResponse(a.id, a.hs, resp));  // once only
}

TEST_F(NoiseTest, NoKeyNoHandshake) {
  uint8_t init[kMessageInitiationSize];
  StaticIdentity none;
  EXPECT_FALSE(noise::CreateInitiation(none, a.hs, a.indices, nullptr, wall0, init).ok());
  Handshake unusable;  // no precomputed secret (unknown or unusable remote key)
  EXPECT_FALSE(noise::CreateInitiation(a.id, unusable, a.indices, nullptr, wall0, init).ok());
  EXPECT_EQ(a.indices.Size(), 0u);
}

}  // namespace
}  // namespace device
