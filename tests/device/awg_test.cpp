// The AmneziaWG parameters and the outer obfuscation inside the device: the tag template language,
// header ranges, classification and padding strip by size, UAPI set/get and its errors, what two
// devices put on the wire, and the transmitted-byte counters of the send routine.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "device/awg/params.h"
#include "device/obfuscation/obfuscation.h"
#include "device/pair.h"
#include "device/stream_pair.h"

namespace device::testing {
namespace {

using awg::MsgType;

// Every parameter set, headers as disjoint ranges, a special packet with every tag.
const std::string kAwgConfig =
    "jc=4\njmin=40\njmax=70\ns1=17\ns2=23\ns3=9\ns4=13\n"
    "h1=100000-100999\nh2=200000-200999\nh3=300000-300999\nh4=400000-499999\n"
    "i1=<b 0xc0ffee><r 8><rc 5><rd 3><t>\nj1=<b 0x01>\n";
const std::string kPskHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

obfuscation::Key PskKey() {
  obfuscation::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Template language.

TEST(AwgTemplate, Language) {
  struct Case {
    std::string text;
    size_t size;        // bytes generated; 0 with `error` set for a refused template
    std::string error;  // part of the error message
  } cases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"<b 0x00ff>", 2, ""},
      {"<b 0XAbCd>", 2, ""},
      {"<r 16>", 16, ""},
      {"<rc 5>", 5, ""},
      {"<rd 7>", 7, ""},
      {"<t>", 4, ""},
      {" <b 0xc7> <r 2>\t<t> ", 7, ""},
      {"<r 1024>", 1024, ""},
      {"<r 1000><b 0x01020304>", 1004, ""},
      {"<r 1000><r 25>", 0, "exceed 1024 bytes"},
      {"<r 1025>", 0, "count from 1 to 1024"},
      {"<r 0>", 0, "count from 1 to 1024"},
      {"<r x>", 0, "count from 1 to 1024"},
      {"<r>", 0, "count from 1 to 1024"},
      {"<b ff>", 0, "0x and an even number"},
      {"<b 0xabc>", 0, "0x and an even number"},
      {"<b 0xzz>", 0, "0x and an even number"},
      {"<b 0x>", 0, "0x and an even number"},
      {"<t 4>", 0, "takes no argument"},
      {"<x 4>", 0, "unknown tag \"<x 4>\""},
      {"<B 0x01>", 0, "unknown tag"},
      {"<b 0x01", 0, "unterminated tag"},
      {"hello<t>", 0, "unexpected text \"hello\""},
      {"<t>tail", 0, "unexpected text \"tail\""},
  };
  for (const auto& c : cases) {
    auto t = awg::Template::Parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_NE(t.error().message().find(c.error), std::string::npos) << c.text << ": " << t.error().message();
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->size(), c.size) << c.text;
    EXPECT_EQ(t->empty(), c.size == 0) << c.text;
    std::vector<uint8_t> out;
    t->Generate(out, 0);
    EXPECT_EQ(out.size(), c.size) << c.text;
  }
}

TEST(AwgTemplate, GeneratedBytes) {
  auto t = awg::Template::Parse("<b 0xc0ffee><rc 200><rd 200><t><r 64>");
  ASSERT_TRUE(t.ok());
  std::vector<uint8_t> a, b;
  t->Generate(a, 0x01020304);
  t->Generate(b, 0x01020304);
  ASSERT_EQ(a.size(), 3u + 200 + 200 + 4 + 64);
  EXPECT_EQ(a[0], 0xc0);
  EXPECT_EQ(a[1], 0xff);
  EXPECT_EQ(a[2], 0xee);
  bool upper = false, lower = false;
  for (size_t i = 3; i < 203; ++i) {
    ASSERT_TRUE(std::isalpha(a[i])) << i;
    upper |= std::isupper(a[i]) != 0;
    lower |= std::islower(a[i]) != 0;
  }
  EXPECT_TRUE(upper && lower);
  std::set<uint8_t> digits;
  for (size_t i = 203; i < 403; ++i) {
    ASSERT_TRUE(std::isdigit(a[i])) << i;
    digits.insert(a[i]);
  }
  EXPECT_EQ(digits.size(), 10u);
  // The timestamp is big-endian.
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 403, a.begin() + 407), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Random parts are drawn anew for each packet.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 407, a.end()), std::vector<uint8_t>(b.begin() + 407, b.end()));
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 3, a.begin() + 203), std::vector<uint8_t>(b.begin() + 3, b.begin() + 203));
}

// Header ranges.

TEST(AwgHeader, RangeParsing) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t min, max;
  } cases[] = {
      {"5", true, 5, 5},
      {"0", true, 0, 0},
      {"4294967295", true, 4294967295u, 4294967295u},
      {"100-200", true, 100, 200},
      {"7-7", true, 7, 7},
      {"0-4294967295", true, 0, 4294967295u},
      {"4294967296", false, 0, 0},
      {"200-100", false, 0, 0},
      {"-5", false, 0, 0},
      {"5-", false, 0, 0},
      {"1-2-3", false, 0, 0},
      {"", false, 0, 0},
      {" 5", false, 0, 0},
      {"0x10", false, 0, 0},
      {"+5", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = awg::HeaderRange::Parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->min, c.min) << c.text;
    EXPECT_EQ(r->max, c.max) << c.text;
  }
  EXPECT_EQ(awg::HeaderRange::Parse("100-200")->ToString(), "100-200");
  EXPECT_EQ(awg::HeaderRange::Parse("7-7")->ToString(), "7");
}

TEST(AwgHeader, DrawsCoverTheRangeAndStayInside) {
  awg::Params p;
  p.h[3] = {4000000000u, 4000000003u};
  p.h[0] = {0, 4294967295u};
  std::set<uint32_t> seen;
  for (int i = 0; i < 400; ++i) {
    uint32_t v = p.DrawHeader(MsgType::kTransport);
    ASSERT_TRUE(p.h[3].Contains(v)) << v;
    seen.insert(v);
    (void)p.DrawHeader(MsgType::kInitiation);  // the full range does not overflow
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(p.DrawHeader(MsgType::kResponse), 2u);
}

// Classification and padding strip by size.

TEST(AwgClassify, TypeBySizeAndHeaderThenPaddingStripped) {
  awg::Params p;
  ASSERT_TRUE(awg::SetUapi(p, "s1", "17").ok());
  ASSERT_TRUE(awg::SetUapi(p, "s2", "23").ok());
  ASSERT_TRUE(awg::SetUapi(p, "s3", "9").ok());
  ASSERT_TRUE(awg::SetUapi(p, "s4", "13").ok());
  ASSERT_TRUE(awg::SetUapi(p, "h1", "100-199").ok());
  ASSERT_TRUE(awg::SetUapi(p, "h2", "200").ok());
  ASSERT_TRUE(awg::SetUapi(p, "h3", "300-399").ok());
  ASSERT_TRUE(awg::SetUapi(p, "h4", "400-499").ok());
  awg::Params plain;

  struct Case {
    const awg::Params* params;
    size_t size;
    size_t header_at;
    uint32_t header;
    std::optional<MsgType> type;  // expected; the padding is then the type's
  } cases[] = {
      {&p, 148 + 17, 17, 150, MsgType::kInitiation},
      {&p, 148 + 17, 17, 99, std::nullopt},       // header outside h1, and nothing at s4
      {&p, 148 + 16, 17, 150, std::nullopt},      // one byte short
      {&p, 148, 0, 150, std::nullopt},            // without its padding
      {&p, 92 + 23, 23, 200, MsgType::kResponse},
      {&p, 92 + 23, 23, 201, std::nullopt},
      {&p, 64 + 9, 9, 300, MsgType::kCookieReply},
      {&p, 64 + 9, 9, 399, MsgType::kCookieReply},
      {&p, 64 + 9, 9, 150, std::nullopt},         // an h1 value at the cookie reply's place
      {&p, 32 + 13, 13, 400, MsgType::kTransport}, // keepalive
      {&p, 1400, 13, 499, MsgType::kTransport},
      {&p, 31 + 13, 13, 400, std::nullopt},       // below the transport minimum
      {&p, 1400, 13, 500, std::nullopt},
      {&p, 1400, 0, 4, std::nullopt},             // plain WireGuard transport is not accepted
      {&p, 148 + 17, 13, 450, MsgType::kTransport}, // initiation size, but the transport header
      {&plain, 148, 0, 1, MsgType::kInitiation},
      {&plain, 149, 0, 1, std::nullopt},
      {&plain, 92, 0, 2, MsgType::kResponse},
      {&plain, 64, 0, 3, MsgType::kCookieReply},
      {&plain, 64, 0, 1, std::nullopt},
      {&plain, 32, 0, 4, MsgType::kTransport},
      {&plain, 148, 0, 4, MsgType::kTransport},
      {&plain, 100, 0, 5, std::nullopt},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    std::vector<uint8_t> d(c.size, 0xEE);  // padding bytes outside every range
    StoreLe32(d.data() + c.header_at, c.header);
    auto got = awg::Classify(*c.params, d.data(), d.size());
    ASSERT_EQ(got.has_value(), c.type.has_value()) << "case " << n;
    if (!got) continue;
    EXPECT_EQ(got->type, *c.type) << "case " << n;
    EXPECT_EQ(got->padding, c.params->Padding(*c.type)) << "case " << n;
  }
}

// UAPI.

class AwgUapiTest : public ::testing::Test {
 protected:
  AwgUapiTest() {
    Options o;
    o.workers = 1;
    dev = Device::Create(std::make_unique<TunTestDouble>(tun), std::make_unique<BindTestDouble>(net, "192.0.2.1"), o);
  }
  ~AwgUapiTest() override { dev->Close(); }

  NetworkTestDouble net;
  std::shared_ptr<TunTestDouble::Shared> tun = std::make_shared<TunTestDouble::Shared>();
  std::unique_ptr<Device> dev;
};

TEST_F(AwgUapiTest, GetReportsEverySetParameterInOrder) {
  Key priv;
  GeneratePrivateKey(priv);
  // Keys in a scrambled order; get puts them in its fixed order after the device lines.
  auto r = dev->UapiSet("itime=120\nj3=<rd 2>\ni2=<t>\nh4=40-49\nh3=30\nh2=20-29\nh1=10-19\ns4=4\ns3=3\ns2=2\ns1=1\n"
                       "jmax=70\njmin=40\njc=4\nobfs_psk=" + kPskHex + "\ni1= <b 0xff> <r 3> \nj1=<b 0x01>\n"
                       "fwmark=7\nlisten_port=51820\nprivate_key=" + KeyToHex(priv) + "\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(dev->UapiGet(), "private_key=" + KeyToHex(priv) + "\nlisten_port=51820\nfwmark=7\nobfs_psk=" + kPskHex +
                               "\njc=4\njmin=40\njmax=70\ns1=1\ns2=2\ns3=3\ns4=4\nh1=10-19\nh2=20-29\nh3=30\nh4=40-49\n"
                               "i1=<b 0xff> <r 3>\ni2=<t>\nj1=<b 0x01>\nj3=<rd 2>\nitime=120\n");
  // Back to defaults: the dump is plain again.
  r = dev->UapiSet("obfs_psk=" + std::string(64, '0') +
                  "\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\ni1=\ni2=\nj1=\nj3=\nitime=0\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(dev->UapiGet(), "private_key=" + KeyToHex(priv) + "\nlisten_port=51820\nfwmark=7\n");
  EXPECT_TRUE(static_cast<DeviceCore&>(*dev).awg()->Plain());
}

TEST_F(AwgUapiTest, RefusedValuesNameTheProblemAndChangeNothing) {
  ASSERT_TRUE(dev->UapiSet("jc=3\njmin=10\njmax=20\nh1=100-199\nh2=200-299\nh3=300-399\nh4=400-499\ns1=5\n").ok());
  const std::string before = dev->UapiGet();
  struct Case {
    std::string set;
    std::string message;
  } cases[] = {
      {"jc=129\n", "failed to parse jc: 129 is above the limit of 128"},
      {"jc=-1\n", "failed to parse jc: \"-1\" is not a number"},
      {"jmax=1281\n", "failed to parse jmax: 1281 is above the limit of 1280"},
      {"jmin=30\n", "jmin 30 is above jmax 20"},
      {"jmin=50\njmax=40\n", "jmin 50 is above jmax 40"},
      {"s1=1133\n", "failed to parse s1: 1133 is above the limit of 1132"},
      {"s4=1249\n", "failed to parse s4: 1249 is above the limit of 1248"},
      {"s1=0\ns2=56\n", "s1 and s2 give handshake messages of the same size (148 bytes)"},
      {"s2=0\ns3=28\n", "s2 and s3 give handshake messages of the same size (92 bytes)"},
      {"h2=150-250\n", "header ranges overlap: h1=100-199 and h2=150-250"},
      {"h4=1-4294967295\n", "header ranges overlap: h1=100-199 and h4=1-4294967295"},
      {"h3=199\n", "header ranges overlap: h1=100-199 and h3=199"},
      {"h1=300-200\n", "failed to parse h1: range \"300-200\": the minimum is above the maximum"},
      {"h1=x\n", "failed to parse h1"},
      {"i1=<q 1>\n", "failed to parse i1: unknown tag \"<q 1>\""},
      {"j2=<r 2000>\n", "failed to parse j2: tag \"<r 2000>\" needs a count from 1 to 1024"},
      {"itime=4294967296\n", "failed to parse itime"},
      // A valid value before a refused one in the same request is not applied either.
      {"jc=5\nh4=100\n", "header ranges overlap"},
  };
  for (const auto& c : cases) {
    auto r = dev->UapiSet(c.set);
    ASSERT_FALSE(r.ok()) << c.set;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.set << ": " << r.error().message();
    EXPECT_EQ(UapiErrno(r.error()), -EINVAL) << c.set;
    EXPECT_EQ(dev->UapiGet(), before) << c.set;
  }
  // The obfuscation layer's refusal keeps its message and carries the same errno payload.
  auto bad = dev->UapiSet("obfs_psk=" + kPskHex.substr(2) + "\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to parse obfs_psk");
  const auto* payload = base::errors::As<UapiError>(bad.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->code, EINVAL);
  EXPECT_EQ(UapiErrno(bad.error()), -22);
  EXPECT_EQ(dev->UapiGet(), before);
}

TEST_F(AwgUapiTest, SocketAnswersErrnoForParameterAndObfuscationRefusals) {
  StreamPair p = MakeStreamPair();
  std::thread server([&] {
    dev->UapiHandle(p.server);
    CloseEnd(p.server);
  });
  auto ask = [&](const std::string& req) {
    EXPECT_TRUE(SendAll(p.client, req));
    std::string got;
    char buf[4096];
    while (got.size() < 2 || got.substr(got.size() - 2) != "\n\n") {
      long n = ReadSome(p.client, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(ask("set=1\nobfs_psk=xyz\n\n"), "errno=-22\n\n");
  EXPECT_EQ(ask("set=1\nh1=5\nh2=5\n\n"), "errno=-22\n\n");
  EXPECT_EQ(ask("set=1\nobfs_psk=" + kPskHex + "\nh1=5\n\n"), "errno=0\n\n");
  EXPECT_EQ(ask("get=1\n\n"), "obfs_psk=" + kPskHex + "\nh1=5\nerrno=0\n\n");
  CloseEnd(p.client);  // the handler reads the end of the stream
  server.join();
}

// Two devices: what goes on the wire.

struct Captured {
  bool from_a;
  std::vector<uint8_t> wire;   // as sent
  std::vector<uint8_t> inner;  // without the outer obfuscation
};

class AwgPairTest : public ::testing::Test {
 protected:
  void Configure(const std::string& extra) {
    for (auto* n : {&pair.a, &pair.b}) {
      auto r = n->dev->UapiSet(kAwgConfig + extra);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
  void Capture(bool with_psk) {
    pair.net.SetTap([this, with_psk](NetworkTestDouble::Sent& s) {
      Captured c{s.from.port() == pair.a.port, s.data, s.data};
      if (with_psk) {
        auto n = obfuscation::Deobfuscate(PskKey(), c.inner);
        c.inner.resize(n ? *n : 0);
      }
      std::lock_guard lk(mu);
      captured.push_back(std::move(c));
      return true;
    });
  }
  std::vector<Captured> Sent() {
    std::lock_guard lk(mu);
    return captured;
  }
  void TearDown() override { pair.net.SetTap(nullptr); }

  DevicePair pair;
  std::mutex mu;
  std::vector<Captured> captured;
};

// Checks the datagrams of one side's first handshake: i1, j1, four junk datagrams, the padded
// initiation; b answers with a padded response; transport carries s4 padding and h4 headers.
void ExpectAmneziaWire(const std::vector<Captured>& all) {
  std::vector<const Captured*> a, b;
  for (const auto& c : all) (c.from_a ? a : b).push_back(&c);
  ASSERT_GE(a.size(), 7u);
  ASSERT_GE(b.size(), 1u);
  // i1: <b 0xc0ffee><r 8><rc 5><rd 3><t>
  const auto& i1 = a[0]->inner;
  ASSERT_EQ(i1.size(), 3u + 8 + 5 + 3 + 4);
  EXPECT_EQ(i1[0], 0xc0);
  EXPECT_EQ(i1[2], 0xee);
  for (size_t k = 11; k < 16; ++k) EXPECT_TRUE(std::isalpha(i1[k]));
  for (size_t k = 16; k < 19; ++k) EXPECT_TRUE(std::isdigit(i1[k]));
  uint32_t t = uint32_t(i1[19]) << 24 | uint32_t(i1[20]) << 16 | uint32_t(i1[21]) << 8 | i1[22];
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(std::time(nullptr)), 5.0);
  EXPECT_EQ(a[1]->inner, std::vector<uint8_t>{0x01});
  for (size_t k = 2; k < 6; ++k) {
    EXPECT_GE(a[k]->inner.size(), 40u);
    EXPECT_LE(a[k]->inner.size(), 70u);
  }
  const auto& init = a[6]->inner;
  ASSERT_EQ(init.size(), 17u + kMessageInitiationSize);
  uint32_t h1 = LoadLe32(init.data() + 17);
  EXPECT_TRUE(h1 >= 100000 && h1 <= 100999) << h1;
  const auto& resp = b[0]->inner;
  ASSERT_EQ(resp.size(), 23u + kMessageResponseSize);
  uint32_t h2 = LoadLe32(resp.data() + 23);
  EXPECT_TRUE(h2 >= 200000 && h2 <= 200999) << h2;
  std::set<uint32_t> h4s;
  for (size_t k = 7; k < a.size(); ++k) {
    ASSERT_GE(a[k]->inner.size(), 13u + kMessageTransportMinSize);
    uint32_t h4 = LoadLe32(a[k]->inner.data() + 13);
    EXPECT_TRUE(h4 >= 400000 && h4 <= 499999) << h4;
    h4s.insert(h4);
  }
  EXPECT_GT(h4s.size(), 1u) << "one header value for every transport message";
  for (const auto& c : all) {
    if (c.wire.size() < 4) continue;  // j1
    uint32_t type = LoadLe32(c.wire.data());
    EXPECT_FALSE(type >= 1 && type <= 4) << "a datagram starts with a WireGuard message type";
  }
}

TEST_F(AwgPairTest, AllParametersOnTheWire) {
  Configure("");
  Capture(false);
  ASSERT_TRUE(pair.PingAtoB("one"));
  ASSERT_TRUE(pair.PingBtoA("two"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pair.PingAtoB("more " + std::to_string(i)));
  ExpectAmneziaWire(Sent());
}

TEST_F(AwgPairTest, AllParametersWithObfuscation) {
  Configure("obfs_psk=" + kPskHex + "\n");
  Capture(true);
  ASSERT_TRUE(pair.PingAtoB("one"));
  ASSERT_TRUE(pair.PingBtoA("two"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pair.PingAtoB("more " + std::to_string(i)));
  auto sent = Sent();
  ExpectAmneziaWire(sent);
  for (const auto& c : sent) {
    ASSERT_FALSE(c.inner.empty()) << "a datagram did not unwrap";
    if (c.inner.size() + obfuscation::kHeaderSize < obfuscation::kMinTarget) {
      EXPECT_GE(c.wire.size(), obfuscation::kMinTarget);
      EXPECT_LE(c.wire.size(), obfuscation::kMaxTarget);
    }
  }
}

// A transport message that also has the padded size and a header value of an initiation (the
// bytes at s1 are the counter's high half, zero, inside h1) still arrives as transport.
TEST_F(AwgPairTest, TransportThatLooksLikeAnInitiationArrives) {
  for (auto* n : {&pair.a, &pair.b}) ASSERT_TRUE(n->dev->UapiSet("s1=12\nh1=0-1000\nh2=2000\nh3=3000\nh4=4000-4999\n").ok());
  ASSERT_TRUE(pair.PingAtoB("hello"));
  Capture(false);
  const std::string payload(108, 'x');  // 128-byte IP packet: a 160-byte transport message
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair.PingAtoB(payload)) << i;
  size_t lookalikes = 0;
  for (const auto& c : Sent())
    lookalikes += c.from_a && c.wire.size() == 12 + kMessageInitiationSize && LoadLe32(c.wire.data() + 12) <= 1000;
  EXPECT_EQ(lookalikes, 20u);
}

// Transport padding larger than the room in front of the packet.
TEST_F(AwgPairTest, LargeTransportPadding) {
  for (auto* n : {&pair.a, &pair.b}) ASSERT_TRUE(n->dev->UapiSet("s4=1248\n").ok());
  Capture(false);
  ASSERT_TRUE(pair.PingAtoB("hello"));
  ASSERT_TRUE(pair.PingBtoA(std::string(1300, 'x')));
  size_t transport = 0;
  for (const auto& c : Sent()) {
    if (c.wire.size() < 1248 + kMessageTransportMinSize) continue;
    ++transport;
    EXPECT_EQ(LoadLe32(c.wire.data() + 1248), kMessageTransportType);
  }
  EXPECT_GE(transport, 2u);  // a's data, b's data
}

// Under load the responder answers with a cookie reply that has s3 padding and an h3 header inside
// the obfuscation; the initiator takes it and its retry with mac2 gets through.
TEST(AwgCookie, CookieReplyUnderLoad) {
  auto clock = std::make_shared<ClockTestDouble>();
  DevicePair pair(clock);
  for (auto* n : {&pair.a, &pair.b}) ASSERT_TRUE(n->dev->UapiSet(kAwgConfig + "obfs_psk=" + kPskHex + "\n").ok());
  std::mutex mu;
  std::vector<std::vector<uint8_t>> from_b;
  pair.net.SetTap([&](NetworkTestDouble::Sent& s) {
    std::vector<uint8_t> inner = s.data;
    auto n = obfuscation::Deobfuscate(PskKey(), inner);
    inner.resize(n ? *n : 0);
    std::lock_guard lk(mu);
    if (s.from.port() == pair.b.port) from_b.push_back(inner);
    return true;
  });
  pair.b.core().ForceUnderLoad(true);
  TunTestDouble::Inject(*pair.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", "under load"));
  ASSERT_TRUE(Eventually([&] { return pair.a.HasLog("Received cookie response"); }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(from_b.size(), 1u);
    ASSERT_EQ(from_b[0].size(), 9u + kMessageCookieReplySize);
    uint32_t h3 = LoadLe32(from_b[0].data() + 9);
    EXPECT_TRUE(h3 >= 300000 && h3 <= 300999) << h3;
  }
  std::optional<std::vector<uint8_t>> got;
  // The retry comes with the rekey timeout; a busy machine may take a while to carry it through.
  for (int i = 0; i < 40 && !got; ++i) {
    if (i < 8) clock->Advance(std::chrono::seconds(1));
    got = TunTestDouble::NextWritten(*pair.b.tun, std::chrono::milliseconds(i < 8 ? 50 : 250));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Ipv4Packet("10.0.0.1", "10.0.0.2", "under load"));
  pair.net.SetTap(nullptr);
}

TEST(AwgItime, SpecialPacketsWaitForTheirInterval) {
  auto clock = std::make_shared<ClockTestDouble>();
  DevicePair pair(clock);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> from_a;
  pair.net.SetTap([&](NetworkTestDouble::Sent& s) {
    std::lock_guard lk(mu);
    if (s.from.port() == pair.a.port) from_a.push_back(s.data);
    return false;  // b hears nothing: a keeps initiating
  });
  ASSERT_TRUE(pair.a.dev->UapiSet("i1=<b 0xaabbcc>\nj1=<b 0x01>\nitime=60\n").ok());
  auto peer = pair.a.core().LookupPeer(pair.b.pub);
  ASSERT_TRUE(peer);
  auto initiate = [&] {
    peer->SendHandshakeInitiation(false);
    peer->TimersStop();  // no retries: the test decides when the next initiation goes
    std::lock_guard lk(mu);
    auto got = from_a;
    from_a.clear();
    return got;
  };
  using V = std::vector<uint8_t>;
  auto first = initiate();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (V{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(first[1], V{0x01});
  EXPECT_EQ(first[2].size(), kMessageInitiationSize);
  clock->Advance(std::chrono::seconds(6));  // past the handshake rate limit, within itime
  auto second = initiate();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], V{0x01});
  clock->Advance(std::chrono::seconds(55));
  auto third = initiate();
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], (V{0xaa, 0xbb, 0xcc}));
  pair.net.SetTap(nullptr);
}

// The send routine: tx_bytes grows by what the layers below the obfuscation were given, and only
// for sends that happened.
TEST_F(AwgPairTest, TransmittedBytesCountUnobfuscatedSizesOfSentBatches) {
  Configure("obfs_psk=" + kPskHex + "\n");
  Capture(true);
  ASSERT_TRUE(pair.PingAtoB("one"));
  for (int i = 0; i < 30; ++i) TunTestDouble::Inject(*pair.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", std::string(i * 40, 'p')));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(TunTestDouble::NextWritten(*pair.b.tun, std::chrono::milliseconds(3000))) << i;
  auto peer = pair.a.core().LookupPeer(pair.b.pub);
  ASSERT_TRUE(peer);
  uint64_t inner = 0, wire = 0;
  auto sums = [&] {
    inner = wire = 0;
    for (const auto& c : Sent()) {
      if (!c.from_a) continue;
      inner += c.inner.size();
      wire += c.wire.size();
    }
    return peer->tx_bytes.load() == inner;
  };
  EXPECT_TRUE(Eventually(sums)) << peer->tx_bytes.load() << " counted, " << inner << " sent before obfuscation";
  EXPECT_GT(wire, inner);

  // A failing random source fails the send: nothing leaves and nothing is counted.
  const uint64_t before = peer->tx_bytes.load();
  const size_t delivered = Sent().size();
  auto previous = obfuscation::detail::SetRandomSource([](uint8_t*, size_t) { return false; });
  TunTestDouble::Inject(*pair.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", "lost"));
  EXPECT_FALSE(TunTestDouble::NextWritten(*pair.b.tun, std::chrono::milliseconds(300)));
  obfuscation::detail::SetRandomSource(previous);
  EXPECT_EQ(peer->tx_bytes.load(), before);
  EXPECT_EQ(Sent().size(), delivered);
  EXPECT_TRUE(pair.a.HasLog("failed to obfuscate datagrams"));

  // A failing socket: nothing counted either.
  pair.a.bind->Close();
  TunTestDouble::Inject(*pair.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", "lost too"));
  EXPECT_FALSE(TunTestDouble::NextWritten(*pair.b.tun, std::chrono::milliseconds(300)));
  EXPECT_EQ(peer->tx_bytes.load(), before);
}

}  // namespace
}  // namespace device::testing
