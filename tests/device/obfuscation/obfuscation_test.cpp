#include "device/obfuscation/obfuscation.h"

#include "device/obfuscation/keystream.h"

#include <blake2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

namespace device::obfuscation {
namespace {

Key MakeKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Reference decoding written straight from the wire format, with libb2's one-shot BLAKE2s.
struct Decoded {
  uint16_t padding;
  std::vector<uint8_t> payload;
};
Decoded ReferenceDecode(const Key& key, const std::vector<uint8_t>& wire) {
  uint8_t in[40];
  std::memcpy(in, key.data(), 32);
  std::memcpy(in + 32, wire.data(), 8);
  uint8_t k[32];
  blake2s(k, in, nullptr, 32, 40, 0);
  std::vector<uint8_t> plain(wire.begin() + 8, wire.end());
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= k[i % 32];
  Decoded d;
  d.padding = static_cast<uint16_t>(plain[0] | plain[1] << 8);
  d.payload.assign(plain.begin() + 2, plain.end() - d.padding);
  return d;
}

TEST(ObfuscationTest, WithoutKeyOrWithZeroKeyDatagramsPassUnchanged) {
  const auto datagram = Pattern(148);
  Settings fresh;
  Settings zeroed;
  zeroed.SetKey(MakeKey(3));
  zeroed.SetKey(Key{});
  for (Settings* s : {&fresh, &zeroed}) {
    EXPECT_FALSE(s->Enabled());
    std::vector<uint8_t> out;
    ASSERT_TRUE(ObfuscatePacket(*s, datagram, out).ok());
    EXPECT_EQ(out, datagram);

    std::vector<std::vector<uint8_t>> batch_out;
    auto r = ObfuscateBuffers(*s, std::vector<std::vector<uint8_t>>{datagram, datagram}, batch_out);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);  // send the batch as it is
    EXPECT_TRUE(batch_out.empty());

    auto received = datagram;
    EXPECT_EQ(DeobfuscatePacket(*s, received), datagram.size());
    EXPECT_EQ(received, datagram);

    std::string dump;
    s->AppendUapi(dump);
    EXPECT_EQ(dump, "");
  }
}

TEST(ObfuscationTest, WireFormatMatchesAnIndependentDecoding) {
  const Key key = MakeKey(9);
  for (size_t n : {0, 1, 148, 789, 790, 1420, 1452, 2000}) {
    const auto datagram = Pattern(n, static_cast<uint8_t>(n));
    std::vector<uint8_t> wire;
    ASSERT_TRUE(Obfuscate(key, datagram, wire).ok());
    ASSERT_EQ(wire.size(), kHeaderSize + n + ReferenceDecode(key, wire).padding) << n;
    EXPECT_EQ(ReferenceDecode(key, wire).payload, datagram) << n;
  }
}

TEST(ObfuscationTest, SizesGrowIntoTheirRanges) {
  Settings s;
  s.SetKey(MakeKey(1));
  struct Case {
    size_t n, lo, hi;
  } cases[] = {
      {148, 800, 1500},   // handshake initiation: padded to a random target
      {32, 800, 1500},    // keepalive
      {1452, 1462, 1512}, // above any target: 0 to 50 bytes of padding
      {1420, 1430, 1500}, // target above 1430 for some draws, 0-50 bytes otherwise
  };
  for (const auto& c : cases) {
    size_t seen_lo = SIZE_MAX, seen_hi = 0;
    std::vector<uint8_t> out;
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(ObfuscatePacket(s, Pattern(c.n), out).ok());
      seen_lo = std::min(seen_lo, out.size());
      seen_hi = std::max(seen_hi, out.size());
    }
    EXPECT_GE(seen_lo, c.lo) << c.n;
    EXPECT_LE(seen_hi, c.hi) << c.n;
    // The draws cover the range (3000 draws; missing either end by this much is vanishingly rare).
    EXPECT_LT(seen_lo, c.lo + (c.hi - c.lo) / 10) << c.n;
    EXPECT_GT(seen_hi, c.hi - (c.hi - c.lo) / 10) << c.n;
  }
}

TEST(ObfuscationTest, RoundTripGivesBackTheInputAndLeavesItAlone) {
  Settings s;
  s.SetKey(MakeKey(42));
  for (size_t n : {0, 1, 7, 31, 32, 33, 64, 148, 1420, 1452, 1490, 1491, 9000}) {
    const auto datagram = Pattern(n, 5);
    const auto copy = datagram;
    std::vector<uint8_t> wire;
    ASSERT_TRUE(ObfuscatePacket(s, datagram, wire).ok());
    EXPECT_EQ(datagram, copy);
    auto got = DeobfuscatePacket(s, wire);
    ASSERT_TRUE(got.has_value()) << n;
    ASSERT_EQ(*got, n);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), wire.begin())) << n;
  }
}

TEST(ObfuscationTest, AnotherKeyDoesNotGiveThePayloadBack) {
  const auto datagram = Pattern(148);
  int rejected = 0;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> wire;
    ASSERT_TRUE(Obfuscate(MakeKey(1), datagram, wire).ok());
    auto got = Deobfuscate(MakeKey(2), wire);
    if (!got) {
      ++rejected;
      continue;
    }
    EXPECT_FALSE(*got == datagram.size() && std::equal(datagram.begin(), datagram.end(), wire.begin()));
  }
  EXPECT_GT(rejected, 100);  // a random padding length mostly exceeds the rest
}

TEST(ObfuscationTest, ShortOrInconsistentDatagramsAreRejected) {
  const Key key = MakeKey(7);
  // Builds salt | P | body, encoded with the key, without any checks.
  auto craft = [&](uint16_t padding, size_t rest) {
    std::vector<uint8_t> wire(kHeaderSize + rest, 0x5a);
    for (size_t i = 0; i < 8; ++i) wire[i] = static_cast<uint8_t>(i * 31);
    wire[8] = static_cast<uint8_t>(padding);
    wire[9] = static_cast<uint8_t>(padding >> 8);
    const Keystream k = SalamanderKey({wire.data(), 8}, key);
    for (size_t i = 8; i < wire.size(); ++i) wire[i] ^= k[(i - 8) % 32];
    return wire;
  };
  auto ten = craft(0, 0);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_FALSE(Deobfuscate(key, ten));
  std::vector<uint8_t> empty;
  EXPECT_FALSE(Deobfuscate(key, empty));
  auto too_much_padding = craft(6, 5);
  EXPECT_FALSE(Deobfuscate(key, too_much_padding));
  auto huge_padding = craft(0xffff, 1000);
  EXPECT_FALSE(Deobfuscate(key, huge_padding));
  // Padding exactly as long as the rest: an empty payload.
  auto all_padding = craft(5, 5);
  EXPECT_EQ(Deobfuscate(key, all_padding), 0u);
  // One byte of payload after the header, no padding.
  auto one = craft(0, 1);
  EXPECT_EQ(Deobfuscate(key, one), 1u);
  EXPECT_EQ(one[0], 0x5a);
}

TEST(ObfuscationTest, TwoObfuscationsOfOneDatagramDiffer) {
  const Key key = MakeKey(11);
  const auto datagram = Pattern(1452);
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(Obfuscate(key, datagram, a).ok());
  ASSERT_TRUE(Obfuscate(key, datagram, b).ok());
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, b.begin()));  // salts
  EXPECT_NE(a, b);
}

TEST(ObfuscationTest, KeystreamTakesTheFirstEightSaltBytesZeroFilled) {
  const Key key = MakeKey(3);
  const uint8_t salt[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t short_salt[3] = {1, 2, 3};
  const uint8_t padded[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(SalamanderKey({salt, 12}, key), SalamanderKey({salt, 8}, key));
  EXPECT_EQ(SalamanderKey({short_salt, 3}, key), SalamanderKey({padded, 8}, key));
  EXPECT_NE(SalamanderKey({salt, 8}, key), SalamanderKey({padded, 8}, key));
}

// The keystreams computed side by side are libb2's BLAKE2s of key and salt, lane by lane, for
// every group size; lanes past the group are left alone.
TEST(ObfuscationTest, KeystreamsInLanesAreBlake2sOfKeyAndSalt) {
  uint8_t seed = 0;
  for (size_t count = 1; count <= kKeystreamLanes; ++count) {
    for (int round = 0; round < 50; ++round) {
      const Key key = MakeKey(++seed);
      uint8_t salts[kKeystreamLanes][8];
      const uint8_t* ptrs[kKeystreamLanes];
      for (size_t i = 0; i < kKeystreamLanes; ++i) {
        for (size_t j = 0; j < 8; ++j) salts[i][j] = static_cast<uint8_t>(seed * 31 + i * 7 + j * 101 + round);
        ptrs[i] = salts[i];
      }
      Keystream out[kKeystreamLanes];
      const Keystream untouched{0x5a};
      std::fill(std::begin(out), std::end(out), untouched);
      Keystreams(key, ptrs, count, out);
      for (size_t i = 0; i < kKeystreamLanes; ++i) {
        if (i >= count) {
          EXPECT_EQ(out[i], untouched) << count << " " << i;
          continue;
        }
        uint8_t in[40];
        std::memcpy(in, key.data(), 32);
        std::memcpy(in + 32, salts[i], 8);
        Keystream want;
        blake2s(want.data(), in, nullptr, 32, 40, 0);
        EXPECT_EQ(out[i], want) << count << " " << i;
      }
    }
  }
}

TEST(ObfuscationTest, UapiKeyIsSetReadAndRefused) {
  Settings s;
  std::vector<std::string> log;
  auto verbose = [&log](std::string_view line) { log.emplace_back(line); };
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(s.SetFromUapi(upper, verbose).ok());
  EXPECT_EQ(log, std::vector<std::string>{"UAPI: Updating obfs psk"});
  std::string dump;
  s.AppendUapi(dump);
  EXPECT_EQ(dump, "obfs_psk=" + hex + "\n");

  for (std::string bad : {hex.substr(0, 62), hex + "20", hex.substr(0, 63) + "g", std::string(""), hex.substr(0, 63)}) {
    auto r = s.SetFromUapi(bad, verbose);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "failed to parse obfs_psk");
  }
  EXPECT_EQ(log.size(), 1u);
  std::string after;
  s.AppendUapi(after);
  EXPECT_EQ(after, dump);  // the earlier key stays active

  ASSERT_TRUE(s.SetFromUapi(std::string(64, '0')).ok());
  EXPECT_FALSE(s.Enabled());
  std::string none;
  s.AppendUapi(none);
  EXPECT_EQ(none, "");
}

TEST(ObfuscationTest, BatchIsObfuscatedInOrder) {
  Settings s;
  s.SetKey(MakeKey(5));
  std::vector<std::vector<uint8_t>> batch = {Pattern(148, 1), Pattern(92, 2), Pattern(1452, 3), Pattern(32, 4)};
  std::vector<std::vector<uint8_t>> out;
  auto r = ObfuscateBuffers(s, batch, out);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(*r);
  ASSERT_EQ(out.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    auto n = DeobfuscatePacket(s, out[i]);
    ASSERT_TRUE(n.has_value());
    out[i].resize(*n);
    EXPECT_EQ(out[i], batch[i]) << i;
  }
  // Batches of other sizes into the same output reuse its buffers: no allocation per batch.
  std::vector<const uint8_t*> buffers;
  for (auto& o : out) buffers.push_back(o.data());
  std::vector<std::span<const uint8_t>> spans = {batch[3]};
  ASSERT_TRUE(ObfuscateBuffers(s, spans, out).ok());
  auto n = DeobfuscatePacket(s, out[0]);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<uint8_t>(out[0].begin(), out[0].begin() + *n), batch[3]);
  ASSERT_EQ(out.size(), batch.size());
  for (size_t i = 1; i < batch.size(); ++i) EXPECT_EQ(out[i].data(), buffers[i]) << i;
}

// The probability of each obfuscated size of an n-byte datagram, from the draws' definition: a
// uniform 16-bit value modulo 701 for the target, and modulo 51 for the extra padding.
std::map<size_t, double> SizeDistribution(size_t n) {
  double extra[kMaxExtraPadding + 1] = {};
  for (uint32_t v = 0; v < 65536; ++v) extra[v % (kMaxExtraPadding + 1)] += 1.0 / 65536;
  std::map<size_t, double> p;
  for (uint32_t v = 0; v < 65536; ++v) {
    const size_t target = kMinTarget + v % (kMaxTarget - kMinTarget + 1);
    if (kHeaderSize + n < target) {
      p[target] += 1.0 / 65536;
    } else {
      for (size_t e = 0; e <= kMaxExtraPadding; ++e) p[kHeaderSize + n + e] += extra[e] / 65536;
    }
  }
  return p;
}

// Obfuscates `batches` batches of `batch` datagrams of n bytes each and answers the sizes, batch
// after batch.
std::vector<size_t> BatchSizes(const Settings& s, size_t n, size_t batches, size_t batch) {
  const std::vector<std::vector<uint8_t>> in(batch, Pattern(n));
  std::vector<std::vector<uint8_t>> out;
  std::vector<size_t> sizes;
  for (size_t b = 0; b < batches; ++b) {
    auto r = ObfuscateBuffers(s, in, out);
    EXPECT_TRUE(r.ok() && *r);
    for (const auto& d : out) sizes.push_back(d.size());
  }
  return sizes;
}

// Each datagram's size follows the drawn distribution whether sizes are drawn per datagram or
// shared by runs in a batch. Pearson's chi-square over 160,000 datagrams per case against the exact
// distribution; with runs, every run counts `run` times, so the statistic is divided by the run
// length (the variance of counts of runs that are all full). The bound is the mean of the
// chi-square distribution plus 6 standard deviations (a false alarm about once in 10^8 runs).
TEST(ObfuscationTest, SizesFollowTheDrawnDistributionAlsoInRuns) {
  Settings s;
  s.SetKey(MakeKey(8));
  constexpr size_t kDatagrams = 160000;
  struct Case {
    size_t n;
    bool runs;  // through ObfuscateBuffers in batches of full runs, else one by one
  } cases[] = {
      {32, false},   {32, true},     // keepalive: a target of 800 to 1500
      {148, true},                   // handshake initiation
      {1000, false}, {1000, true},   // below some targets, above others
      {1392, true},                  // full-size transport message at tunnel MTU 1349 with S4 11
      {1489, true},                  // only the largest target lies above it
      {1452, false}, {1452, true},   // above every target: 0 to 50 bytes
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    if (c.runs) {
      sizes = BatchSizes(s, c.n, kDatagrams / (4 * kMaxRun), 4 * kMaxRun);
    } else {
      std::vector<uint8_t> out;
      for (size_t i = 0; i < kDatagrams; ++i) {
        ASSERT_TRUE(ObfuscatePacket(s, Pattern(c.n), out).ok());
        sizes.push_back(out.size());
      }
    }
    std::map<size_t, size_t> seen;
    for (size_t z : sizes) ++seen[z];
    const auto expected = SizeDistribution(c.n);
    double chi2 = 0;
    for (const auto& [size, count] : seen) EXPECT_TRUE(expected.count(size)) << c.n << ": size " << size;
    for (const auto& [size, p] : expected) {
      const double e = p * kDatagrams;
      const double d = static_cast<double>(seen.count(size) ? seen[size] : 0) - e;
      chi2 += d * d / e;
    }
    if (c.runs) chi2 /= kMaxRun;
    const double df = static_cast<double>(expected.size() - 1);
    EXPECT_LT(chi2, df + 6 * std::sqrt(2 * df)) << c.n << (c.runs ? " in runs" : " one by one");
  }
}

// Datagrams of one size in a batch share a drawn size for runs of kMaxRun (one segmented send
// each); the next run draws anew, and so does a change of size.
TEST(ObfuscationTest, RunsOfOneSizeShareADrawnSize) {
  Settings s;
  s.SetKey(MakeKey(6));
  constexpr size_t kBatch = 4 * kMaxRun;
  const auto sizes = BatchSizes(s, 1452, 500, kBatch);
  size_t boundaries = 0, redrawn = 0;
  for (size_t i = 1; i < sizes.size(); ++i) {
    if (i % kMaxRun) {
      ASSERT_EQ(sizes[i], sizes[i - 1]) << i;
    } else {
      ++boundaries;
      if (sizes[i] != sizes[i - 1]) ++redrawn;
    }
  }
  // Two draws of 0 to 50 bytes agree about once in 51.
  EXPECT_GT(redrawn, boundaries * 9 / 10);

  // A change of size starts a new run: the keepalives between full-size messages get their own
  // draws (800 to 1500 bytes), and the full-size ones after them a new one.
  size_t differ = 0;
  std::vector<std::vector<uint8_t>> out;
  for (int round = 0; round < 200; ++round) {
    const std::vector<std::vector<uint8_t>> batch = {Pattern(1452), Pattern(32), Pattern(1452)};
    ASSERT_TRUE(ObfuscateBuffers(s, batch, out).ok());
    EXPECT_GE(out[1].size(), kMinTarget);
    if (out[0].size() != out[2].size()) ++differ;
  }
  EXPECT_GT(differ, 150u);
}

// A received batch is unwrapped like datagram by datagram, across groups of keystream lanes, with
// what does not unwrap (too short, padding too long, another key's) left empty.
TEST(ObfuscationTest, BatchIsUnwrappedInPlaceLikeOneByOne) {
  const Key key = MakeKey(21);
  Settings s;
  s.SetKey(key);
  std::vector<std::vector<uint8_t>> wire;
  for (size_t i = 0; i < 21; ++i) {
    std::vector<uint8_t> w;
    ASSERT_TRUE(Obfuscate(i % 5 == 4 ? MakeKey(22) : key, Pattern(i * 70, static_cast<uint8_t>(i)), w).ok());
    if (i % 7 == 3) w.resize(i % 2 ? kHeaderSize : 4);
    wire.push_back(w);
  }
  auto one_by_one = wire;
  auto batch = wire;
  std::vector<std::span<uint8_t>> spans(batch.begin(), batch.end());
  DeobfuscateBuffers(s, spans);
  size_t unwrapped = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    const auto want = Deobfuscate(key, one_by_one[i]);
    if (!want) {
      EXPECT_TRUE(spans[i].empty()) << i;
      continue;
    }
    ++unwrapped;
    ASSERT_EQ(spans[i].data(), batch[i].data()) << i;
    ASSERT_EQ(spans[i].size(), *want) << i;
    EXPECT_TRUE(std::equal(spans[i].begin(), spans[i].end(), one_by_one[i].begin())) << i;
  }
  EXPECT_GE(unwrapped, 12u);

  Settings off;
  auto untouched = wire;
  std::vector<std::span<uint8_t>> plain(untouched.begin(), untouched.end());
  DeobfuscateBuffers(off, plain);
  for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(plain[i].size(), wire[i].size());
  EXPECT_EQ(untouched, wire);
}

// Stands in for a random source that fails, which the system's does not do on demand.
std::atomic<int> g_calls_before_failure{0};
bool FailingRandomTestDouble(uint8_t* p, size_t n) {
  if (g_calls_before_failure.fetch_sub(1) <= 0) return false;
  return detail::SystemRandom(p, n);
}

TEST(ObfuscationTest, RandomFailureFailsTheWholeBatch) {
  Settings s;
  s.SetKey(MakeKey(5));
  // Handshake-sized datagrams: one size draw for the run and always some padding to fill.
  const std::vector<std::vector<uint8_t>> batch(3, Pattern(148));
  auto previous = detail::SetRandomSource(&FailingRandomTestDouble);
  // Enough for the size draw, the group's salts and two datagrams' padding, not for the third's.
  g_calls_before_failure = 4;
  std::vector<std::vector<uint8_t>> out;
  auto r = ObfuscateBuffers(s, batch, out);
  g_calls_before_failure = 0;
  EXPECT_EQ(SalamanderRandomBelow(701), 0);
  detail::SetRandomSource(previous);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("random"), std::string::npos) << r.error().message();
}

TEST(ObfuscationTest, KeyChangesTakeEffectBetweenDatagrams) {
  Settings s;
  const Key key = MakeKey(77);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) s.SetKey(i % 2 ? key : Key{});
  });
  const auto datagram = Pattern(300);
  std::vector<uint8_t> wire;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(ObfuscatePacket(s, datagram, wire).ok());
    if (wire == datagram) continue;  // sent while disabled
    auto n = Deobfuscate(key, wire);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, datagram.size());
    ASSERT_TRUE(std::equal(datagram.begin(), datagram.end(), wire.begin()));
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace device::obfuscation
