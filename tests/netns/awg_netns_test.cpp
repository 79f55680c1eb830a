// awgd against awgd with every AmneziaWG parameter set, with and without the outer obfuscation:
// ping, 30 MB each way with checksums, and what a raw socket on the veth sees. Mismatched settings
// carry nothing; explicit defaults still interoperate with wireguard-go.
#include <gtest/gtest.h>

#include <sstream>

#include "device/awg/params.h"
#include "device/messages.h"
#include "device/obfuscation/obfuscation.h"
#include "netns/netns_util.h"

namespace netns {
namespace {

using device::awg::MsgType;

// 30,000,000 bytes are sent in each direction by TcpTransfer.
constexpr size_t kTransferBytes = 30 * 1000 * 1000;
// These are the UDP ports UdpCapture records on a's veth.
const std::vector<uint16_t> kPorts = {51001, 51002};

// Jc 4, Jmin 40, Jmax 70, S1-S4 non-zero, H1-H4 disjoint ranges, I1 with every tag.
const std::string kAwg =
    "jc=4\njmin=40\njmax=70\ns1=31\ns2=47\ns3=19\ns4=11\n"
    "h1=1020304050-1020305049\nh2=2030405060-2030406059\nh3=3040506070-3040507069\nh4=123456-234567\n"
    "i1=<b 0xc70000000108><r 8><rc 6><rd 4><t>\nitime=0\n";
const std::string kPsk = "4c5e9a1b7f0d2e3c6a8b9d0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";
// Differs from kPsk only in the last hex digit, for the mismatch case.
const std::string kOtherPsk = "4c5e9a1b7f0d2e3c6a8b9d0f1e2d3c4b5a69788796a5b4c3d2e1f00112233446";

// Turns the same UAPI lines sent to the devices into Params for Classify, skipping lines without
// '=' or with a key IsUapiKey rejects; a SetUapi failure marks the test failed without aborting.
device::awg::Params ParamsOf(const std::string& lines) {
  device::awg::Params p;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && device::awg::IsUapiKey(line.substr(0, eq))) {
      EXPECT_TRUE(device::awg::SetUapi(p, line.substr(0, eq), line.substr(eq + 1)).ok()) << line;
    }
  }
  return p;
}

device::obfuscation::Key KeyOf(const std::string& hex) {
  device::obfuscation::Key k{};
  // Two hex digits per byte for k.size() bytes, so the string must hold at least twice that many
  // characters.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

bool Ping(const Bed& bed, char from, const std::string& addr, int count = 3) {
  // True only when ping exits with code 0.
  return bed.InNs(from, "ping -c " + std::to_string(count) + " -i 0.2 -W 1 " + addr).code == 0;
}

// Seconds since the epoch of the peer's last handshake, from `wg show IFNAME latest-handshakes`.
long long LatestHandshake(const Bed& bed, char side) {
  // Reads the first peer's key and timestamp; t stays 0 when the output is empty or does not
  // parse.
  auto r = bed.InNs(side, "wg show " + bed.ifname(side) + " latest-handshakes");
  std::istringstream in(r.output);
  std::string key;
  long long t = 0;
  in >> key >> t;
  return t;
}

// A bed with awgd on both sides; `a_lines` and `b_lines` go to each device before any traffic.
testing::AssertionResult AwgdPair(Bed& bed, const std::string& a_lines, const std::string& b_lines) {
  // Returning an AssertionResult lets the caller ASSERT_TRUE on it and see the failure reason.
  if (!bed.up()) return testing::AssertionFailure() << "bed did not come up";
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  if (t.code != 0) return testing::AssertionFailure() << t.output;
  for (auto [side, lines] : {std::pair{'a', a_lines}, std::pair{'b', b_lines}}) {
    auto r = UapiSet(bed.ifname(side), lines);
    // UapiSet's reply must be exactly "errno=0" for each side, or the setup fails naming that
    // side.
    if (r != "errno=0") return testing::AssertionFailure() << "set on " << side << ": " << r;
  }
  return testing::AssertionSuccess();
}

class AwgNetns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(AwgNetns, AllParametersPingTransferAndTheVeth) {
  // true adds the obfs_psk line on both sides, on top of the AmneziaWG parameters.
  const bool obfs = GetParam();
  const std::string lines = kAwg + (obfs ? "obfs_psk=" + kPsk + "\n" : "");
  Bed bed("w");
  ASSERT_TRUE(AwgdPair(bed, lines, lines));

  // Capture starts before the first ping, so a's preamble and first handshake are recorded.
  UdpCapture capture(bed.ns('a'), bed.veth('a'), kPorts);
  EXPECT_TRUE(Ping(bed, 'a', "10.201.0.2")) << bed.DeviceLog('a');
  EXPECT_TRUE(Ping(bed, 'b', "10.201.0.1"));
  EXPECT_TRUE(Ping(bed, 'a', "fd21::2"));
  auto ab = TcpTransfer(bed.ns('a'), bed.ns('b'), "10.201.0.2", 5311, kTransferBytes);
  EXPECT_TRUE(ab.ok) << "a to b: " << ab.error;
  auto ba = TcpTransfer(bed.ns('b'), bed.ns('a'), "fd21::1", 5312, kTransferBytes);
  EXPECT_TRUE(ba.ok) << "b to a: " << ba.error;
  auto seen = capture.Stop();
  ASSERT_TRUE(capture.error().empty()) << capture.error();
  ASSERT_GT(seen.size(), 1000u);

  // Nothing on the veth starts like a WireGuard message.
  size_t standard = 0;
  for (const auto& d : seen) {
    if (d.payload.size() < 4) continue;
    // The first four bytes are read little-endian and compared with message types 1 to 4.
    uint32_t type = device::LoadLe32(d.payload.data());
    standard += type >= 1 && type <= 4;
  }
  EXPECT_EQ(standard, 0u) << "of " << seen.size() << " datagrams";

  // Unwrapped and classified: the handshake with its preamble as the parameters say.
  const auto params = ParamsOf(lines);
  const auto key = KeyOf(kPsk);
  size_t initiations = 0, responses = 0, transport = 0, unclassified_out = 0, handshake_outside = 0;
  std::vector<size_t> preamble;  // inner sizes of a's datagrams before its first initiation
  bool before_first = true;
  for (const auto& d : seen) {
    std::vector<uint8_t> inner = d.payload;
    if (obfs) {
      auto n = device::obfuscation::Deobfuscate(key, inner);
      // With obfs_psk set, every datagram must unwrap, and the payload is trimmed to the inner
      // length returned.
      ASSERT_TRUE(n) << "a datagram of " << d.payload.size() << " bytes does not unwrap";
      inner.resize(*n);
    }
    auto kind = device::awg::Classify(params, inner.data(), inner.size());
    // Unclassified outgoing datagrams count as preamble until a's first initiation goes out; any
    // after it counts as an error.
    if (!kind) {
      if (d.outgoing && before_first) preamble.push_back(inner.size());
      unclassified_out += d.outgoing && !before_first;
      continue;
    }
    if (kind->type == MsgType::kTransport) {
      ++transport;
      continue;
    }
    if (kind->type == MsgType::kInitiation) {
      ++initiations;
      // Only a's outgoing initiation closes the preamble window; initiations received from b do
      // not.
      if (d.outgoing) before_first = false;
    }
    responses += kind->type == MsgType::kResponse;
    // Every classified non-transport datagram must be 800 to 1500 bytes on the wire when wrapped.
    if (obfs && (d.payload.size() < 800 || d.payload.size() > 1500)) ++handshake_outside;
  }
  EXPECT_GE(initiations, 1u);
  EXPECT_GE(responses, 1u);
  EXPECT_GT(transport, 1000u);
  EXPECT_EQ(handshake_outside, 0u) << "handshake datagrams outside 800 to 1500 bytes";
  // i1 (6 + 8 + 6 + 4 + 4 bytes), then four junk datagrams of 40 to 70 bytes.
  ASSERT_EQ(preamble.size(), 5u);
  EXPECT_EQ(preamble[0], 28u);
  for (size_t k = 1; k < 5; ++k) {
    EXPECT_GE(preamble[k], 40u);
    EXPECT_LE(preamble[k], 70u);
  }
  EXPECT_EQ(unclassified_out, 0u);
  // With obfs_psk, every captured datagram, transport included, must be at least 800 bytes; only
  // the first offender is reported.
  if (obfs) {
    for (const auto& d : seen) {
      if (d.payload.size() < 800) {
        ADD_FAILURE() << "a datagram of " << d.payload.size() << " bytes";
        break;
      }
    }
  }
}

// The test cases are named WithObfsPsk or AmneziaOnly instead of by their bool value.
INSTANTIATE_TEST_SUITE_P(Layers, AwgNetns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithObfsPsk" : "AmneziaOnly"; });

class AwgNetnsMismatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(AwgNetnsMismatch, OneByteOfS4OrAnotherObfsPskCarriesNothing) {
  std::string s4_off = kAwg;
  // Only b gets s4=12; every other parameter is the same on both sides.
  s4_off.replace(s4_off.find("s4=11"), 5, "s4=12");
  struct Case {
    std::string what, a, b;
    bool handshakes;  // the handshake still completes (only transport differs)
  } cases[] = {
      {"a one-byte S4 mismatch", kAwg, s4_off, true},
      {"a different obfs_psk", kAwg + "obfs_psk=" + kPsk + "\n", kAwg + "obfs_psk=" + kOtherPsk + "\n", false},
  };
  for (const auto& c : cases) {
    Bed bed("m");
    ASSERT_TRUE(AwgdPair(bed, c.a, c.b)) << c.what;
    // Two pings of a second each: the test fails rather than waits when something gets through.
    EXPECT_FALSE(Ping(bed, 'a', "10.201.0.2", 2)) << "traffic passed with " << c.what;
    EXPECT_FALSE(Ping(bed, 'b', "10.201.0.1", 2)) << "traffic passed with " << c.what;
    // Only the S4 case expects a completed handshake, seen as a nonzero timestamp.
    if (c.handshakes)
      EXPECT_GT(LatestHandshake(bed, 'a'), 0) << c.what << ": the handshake should complete, only transport differs";
    else
      EXPECT_EQ(LatestHandshake(bed, 'a'), 0) << c.what << ": no handshake may complete";
  }
}

TEST_F(AwgNetnsMismatch, ExplicitDefaultsInteroperateWithWireguardGo) {
  if (!HaveWireguardGo()) GTEST_SKIP() << "wireguard-go is not installed (apt-get install --no-install-recommends wireguard-go)";
  Bed bed("d");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd wggo");
  ASSERT_EQ(t.code, 0) << t.output;
  // Only side a, the awgd device, is configured here; the tunnel script puts wireguard-go on side
  // b.
  ASSERT_EQ(UapiSet(bed.ifname('a'), "obfs_psk=" + std::string(64, '0') +
                                          "\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\ni1=\nj1=\nitime=0\n"),
            "errno=0");
  EXPECT_TRUE(Ping(bed, 'a', "10.201.0.2")) << bed.DeviceLog('a');
  EXPECT_TRUE(Ping(bed, 'b', "10.201.0.1"));
  // A smaller 4,000,000-byte transfer is enough to check interoperation.
  auto ab = TcpTransfer(bed.ns('a'), bed.ns('b'), "10.201.0.2", 5313, 4 * 1000 * 1000);
  EXPECT_TRUE(ab.ok) << ab.error;
}

}  // namespace
}  // namespace netns
