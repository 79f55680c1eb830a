// The UAPI text protocol of one device: set and get, every standard key, errors, and the socket
// conversation the wg tool has with it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "device/pair.h"
#include "device/stream_pair.h"

namespace device::testing {
namespace {

std::string Hex(const Key& k) { return KeyToHex(k); }

// The lines of one peer in a get reply.
std::string Section(const std::string& got, const Key& pub) {
  auto start = got.find("public_key=" + KeyToHex(pub));
  if (start == std::string::npos) return "";
  auto end = got.find("public_key=", start + 1);
  return got.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Key NewKey() {
  Key k;
  GeneratePrivateKey(k);
  return k;
}

Key Pub(const Key& priv) {
  Key p;
  DerivePublicKey(p, priv);
  return p;
}

class UapiTest : public ::testing::Test {
 protected:
  UapiTest() {
    auto bind = std::make_unique<BindTestDouble>(net, "192.0.2.1");
    Options o;
    o.workers = 1;
    o.logger.verbose = [this](const std::string& l) {
      std::lock_guard lk(mu);
      log.push_back(l);
    };
    o.logger.error = o.logger.verbose;
    dev = Device::Create(std::make_unique<TunTestDouble>(tun), std::move(bind), o);
  }
  ~UapiTest() override { dev->Close(); }

  int Errno(const base::Result<void>& r) {
    if (r.ok()) return 0;
    auto* e = base::errors::As<UapiError>(r.error());
    return e ? e->code : -1;
  }
  size_t CountLog(const std::string& needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : log) n += l.find(needle) != std::string::npos;
    return n;
  }

  NetworkTestDouble net;
  std::shared_ptr<TunTestDouble::Shared> tun = std::make_shared<TunTestDouble::Shared>();
  std::unique_ptr<Device> dev;
  std::mutex mu;
  std::vector<std::string> log;
};

TEST_F(UapiTest, SetThenGetRoundTrip) {
  Key priv = NewKey(), p1 = Pub(NewKey()), p2 = Pub(NewKey()), psk = NewKey();
  // Peers come back in key order.
  if (p2 < p1) std::swap(p1, p2);
  auto r = dev->UapiSet("private_key=" + Hex(priv) +
                       "\nlisten_port=51820\nfwmark=42\n"
                       "public_key=" + Hex(p1) + "\npreshared_key=" + Hex(psk) +
                       "\nendpoint=[2001:db8::5]:1234\npersistent_keepalive_interval=25\nprotocol_version=1\n"
                       "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::7/128\nallowed_ip=10.9.9.9\n"
                       "public_key=" + Hex(p2) + "\nendpoint=192.0.2.7:9\nallowed_ip=0.0.0.0/0\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string zero(64, '0');
  EXPECT_EQ(dev->UapiGet(),
            "private_key=" + Hex(priv) + "\nlisten_port=51820\nfwmark=42\n"
            "public_key=" + Hex(p1) + "\npreshared_key=" + Hex(psk) +
            "\nprotocol_version=1\nendpoint=[2001:db8::5]:1234\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
            "allowed_ip=10.0.0.0/24\nallowed_ip=10.9.9.9/32\nallowed_ip=fd00::7/128\n"
            "public_key=" + Hex(p2) + "\npreshared_key=" + zero +
            "\nprotocol_version=1\nendpoint=192.0.2.7:9\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(CountLog("UAPI: Adding allowedip"), 4u);

  // An all-zero private key removes it; fwmark 0 removes the mark.
  ASSERT_TRUE(dev->UapiSet("private_key=" + zero + "\nfwmark=0\n").ok());
  auto got = dev->UapiGet();
  EXPECT_EQ(got.find("private_key="), std::string::npos);
  EXPECT_EQ(got.find("fwmark="), std::string::npos);
}

// Private keys are stored and reported clamped, as X25519 uses them: forms that differ only in the
// bits clamping sets read back as the one key.
TEST_F(UapiTest, PrivateKeysAreClamped) {
  const Key key = NewKey();
  struct Case {
    const char* name;
    std::function<void(Key&)> unclamp;
  } cases[] = {
      {"low bits set", [](Key& k) { k[0] |= 7; }},
      {"top bit set", [](Key& k) { k[31] |= 0x80; }},
      {"second bit clear", [](Key& k) { k[31] &= 0xbf; }},
      {"all of them", [](Key& k) { k[0] |= 5, k[31] = (k[31] | 0x80) & 0xbf; }},
      {"already clamped", [](Key&) {}},
  };
  for (const auto& c : cases) {
    Key given = key;
    c.unclamp(given);
    ASSERT_TRUE(dev->UapiSet("private_key=" + Hex(given) + "\n").ok()) << c.name;
    EXPECT_NE(dev->UapiGet().find("private_key=" + Hex(key) + "\n"), std::string::npos) << c.name;
    // A peer with the clamped key's public key is ourselves, and is ignored.
    ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(Pub(key)) + "\nallowed_ip=10.7.0.0/16\n").ok());
    EXPECT_EQ(dev->UapiGet().find("public_key="), std::string::npos) << c.name;
  }
}

TEST_F(UapiTest, PeerOperations) {
  Key priv = NewKey(), p1 = Pub(NewKey()), p2 = Pub(NewKey());
  ASSERT_TRUE(dev->UapiSet("private_key=" + Hex(priv) + "\npublic_key=" + Hex(p1) + "\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n").ok());

  // update_only does not create a peer.
  ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(p2) + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n").ok());
  EXPECT_EQ(dev->UapiGet().find(Hex(p2)), std::string::npos);
  // ... but updates an existing one.
  ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(p1) + "\nupdate_only=true\npersistent_keepalive_interval=5\n").ok());
  EXPECT_NE(dev->UapiGet().find("persistent_keepalive_interval=5"), std::string::npos);

  // A prefix given to another peer moves there.
  ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(p2) + "\nallowed_ip=10.2.0.0/16\n").ok());
  auto got = dev->UapiGet();
  EXPECT_EQ(Section(got, p1).find("10.2.0.0/16"), std::string::npos) << got;
  EXPECT_NE(Section(got, p2).find("allowed_ip=10.2.0.0/16"), std::string::npos) << got;

  // replace_allowed_ips logs every prefix it removes; "-prefix" removes one.
  ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(p1) + "\nreplace_allowed_ips=true\nallowed_ip=10.4.0.0/16\nallowed_ip=10.5.0.0/16\n"
                          "allowed_ip=-10.5.0.0/16\n").ok());
  EXPECT_EQ(CountLog("UAPI: Removing allowedip 10.1.0.0/16"), 1u);
  EXPECT_EQ(CountLog("UAPI: Removing allowedip 10.5.0.0/16"), 1u);
  got = dev->UapiGet();
  EXPECT_NE(got.find("allowed_ip=10.4.0.0/16"), std::string::npos);
  EXPECT_EQ(got.find("10.1.0.0/16"), std::string::npos);
  EXPECT_EQ(got.find("10.5.0.0/16"), std::string::npos);

  // remove, and a section for our own public key is ignored.
  ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(p1) + "\nremove=true\npublic_key=" + Hex(Pub(priv)) + "\nallowed_ip=1.1.1.1/32\n").ok());
  got = dev->UapiGet();
  EXPECT_EQ(got.find(Hex(p1)), std::string::npos);
  EXPECT_EQ(got.find(Hex(Pub(priv))), std::string::npos);
  EXPECT_EQ(got.find("1.1.1.1"), std::string::npos);

  // Setting our key to a peer's public key drops that peer.
  Key p2priv = NewKey();
  ASSERT_TRUE(dev->UapiSet("public_key=" + Hex(Pub(p2priv)) + "\n").ok());
  ASSERT_TRUE(dev->UapiSet("private_key=" + Hex(p2priv) + "\n").ok());
  EXPECT_EQ(dev->UapiGet().find("public_key=" + Hex(Pub(p2priv))), std::string::npos);

  ASSERT_TRUE(dev->UapiSet("replace_peers=true\n").ok());
  EXPECT_EQ(dev->UapiGet().find("public_key="), std::string::npos);
}

TEST_F(UapiTest, RefusedLines) {
  Key priv = NewKey(), p1 = Pub(NewKey());
  std::string peer = "public_key=" + Hex(p1) + "\n";
  struct {
    std::string text;
    int code;
  } cases[] = {
      {"private_key=1234\n", EINVAL},
      {"private_key=" + std::string(63, 'a') + "g\n", EINVAL},
      {"listen_port=65536\n", EINVAL},
      {"listen_port=-1\n", EINVAL},
      {"listen_port=\n", EINVAL},
      {"fwmark=x\n", EINVAL},
      {"replace_peers=yes\n", EINVAL},
      {"bogus=1\n", EINVAL},
      {"no equals sign\n", EPROTO},
      {"public_key=zz\n", EINVAL},
      {peer + "endpoint=example.com:1\n", EINVAL},
      {peer + "endpoint=10.0.0.1\n", EINVAL},
      {peer + "allowed_ip=10.0.0.0/33\n", EINVAL},
      {peer + "allowed_ip=fd00::/129\n", EINVAL},
      {peer + "persistent_keepalive_interval=65536\n", EINVAL},
      {peer + "protocol_version=2\n", EINVAL},
      {peer + "remove=1\n", EINVAL},
      {peer + "preshared_key=00\n", EINVAL},
      {peer + "private_key=" + Hex(priv) + "\n", EINVAL},  // a device key inside a peer section
  };
  ASSERT_TRUE(dev->UapiSet("listen_port=1000\n").ok());
  for (const auto& c : cases) {
    EXPECT_EQ(Errno(dev->UapiSet(c.text)), c.code) << c.text;
  }
  // Lines before the refused one took effect; nothing after it did.
  EXPECT_EQ(Errno(dev->UapiSet("listen_port=2000\nlisten_port=x\nlisten_port=3000\n")), EINVAL);
  EXPECT_NE(dev->UapiGet().find("listen_port=2000"), std::string::npos);
}

// A client on a stream socket: a request, then the reply up to the blank line.
std::string Talk(int fd, const std::string& request) {
  EXPECT_TRUE(SendAll(fd, request));
  std::string reply;
  char buf[4096];
  while (reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") {
    long n = ReadSome(fd, buf, sizeof(buf));
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

TEST_F(UapiTest, SocketConversation) {
  // An empty connection (the wg tool's probe) ends quietly.
  {
    StreamPair p = MakeStreamPair();
    CloseEnd(p.client);
    dev->UapiHandle(p.server);
    CloseEnd(p.server);
  }
  StreamPair p = MakeStreamPair();
  std::thread server([&] { dev->UapiHandle(p.server); });
  EXPECT_EQ(Talk(p.client, "set=1\nlisten_port=4242\n\n"), "errno=0\n\n");
  EXPECT_EQ(Talk(p.client, "get=1\n\n"), "listen_port=4242\nerrno=0\n\n");
  EXPECT_EQ(Talk(p.client, "set=1\nlisten_port=nope\nfwmark=1\n\n"), "errno=-22\n\n");
  // The rest of a refused request is read and dropped; the connection goes on.
  EXPECT_EQ(Talk(p.client, "get=1\n\n"), "listen_port=4242\nerrno=0\n\n");
  // An unknown operation ends the conversation without a reply.
  ASSERT_TRUE(SendAll(p.client, "put=1\n\n"));
  server.join();
  CloseEnd(p.server);
  char c;
  EXPECT_EQ(ReadSome(p.client, &c, 1), 0);
  CloseEnd(p.client);
}

}  // namespace
}  // namespace device::testing
