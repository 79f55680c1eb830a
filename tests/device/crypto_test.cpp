// The protocol's primitives checked against OpenSSL's independent HMAC-BLAKE2s and
// ChaCha20-Poly1305, and the cookie MACs between the two ends.
#include "device/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "device/cookie.h"
#include "device/noise.h"

namespace device {
namespace {

// Seeded with a fixed value by each test, so every run draws the same bytes and a failing size
// reproduces; each byte keeps the low eight bits of one generator output.
std::vector<uint8_t> RandomVec(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Reference HMAC over BLAKE2s-256 from OpenSSL; the buffer is sized for any digest and then cut to
// the length OpenSSL reports, 32 bytes here.
std::vector<uint8_t> OpenSslHmac(Bytes key, Bytes data) {
  unsigned len = 0;
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

TEST(CryptoTest, HmacAndKdfMatchOpenSsl) {
  std::mt19937 rng(7);
  // Sizes sit on both sides of the 32-byte hash and the 64-byte BLAKE2s block, plus 148, the
  // initiation message size, and zero, the empty-input case.
  for (size_t n : {0, 1, 31, 32, 33, 64, 65, 148, 1000}) {
    auto key = RandomVec(rng, 32);
    auto data = RandomVec(rng, n);
    uint8_t ours[kHashSize];
    Hmac(ours, key, {data});
    EXPECT_EQ(std::vector<uint8_t>(ours, ours + kHashSize), OpenSslHmac(key, data)) << n;
  }
  // KDF3 as the protocol defines it: t0 = HMAC(C, in), t1 = HMAC(t0, 1), ti = HMAC(t0, t(i-1) || i).
  auto ck = RandomVec(rng, 32);
  auto in = RandomVec(rng, 32);
  uint8_t t1[32], t2[32], t3[32];
  // Kdf takes the chaining key and the input and fills three 32-byte outputs, rebuilt below one
  // HMAC at a time.
  Kdf(ck.data(), in, t1, t2, t3);
  auto t0 = OpenSslHmac(ck, in);
  uint8_t one = 1;
  auto e1 = OpenSslHmac(t0, Bytes(&one, 1));
  // The second output hashes the first output followed by the byte 2, so the chain only matches if
  // each step feeds the previous one.
  auto m2 = e1;
  m2.push_back(2);
  auto e2 = OpenSslHmac(t0, m2);
  auto m3 = e2;
  m3.push_back(3);
  auto e3 = OpenSslHmac(t0, m3);
  EXPECT_EQ(std::vector<uint8_t>(t1, t1 + 32), e1);
  EXPECT_EQ(std::vector<uint8_t>(t2, t2 + 32), e2);
  EXPECT_EQ(std::vector<uint8_t>(t3, t3 + 32), e3);
}

// Sizes on both sides of the switch from libsodium to OpenSSL (512 bytes), with keys alternating
// so that the per-thread key cache must notice each change; compared with a fresh OpenSSL context.
TEST(CryptoTest, AeadMatchesOpenSslAtEverySizeAndOpensInPlace) {
  std::mt19937 rng(9);
  auto key1 = RandomVec(rng, 32), key2 = RandomVec(rng, 32);
  // The nonce below is four zero bytes followed by this counter in little-endian order:
  // 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
  uint64_t counter = 0x0102030405060708ull;
  for (size_t size : {0, 1, 100, 511, 512, 513, 1440, 4000}) {
    // Going back to key1 after key2 catches a cache that keeps the key it first saw.
    for (const auto* key : {&key1, &key2, &key1}) {
      SCOPED_TRACE(testing::Message() << "size " << size);
      auto msg = RandomVec(rng, size);
      std::vector<uint8_t> ours(msg.size() + kAeadTagSize);
      std::copy(msg.begin(), msg.end(), ours.begin());
      // Output and plaintext share one buffer, and the empty second span means no associated data;
      // the tag lands right after the ciphertext.
      AeadSeal(ours.data(), key->data(), counter, Bytes(ours.data(), msg.size()), Bytes());  // in place

      uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      std::vector<uint8_t> theirs(msg.size() + kAeadTagSize);
      int len = 0;
      // With no associated data the OpenSSL result is ciphertext then a 16-byte tag, which is the
      // layout compared with ours.
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key->data(), nonce), 1);
      ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &len, msg.data(), static_cast<int>(msg.size())), 1);
      ASSERT_EQ(EVP_EncryptFinal_ex(ctx, theirs.data() + len, &len), 1);
      ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, theirs.data() + msg.size()), 1);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(ours, theirs);

      // Opens in place; a flipped bit, another counter or another key does not.
      std::vector<uint8_t> buf = ours;
      // The sealed buffer is both the input and the output, which checks opening in place.
      ASSERT_TRUE(AeadOpen(buf.data(), key->data(), counter, buf, Bytes()));
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(size)), msg);
      std::vector<uint8_t> plain(msg.size());
      const auto& other = key == &key2 ? key1 : key2;
      EXPECT_FALSE(AeadOpen(plain.data(), other.data(), counter, ours, Bytes()));
      EXPECT_FALSE(AeadOpen(plain.data(), key->data(), counter + 1, ours, Bytes()));
      ours[ours.size() / 2] ^= 1;
      EXPECT_FALSE(AeadOpen(plain.data(), key->data(), counter, ours, Bytes()));
      // Fifteen bytes cannot hold the 16-byte tag, so the open has to refuse before any
      // decryption.
      EXPECT_FALSE(AeadOpen(plain.data(), key->data(), counter, Bytes(ours.data(), 15), Bytes()));
    }
  }
}

// The variant with room around the data computes the same function: sealed against AeadSeal,
// opened back, refused when tampered with; the room in front is left zero, nothing outside the
// rooms is touched and the ciphertext is kept. Keys alternate from size to size.
TEST(CryptoTest, AeadInRoomMatchesAeadSeal) {
  std::mt19937 rng(11);
  auto key = RandomVec(rng, 32), other_key = RandomVec(rng, 32);
  uint64_t counter = 0x1122334455667788ull;
  const std::vector<uint8_t> zeros(kAeadRoom, 0);
  auto region = [](const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
  };
  // Sizes cross the 16-byte Poly1305 block and the 64-byte ChaCha20 block as well as the 512-byte
  // switch.
  for (size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 100, 511, 512, 1420, 1440, 4000}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    auto msg = RandomVec(rng, size);
    std::vector<uint8_t> want(size + kAeadTagSize);
    AeadSeal(want.data(), key.data(), counter, msg, Bytes());

    // Guard bytes outside the rooms.
    const size_t guard = 32, span = kAeadRoom + size + kAeadRoom;
    // Layout: guard, front room, data, back room, guard; the data pointer sits past the first
    // guard and the front room.
    std::vector<uint8_t> sealed(guard + span + guard, 0xee);
    uint8_t* data = sealed.data() + guard + kAeadRoom;
    std::copy(msg.begin(), msg.end(), data);
    // Seals in place with no associated data; the result must equal AeadSeal's ciphertext and tag
    // byte for byte.
    AeadSealInRoom(data, size, key.data(), counter);
    EXPECT_EQ(region(sealed, guard + kAeadRoom, size + kAeadTagSize), want);
    EXPECT_EQ(region(sealed, guard, kAeadRoom), zeros);
    EXPECT_EQ(region(sealed, 0, guard), std::vector<uint8_t>(guard, 0xee));
    EXPECT_EQ(region(sealed, guard + span, guard), std::vector<uint8_t>(guard, 0xee));

    std::vector<uint8_t> opened(guard + span + guard, 0xee);
    uint8_t* out = opened.data() + guard + kAeadRoom;
    // Opens into a separate buffer that has the same layout, so the checks below can see exactly
    // which bytes it wrote.
    ASSERT_TRUE(AeadOpenInRoom(out, data, size + kAeadTagSize, key.data(), counter));
    EXPECT_EQ(region(opened, guard + kAeadRoom, size), msg);
    EXPECT_EQ(region(opened, guard, kAeadRoom), zeros);
    EXPECT_EQ(region(opened, 0, guard), std::vector<uint8_t>(guard, 0xee));
    EXPECT_EQ(region(opened, guard + span, guard), std::vector<uint8_t>(guard, 0xee));
    // Opening must leave the sealed source unchanged.
    EXPECT_EQ(region(sealed, guard + kAeadRoom, size + kAeadTagSize), want);

    EXPECT_FALSE(AeadOpenInRoom(out, data, size + kAeadTagSize, key.data(), counter + 1));
    data[size / 2] ^= 1;
    EXPECT_FALSE(AeadOpenInRoom(out, data, size + kAeadTagSize, key.data(), counter));
    // After the refused opens, the front room and the plaintext area are zero again rather than
    // holding the earlier plaintext.
    EXPECT_EQ(region(opened, guard, kAeadRoom + size), std::vector<uint8_t>(kAeadRoom + size, 0));
    EXPECT_FALSE(AeadOpenInRoom(out, data, 15, key.data(), counter));
    std::swap(key, other_key);  // the per-thread key cache must notice the change
  }
}

TEST(CryptoTest, KeyTexts) {
  Key k;
  GeneratePrivateKey(k);
  EXPECT_EQ(*KeyFromHex(KeyToHex(k)), k);
  EXPECT_EQ(*KeyFromBase64(KeyToBase64(k)), k);
  std::string upper = KeyToHex(k);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(*KeyFromHex(upper), k);
  // Refused hex: empty, too short, a non-hex character, and one byte too long.
  for (const char* bad : {"", "00", "zz00000000000000000000000000000000000000000000000000000000000000",
                          "000000000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(KeyFromHex(bad).ok()) << bad;
  // Refused base64: empty, too short, one character short with no padding, and too much padding.
  for (const char* bad : {"", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==="})
    EXPECT_FALSE(KeyFromBase64(bad).ok()) << bad;
}

TEST(CryptoTest, Tai64nGrowsWithTimeButHidesFineResolution) {
  Wall t0 = std::chrono::system_clock::now();
  // b is 40 ms later and must sort after a; c is only 10 µs later and may compare equal, so fine
  // timing is not kept.
  auto a = Tai64n(t0), b = Tai64n(t0 + std::chrono::milliseconds(40)), c = Tai64n(t0 + std::chrono::microseconds(10));
  EXPECT_LT(a, b);
  EXPECT_LE(a, c);
  // The 2^62 offset in the big-endian seconds field sets the top byte to 0x40 for present-day
  // times.
  EXPECT_EQ(a[0], 0x40);  // 2^62 offset
}

TEST(CookieTest, MacsRepliesAndSecretRotation) {
  Key priv, pub;
  GeneratePrivateKey(priv);
  DerivePublicKey(pub, priv);
  CookieChecker checker;
  checker.Init(pub);
  CookieGenerator gen;
  gen.Init(pub);
  Mono now = std::chrono::steady_clock::now();
  auto from = *Endpoint::Parse("192.0.2.1:1000");

  // Only the type byte is set; AddMacs fills the MAC fields at the end of the message.
  uint8_t msg[kMessageInitiationSize] = {1};
  gen.AddMacs(msg, sizeof(msg), now);
  EXPECT_TRUE(checker.CheckMac1(msg, sizeof(msg)));
  EXPECT_FALSE(checker.CheckMac2(msg, sizeof(msg), from, now)) << "no cookie yet: mac2 is zero";
  // A byte inside the part covered by mac1 is flipped and then restored, so the later checks use
  // the original message.
  msg[10] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(msg, sizeof(msg)));
  msg[10] ^= 1;

  uint8_t reply[kMessageCookieReplySize];
  checker.CreateReply(reply, msg, sizeof(msg), 77, from, now);
  // The reply carries the given receiver index, little-endian, at offset 4.
  EXPECT_EQ(LoadLe32(reply + 4), 77u);
  uint8_t tampered[kMessageCookieReplySize];
  std::memcpy(tampered, reply, sizeof(reply));
  // A byte inside the encrypted cookie is changed, so its authentication fails and the cookie must
  // not be taken.
  tampered[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered, now));
  ASSERT_TRUE(gen.ConsumeReply(reply, now));
  EXPECT_FALSE(gen.ConsumeReply(reply, now)) << "one cookie per message sent";

  // With a cookie held, AddMacs now writes a nonzero mac2 that the checker accepts from the same
  // source.
  gen.AddMacs(msg, sizeof(msg), now + std::chrono::seconds(1));
  EXPECT_TRUE(checker.CheckMac1(msg, sizeof(msg)));
  EXPECT_TRUE(checker.CheckMac2(msg, sizeof(msg), from, now + std::chrono::seconds(1)));
  EXPECT_FALSE(checker.CheckMac2(msg, sizeof(msg), *Endpoint::Parse("192.0.2.1:1001"), now)) << "cookie is per source";
  // The responder's secret changes every two minutes, and old cookies stop working.
  EXPECT_FALSE(checker.CheckMac2(msg, sizeof(msg), from, now + std::chrono::seconds(121)));
  // A response message (92 bytes) uses the same construction at its own offsets.
  uint8_t resp[kMessageResponseSize] = {2};
  // The type byte is 2; mac1 is checked at the offsets that fit a 92-byte message.
  gen.AddMacs(resp, sizeof(resp), now);
  EXPECT_TRUE(checker.CheckMac1(resp, sizeof(resp)));
}

}  // namespace
}  // namespace device
