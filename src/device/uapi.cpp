// The UAPI text protocol: "set=1" applies key=value lines, "get=1" dumps the configuration.
#include <cerrno>
#include <charconv>
#include <cstring>

#include "device/core.h"
#include "device/uapi_stream.h"

namespace device {

namespace {

// Carries a positive errno in the payload; UapiErrno negates it for the "errno=" reply.
base::Error UapiErr(int code, const std::string& msg) { return base::Error::WithPayload(msg, UapiError{code}); }

template <class T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  // Accepts only a whole run of digits that fits T. from_chars rejects a sign for unsigned types
  // and reports overflow, so "70000" fails for uint16_t, and so does "12x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Only the exact text "true" passes; callers turn anything else, "false" included, into EINVAL.
bool ParseBoolTrue(std::string_view v) { return v == "true"; }

}  // namespace

int UapiErrno(const base::Error& err) {
  // Gives 0 for no error, the negated payload code for a UAPI error (EADDRINUSE gives -EADDRINUSE)
  // and -EINVAL for any other error.
  if (!err) return 0;
  if (auto* e = base::errors::As<UapiError>(err)) return -e->code;
  return -EINVAL;
}

// Applies one "set" request line by line; the current peer section is kept between lines.
class UapiSetter {
 public:
  explicit UapiSetter(DeviceCore& d) : d_(d) {}

  base::Result<void> Line(std::string_view key, std::string_view value) {
    // Every public_key line first closes the previous peer section. Lines before the first
    // public_key are device keys.
    if (key == "public_key") {
      if (auto r = FinishPeer(); !r.ok()) return r;
      return StartPeer(value);
    }
    if (!in_peer_) return DeviceKey(key, value);
    return PeerKey(key, value);
  }

  base::Result<void> Finish() {
    if (auto r = FinishPeer(); !r.ok()) return r;
    // Parameters are validated as a whole only at the end. The release store then swaps them in,
    // so a reader of awg() sees either the old set or the complete new one.
    if (pending_awg_) {
      if (auto r = pending_awg_->Validate(); !r.ok())
        return UapiErr(EINVAL, base::Format("invalid AmneziaWG parameters: %s", r.error().message()));
      d_.awg_.store(std::make_shared<const awg::Params>(std::move(*pending_awg_)), std::memory_order_release);
    }
    return {};
  }

 private:
  base::Result<void> DeviceKey(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      auto k = KeyFromHex(value);
      if (!k) return UapiErr(EINVAL, base::Format("failed to set private_key: %v", k.error()));
      d_.log().Verbosef("UAPI: Updating private key");
      return d_.SetPrivateKeyLocked(*k);
    }
    if (key == "listen_port") {
      uint16_t port = 0;
      if (!ParseUint(value, port)) return UapiErr(EINVAL, base::Format("failed to parse listen_port: %q", std::string(value)));
      d_.log().Verbosef("UAPI: Updating listen port");
      // The new port is stored in any case. The bind is reopened on it only while the device is
      // up, and any reopen failure is reported as EADDRINUSE.
      d_.listen_port_ = port;
      if (d_.up_) {
        d_.CloseBindLocked();
        if (auto r = d_.OpenBindLocked(); !r.ok()) return UapiErr(EADDRINUSE, base::Format("failed to set listen_port: %v", r.error()));
      }
      return {};
    }
    if (key == "fwmark") {
      uint32_t mark = 0;
      // An empty value is accepted and leaves the mark at 0.
      if (!value.empty() && !ParseUint(value, mark))
        return UapiErr(EINVAL, base::Format("failed to parse fwmark: %q", std::string(value)));
      d_.log().Verbosef("UAPI: Updating fwmark");
      d_.fwmark_ = mark;
      // Pushed to an open bind at once; otherwise it is only stored.
      if (d_.bind_open_) {
        if (auto r = d_.bind_->SetMark(mark); !r.ok()) return UapiErr(EINVAL, base::Format("failed to update fwmark: %v", r.error()));
      }
      return {};
    }
    if (key == "obfs_psk") {
      auto r = d_.obfs_.SetFromUapi(value, [this](std::string_view line) { d_.log().Verbosef("%s", std::string(line)); });
      if (!r.ok()) return UapiErr(EINVAL, r.error().message());
      return {};
    }
    if (awg::IsUapiKey(key)) {
      // Collected and checked as a whole when the request ends, then swapped in at once.
      if (!pending_awg_) pending_awg_ = *d_.awg();
      if (auto r = awg::SetUapi(*pending_awg_, key, value); !r.ok()) return UapiErr(EINVAL, r.error().message());
      d_.log().Verbosef("UAPI: Updating %s", std::string(key));
      return {};
    }
    if (key == "replace_peers") {
      if (!ParseBoolTrue(value)) return UapiErr(EINVAL, base::Format("failed to set replace_peers, invalid value: %q", std::string(value)));
      d_.log().Verbosef("UAPI: Removing all peers");
      d_.RemoveAllPeersLocked();
      return {};
    }
    return UapiErr(EINVAL, base::Format("invalid UAPI device key: %s", std::string(key)));
  }

  base::Result<void> StartPeer(std::string_view value) {
    auto k = KeyFromHex(value);
    if (!k) return UapiErr(EINVAL, base::Format("failed to get peer by public key: %v", k.error()));
    // Per-section state is reset, so no setting from the previous section carries over to this
    // peer.
    in_peer_ = true;
    created_ = false;
    keepalive_turned_on_ = false;
    peer_.reset();
    {
      std::shared_lock sk(d_.static_mu_);
      // Our own public key makes the section a dummy: its values are still parsed and checked, but
      // none is applied.
      if (d_.identity_.has_private_key && *k == d_.identity_.public_key) {
        dummy_ = true;  // our own key: the section is ignored
        return {};
      }
    }
    dummy_ = false;
    peer_ = d_.LookupPeer(*k);
    if (!peer_) {
      // The handshake is precomputed under static_mu_ and the peer's handshake mutex before the
      // peer is published in peers_. The peer starts only if the device is up.
      peer_ = Peer::Create(d_, *k);
      {
        std::shared_lock sk(d_.static_mu_);
        std::lock_guard hk(peer_->handshake.mu);
        peer_->handshake.Precompute(d_.identity_);
      }
      {
        std::unique_lock pk(d_.peers_mu_);
        d_.peers_[*k] = peer_;
      }
      created_ = true;
      d_.log().Verbosef("%s - UAPI: Created", peer_->Name());
      if (d_.up_) peer_->Start();
    }
    return {};
  }

  base::Result<void> PeerKey(std::string_view key, std::string_view value) {
    if (key == "update_only") {
      if (!ParseBoolTrue(value)) return UapiErr(EINVAL, base::Format("failed to set update only, invalid value: %q", std::string(value)));
      // A peer that this very section created is removed again, so update_only only ever changes
      // existing peers. For an existing peer it does nothing.
      if (created_ && !dummy_) {
        d_.RemovePeerLocked(peer_);
        peer_.reset();
        dummy_ = true;
      }
      return {};
    }
    if (key == "remove") {
      if (!ParseBoolTrue(value)) return UapiErr(EINVAL, base::Format("failed to set remove, invalid value: %q", std::string(value)));
      // The section turns into a dummy whether or not a peer was removed, so later keys in it are
      // checked but ignored.
      if (!dummy_) {
        d_.log().Verbosef("%s - UAPI: Removing", peer_->Name());
        d_.RemovePeerLocked(peer_);
        peer_.reset();
      }
      dummy_ = true;
      return {};
    }
    if (key == "preshared_key") {
      auto k = KeyFromHex(value);
      if (!k) return UapiErr(EINVAL, base::Format("failed to set preshared key: %v", k.error()));
      // Parsing comes before the dummy check, so a bad value fails the request even inside an
      // ignored section.
      if (dummy_) return {};
      d_.log().Verbosef("%s - UAPI: Updating preshared key", peer_->Name());
      std::lock_guard hk(peer_->handshake.mu);
      peer_->handshake.preshared_key = *k;
      return {};
    }
    if (key == "endpoint") {
      auto ep = Endpoint::Parse(value);
      if (!ep) return UapiErr(EINVAL, base::Format("failed to set endpoint %s: %v", std::string(value), ep.error()));
      if (dummy_) return {};
      d_.log().Verbosef("%s - UAPI: Updating endpoint", peer_->Name());
      peer_->SetEndpoint(*ep);
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseUint(value, secs))
        return UapiErr(EINVAL, base::Format("failed to set persistent keepalive interval: %q", std::string(value)));
      if (dummy_) return {};
      d_.log().Verbosef("%s - UAPI: Updating persistent keepalive interval", peer_->Name());
      uint32_t old = peer_->persistent_keepalive.exchange(secs);
      // Only an off-to-on change is recorded; FinishPeer then sends a keepalive when the section
      // closes.
      if (old == 0 && secs != 0) keepalive_turned_on_ = true;
      return {};
    }
    if (key == "replace_allowed_ips") {
      if (!ParseBoolTrue(value))
        return UapiErr(EINVAL, base::Format("failed to replace allowedips, invalid value: %q", std::string(value)));
      if (dummy_) return {};
      // allowed_mu_ is held exclusively across both the listing and the removal, so the routes
      // logged are exactly the routes removed.
      std::unique_lock ak(d_.allowed_mu_);
      for (const auto& p : d_.allowed_ips_.PrefixesOf(peer_.get()))
        d_.log().Verbosef("%s - UAPI: Removing allowedip %s", peer_->Name(), p.String());
      d_.allowed_ips_.RemoveValue(peer_.get());
      return {};
    }
    if (key == "allowed_ip") {
      bool remove = !value.empty() && value.front() == '-';
      auto prefix = base::IpPrefix::Parse(remove ? value.substr(1) : value);
      if (!prefix) return UapiErr(EINVAL, base::Format("failed to set allowed ip: %v", prefix.error()));
      if (dummy_) return {};
      const base::IpPrefix masked = prefix->Masked();
      std::unique_lock ak(d_.allowed_mu_);
      if (remove) {
        if (d_.allowed_ips_.Remove(masked, peer_.get()))
          d_.log().Verbosef("%s - UAPI: Removing allowedip %s", peer_->Name(), masked.String());
      } else {
        d_.log().Verbosef("%s - UAPI: Adding allowedip %s", peer_->Name(), masked.String());
        d_.allowed_ips_.Insert(masked, peer_.get());
      }
      return {};
    }
    if (key == "protocol_version") {
      // Only version "1" is accepted; the value is not stored.
      if (value != "1") return UapiErr(EINVAL, base::Format("invalid protocol version: %s", std::string(value)));
      return {};
    }
    return UapiErr(EINVAL, base::Format("invalid UAPI peer key: %s", std::string(key)));
  }

  base::Result<void> FinishPeer() {
    // The keepalive goes out only for a real peer whose keepalive was switched on in this section,
    // and only while the device is up.
    if (in_peer_ && !dummy_ && peer_ && keepalive_turned_on_ && d_.up_) peer_->SendKeepalive();
    keepalive_turned_on_ = false;
    return {};
  }

  DeviceCore& d_;
  bool in_peer_ = false;
  // True while the current section's keys are checked but not applied: our own key, a removed
  // peer, or update_only on a new peer.
  bool dummy_ = false;
  // True when this section created the peer, which is what update_only undoes.
  bool created_ = false;
  bool keepalive_turned_on_ = false;
  std::shared_ptr<Peer> peer_;
  std::optional<awg::Params> pending_awg_;  // AmneziaWG parameters being set
};

base::Result<void> DeviceCore::SetPrivateKeyLocked(const Key& given) {
  // Peers are snapshotted first, so the handshake recomputation and keypair expiry below do not
  // need peers_mu_.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  // Stored, compared and reported clamped: forms of one key that differ only in the bits X25519
  // ignores are the same key (all zeros stays "no key").
  Key key = given;
  Key pub{};
  bool has = !IsZero(key);
  if (has) {
    ClampPrivateKey(key);
    DerivePublicKey(pub, key);
  }
  {
    std::shared_lock sk(static_mu_);
    // The comparison runs in constant time on the clamped key. Setting the same key again wipes
    // the copy and returns without expiring any session.
    if (identity_.has_private_key == has && ConstantTimeEqual(identity_.private_key, key)) {
      Wipe(key);
      return {};
    }
  }
  // A peer with our own public key cannot exist.
  if (has) {
    // A peer whose public key equals our new public key is removed before the identity changes.
    if (auto self = LookupPeer(pub)) RemovePeerLocked(self);
  }
  std::unique_lock sk(static_mu_);
  identity_.private_key = key;
  Wipe(key);
  identity_.public_key = pub;
  identity_.has_private_key = has;
  cookie_checker_.Init(pub);
  for (auto& p : peers) {
    // A peer removed above can still be in the snapshot, so it is skipped here.
    if (has && p->public_key == pub) continue;
    std::lock_guard hk(p->handshake.mu);
    p->handshake.Precompute(identity_);
  }
  sk.unlock();
  // Runs after static_mu_ is released. Existing sessions used the old identity and are expired.
  for (auto& p : peers) p->ExpireCurrentKeypairs();
  return {};
}

void DeviceCore::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock ak(allowed_mu_);
    // Routes go first, so the TUN path can no longer pick this peer. Then the peer leaves the map
    // and is stopped.
    allowed_ips_.RemoveValue(peer.get());
  }
  {
    std::unique_lock pk(peers_mu_);
    peers_.erase(peer->public_key);
  }
  peer->Stop();
}

void DeviceCore::RemoveAllPeersLocked() {
  std::map<Key, std::shared_ptr<Peer>> peers;
  {
    std::unique_lock ak(allowed_mu_);
    std::unique_lock pk(peers_mu_);
    allowed_ips_.Clear();
    // The whole map is swapped out under both locks. The peers are stopped after the locks are
    // released.
    peers.swap(peers_);
  }
  for (auto& [k, p] : peers) p->Stop();
}

base::Result<void> DeviceCore::UapiSet(std::string_view config) {
  // ipc_mu_ serialises set and get requests.
  std::lock_guard lk(ipc_mu_);
  if (closed_) return UapiErr(EIO, "device closed");
  UapiSetter setter(*this);
  base::Result<void> result;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? config.size() : nl + 1;
    // The first empty line ends the request. Lines applied before an error stay in effect:
    // "listen_port=51820\nfoo\n" sets the port, then fails with EPROTO.
    if (line.empty()) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      result = UapiErr(EPROTO, base::Format("failed to parse line %q", std::string(line)));
      break;
    }
    result = setter.Line(line.substr(0, eq), line.substr(eq + 1));
    if (!result.ok()) break;
  }
  // Finish runs only when every line succeeded, so AWG parameters pending from a failed request
  // are dropped.
  if (result.ok()) result = setter.Finish();
  if (!result.ok()) log_.Errorf("IPC error %d: %v", UapiErrno(result.error()), result.error());
  return result;
}

std::string DeviceCore::UapiGet() {
  std::lock_guard lk(ipc_mu_);
  std::string out;
  auto add = [&](std::string_view k, const std::string& v) {
    out.append(k);
    out += '=';
    out += v;
    out += '\n';
  };
  {
    std::shared_lock sk(static_mu_);
    if (identity_.has_private_key) add("private_key", KeyToHex(identity_.private_key));
  }
  // listen_port and fwmark are written only when they are nonzero, and private_key only when one
  // is set.
  if (listen_port_) add("listen_port", std::to_string(listen_port_));
  if (fwmark_) add("fwmark", std::to_string(fwmark_));
  obfs_.AppendUapi(out);
  awg::AppendUapi(*awg(), out);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  {
    // Room for the whole answer at once: a server's is megabytes.
    std::shared_lock ak(allowed_mu_);
    // Reserved once, up front, from rough per-peer and per-route sizes.
    out.reserve(out.size() + peers.size() * 512 + allowed_ips_.size() * 56 + 16);
  }
  for (auto& p : peers) {
    add("public_key", KeyToHex(p->public_key));
    {
      std::lock_guard hk(p->handshake.mu);
      add("preshared_key", KeyToHex(p->handshake.preshared_key));
    }
    add("protocol_version", "1");
    Endpoint ep = p->GetEndpoint();
    if (ep.valid()) add("endpoint", ep.ToString());
    int64_t ns = p->last_handshake_ns.load();
    add("last_handshake_time_sec", std::to_string(ns / 1000000000));
    // The stored value is split into seconds and nanoseconds, so 5000000007 becomes sec 5 and nsec
    // 7.
    add("last_handshake_time_nsec", std::to_string(ns % 1000000000));
    add("tx_bytes", std::to_string(p->tx_bytes.load()));
    add("rx_bytes", std::to_string(p->rx_bytes.load()));
    add("persistent_keepalive_interval", std::to_string(p->persistent_keepalive.load()));
    // allowed_mu_ is taken per peer; a peer removed since the snapshot lists no allowed_ip lines.
    std::shared_lock ak(allowed_mu_);
    for (const auto& prefix : allowed_ips_.PrefixesOf(p.get())) {
      out += "allowed_ip=";
      out += prefix.String();
      out += '\n';
    }
  }
  return out;
}

namespace {

// Line reader over a stream socket.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at end of stream (a partial last line is returned first).
  bool Next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        // Both cursors move past the newline. The line is copied out, and buf_ is compacted only
        // when no complete line is left.
        start_ = scan_ = nl + 1;
        return true;
      }
      // Consumed lines are dropped in one move before reading more, not one by one.
      buf_.erase(0, start_);
      start_ = 0;
      // The next search starts where this one stopped, so buffered bytes are not scanned twice.
      scan_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        scan_ = 0;
        return true;
      }
      // A line over kMaxBuffered bytes without a newline ends the stream as false.
      if (buf_.size() > kMaxBuffered) return false;
      char tmp[4096];
      long n = UapiRead(fd_, tmp, sizeof(tmp));
      if (n <= 0) {
        // A read error is handled like end of stream, so the remaining partial line is still
        // returned.
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  static constexpr size_t kMaxBuffered = 1 << 20;
  int fd_;
  std::string buf_;
  size_t start_ = 0;  // where the next line begins
  size_t scan_ = 0;   // where the search for its end goes on
  bool eof_ = false;
};

}  // namespace

// One request per loop. "get=1" and "set=1" each read until an empty line, and each reply ends
// with a blank line. Any other first line is logged and ends the connection.
void DeviceCore::UapiHandle(int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.Next(line)) {
    std::string response;
    if (line == "get=1") {
      // The request ends with an empty line.
      while (reader.Next(line) && !line.empty()) {
      }
      response = UapiGet();
      response += "errno=0\n\n";
    } else if (line == "set=1") {
      std::string body;
      while (reader.Next(line) && !line.empty()) {
        body += line;
        body += '\n';
      }
      auto r = UapiSet(body);
      // Gives "errno=0" on success, else the negated code from UapiErrno.
      response = "errno=" + std::to_string(UapiErrno(r.error())) + "\n\n";
    } else {
      log_.Errorf("invalid UAPI operation: %s", line);
      return;
    }
    // A failed write ends the connection.
    if (!UapiWrite(fd, response)) return;
  }
}

}  // namespace device
