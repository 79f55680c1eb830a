// The VLESS outbound against v2ray in a server namespace: tcp, tls and ws+tls, TCP and UDP.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vless/bed.h"
#include "vless/core/outbound.h"

namespace {

using vless::core::Destination;
using vless::core::VlessCommand;

class OutboundTest : public testing::Test {
 protected:
  // One bed and one set of servers serve the whole suite; when SkipReason is non-empty nothing is
  // built and every test skips in SetUp. SSL_CERT_FILE makes TLS verification use the bed's
  // certificate.
  static void SetUpTestSuite() {
    if (!vbed::SkipReason().empty()) return;
    bed = new vbed::Bed();
    if (bed->ok()) {
      servers = new vbed::Servers(bed->server_ns(), vbed::kHost);
      setenv("SSL_CERT_FILE", bed->cert().c_str(), 1);
    }
  }
  // Servers goes first so its threads have stopped before the bed's destructor tears the
  // namespaces down; deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete servers;
    delete bed;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    if (std::string why = vbed::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(bed->ok()) << bed->error();
  }

  // Ports follow the inbounds listed in bed.h: tcp 10001, tls 10002, ws+tls 10003; ws+tls keeps
  // the TLS settings set for every non-tcp kind. The resolved address is already given, so no
  // lookup is needed.
  static vless::core::ResolvedProxy Proxy(const std::string& kind) {
    vless::core::VlessProxy p;
    p.name = kind;
    p.server = vbed::kServer;
    p.uuid = *vless::core::ParseUUID(vbed::kUUID);
    p.udp = true;
    p.port = 10001;
    if (kind != "tcp") {
      p.tls = true;
      p.servername = vbed::kCertName;
      p.port = 10002;
    }
    if (kind == "ws+tls") {
      p.ws = true;
      p.ws_path = "/ray";
      p.port = 10003;
    }
    return {p, *base::IpAddr::Parse(vbed::kServer)};
  }

  // Dials through the proxy from the client namespace and runs fn with the stream (or the error).
  static void DialFromClient(const vless::core::ResolvedProxy& proxy, VlessCommand cmd, uint16_t port,
                             const std::function<void(base::Result<std::unique_ptr<vless::core::VlessStream>>&)>& fn) {
    // Both the dial and fn run on the namespace thread, so the stream is used and dropped there.
    std::string err = vbed::InNamespace(bed->client_ns(), [&] {
      auto s = vless::core::DialVless(proxy, cmd, Destination{*base::IpAddr::Parse(vbed::kHost), "", port}, {});
      fn(s);
    });
    ASSERT_EQ(err, "");
  }

  // Reads until a zero-length read; an error is appended in angle brackets so a test compares a
  // single string.
  static std::string ReadAll(vless::core::Stream& s) {
    std::string out;
    uint8_t buf[65536];
    for (;;) {
      auto r = s.Read(buf);
      if (!r) return out + "<error: " + r.error().message() + ">";
      if (*r == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *r);
    }
  }

  static vbed::Bed* bed;
  static vbed::Servers* servers;
};
vbed::Bed* OutboundTest::bed = nullptr;
vbed::Servers* OutboundTest::servers = nullptr;

TEST_F(OutboundTest, TcpTransferWithChecksumOverEachTransport) {
  for (const char* kind : {"tcp", "tls", "ws+tls"}) {
    // 3 << 20 bytes; the i / 4096 term shifts the pattern every 4096 bytes, so a misplaced block
    // changes the digest.
    std::vector<uint8_t> data(3 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    DialFromClient(Proxy(kind), VlessCommand::kTcp, servers->tcp_digest, [&](auto& s) {
      ASSERT_TRUE(s) << kind << ": " << s.error().message();
      // The big-endian length 0x300000 (0x30 in the third-lowest byte) equals 3 << 20, the data
      // size.
      uint8_t len[8] = {0, 0, 0, 0, 0, 0x30, 0, 0};
      ASSERT_FALSE((*s)->Write(len));
      // 100000-byte pieces, the last one holding the remainder.
      for (size_t off = 0; off < data.size(); off += 100000) {
        size_t n = std::min<size_t>(100000, data.size() - off);
        ASSERT_FALSE((*s)->Write({data.data() + off, n})) << kind;
      }
      EXPECT_EQ(ReadAll(**s), vbed::Sha256Hex(data)) << kind;
    });
  }
}

TEST_F(OutboundTest, UdpDatagramsOverEachTransport) {
  for (const char* kind : {"tcp", "tls", "ws+tls"}) {
    DialFromClient(Proxy(kind), VlessCommand::kUdp, servers->udp_echo, [&](auto& s) {
      ASSERT_TRUE(s) << kind << ": " << s.error().message();
      vless::core::DatagramReader reader;
      // A 1400-byte datagram between two short ones checks that frame boundaries survive larger
      // writes.
      std::vector<std::string> sent = {"one", std::string(1400, 'x'), "three"};
      for (const auto& d : sent)
        ASSERT_FALSE((*s)->Write(vless::core::FrameDatagram({reinterpret_cast<const uint8_t*>(d.data()), d.size()})));
      std::vector<std::string> got;
      uint8_t buf[4096];
      // A read may hold part of a frame or several; DatagramReader buffers them and Next yields
      // only whole datagrams.
      while (got.size() < sent.size()) {
        auto r = (*s)->Read(buf);
        ASSERT_TRUE(r && *r > 0) << kind;
        reader.Feed({buf, *r});
        while (auto d = reader.Next()) got.emplace_back(d->begin(), d->end());
      }
      EXPECT_EQ(got, sent) << kind;
      (*s)->Close();
    });
  }
}

TEST_F(OutboundTest, WrongUserIdAndWrongServerNameSayWhy) {
  auto wrong_id = Proxy("tcp");
  // Flipping every bit of the first byte gives a user id the server does not know.
  wrong_id.config.uuid[0] ^= 0xff;
  DialFromClient(wrong_id, VlessCommand::kTcp, servers->tcp_echo, [&](auto& s) {
    ASSERT_TRUE(s) << s.error().message();  // the server reads the header before it refuses
    ASSERT_FALSE((*s)->Write({reinterpret_cast<const uint8_t*>("hi"), 2}));
    EXPECT_EQ(ReadAll(**s), "<error: vless: the server closed the connection without answering (unknown user id?)>");
  });
  auto wrong_name = Proxy("tls");
  // The certificate is issued for vless.test, so another name fails during the dial, in the TLS
  // handshake.
  wrong_name.config.servername = "other.test";
  DialFromClient(wrong_name, VlessCommand::kTcp, servers->tcp_echo, [&](auto& s) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "proxy \"tls\": tls handshake with \"other.test\": certificate: hostname mismatch");
  });
}

}  // namespace
