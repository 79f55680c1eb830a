// Datagrams on the wire: the send routine every datagram leaves through, and the receive entry
// point every datagram comes in by (outer obfuscation, AmneziaWG classification and padding, then
// the handshake workers or the crypto queue).
#include <cstring>

#include "base/format.h"
#include "device/core.h"

namespace device {

base::Result<void> DeviceCore::SendToEndpoint(std::span<const Bytes> bufs, const Endpoint& ep) {
  thread_local std::vector<std::vector<uint8_t>> wrapped;
  thread_local std::vector<Bytes> views;
  auto obfuscated = obfuscation::ObfuscateBuffers(obfs_, bufs, wrapped);
  if (!obfuscated) return base::Errorf("failed to obfuscate datagrams: %w", obfuscated.error());
  if (!*obfuscated) return bind_->Send(bufs, ep);
  views.clear();
  for (size_t i = 0; i < bufs.size(); ++i) views.emplace_back(wrapped[i].data(), wrapped[i].size());
  return bind_->Send(views, ep);
}

void DeviceCore::ProcessDatagrams(std::span<Datagram> dgrams) {
  Mono now = clock_->Now();
  // Held as a shared_ptr so that one configuration stays alive for the whole batch.
  const std::shared_ptr<const awg::Params> params = awg();
  const awg::Params& cfg = *params;
  const bool plain = cfg.Plain();
  const size_t transport_padding = cfg.Padding(awg::MsgType::kTransport);
  thread_local std::vector<WorkBatch*> ready;
  ready.clear();
  WorkBatch* cur = nullptr;
  uint32_t cur_index = 0;
  for (auto& d : dgrams) {
    if (!d.buf) continue;
    // The outer layer first: what does not unwrap is not ours and is dropped without a word.
    auto unwrapped = obfuscation::DeobfuscatePacket(obfs_, std::span<uint8_t>(d.data(), d.len));
    if (!unwrapped) continue;
    d.len = *unwrapped;
    if (d.len < kMinMessageSize) continue;
    auto kind = awg::Classify(cfg, d.data(), d.len);
    if (!kind) continue;
    if (kind->type != awg::MsgType::kTransport && !plain && awg::LooksLikeTransport(cfg, d.data(), d.len)) {
      // Padding or ciphertext can make a transport message look like a handshake message of the
      // same size: one addressed to a session of ours is transport.
      auto entry = indices_.Lookup(LoadLe32(d.data() + transport_padding + TransportLayout::kReceiver));
      if (entry && entry->keypair) kind = awg::Classified{awg::MsgType::kTransport, transport_padding};
    }
    // Stripping the padding moves the view forward in the same buffer; nothing is copied.
    d.off += kind->padding;
    d.len -= kind->padding;
    const uint8_t* m = d.data();

    if (kind->type != awg::MsgType::kTransport) {
      // On success the buffer belongs to the job, and d.buf is cleared so the caller does not
      // reuse it. When the queue is full, the datagram keeps its buffer.
      if (handshake_queue_.TryPush(HandshakeJob{Packet{d.buf, d.off, d.len}, d.from, kind->type}, kHandshakeQueueSize)) {
        d.buf = nullptr;
      } else {
        log_.Verbosef("Dropped handshake message from %s: queue full", d.from.ToString());
      }
      continue;
    }
    uint32_t receiver = LoadLe32(m + TransportLayout::kReceiver);
    // Consecutive datagrams for one receiver index share a batch of at most kMaxPackets. A new
    // index or a full batch closes the current one and looks the index up again. For example,
    // indices 7, 7, 9 give two batches.
    if (!cur || receiver != cur_index || cur->elems.size() >= WorkBatch::kMaxPackets) {
      if (cur) ready.push_back(cur);
      cur = nullptr;
      auto entry = indices_.Lookup(receiver);
      // For an unknown index, a peer that is not running, or a keypair at least kRejectAfterTime
      // old, the datagram is dropped with its buffer left in place. The next datagram then looks
      // the index up afresh.
      if (!entry || !entry->keypair || !entry->peer || !entry->peer->IsRunning()) continue;
      if (now - entry->keypair->created >= kRejectAfterTime) continue;
      cur = NewBatch();
      cur->kind = WorkBatch::Kind::kDecrypt;
      cur->peer = std::move(entry->peer);
      cur->keypair = std::move(entry->keypair);
      cur_index = receiver;
    }
    WorkBatch::Elem e;
    e.pkt = Packet{d.buf, d.off, d.len};
    // Read before decryption, and used as the nonce when the batch is opened.
    e.counter = LoadLe64(m + TransportLayout::kCounter);
    e.from = d.from;
    cur->elems.push_back(e);
    d.buf = nullptr;
  }
  if (cur) ready.push_back(cur);
  // Each batch joins its peer's inbound queue before its crypto starts, so the peer can hand
  // batches on in arrival order even when they finish out of order.
  for (auto* b : ready) {
    b->peer->inbound.Push(b);
    QueueCrypto(b);
  }
}

void DeviceCore::HandshakeWorker() {
  while (auto job = handshake_queue_.Pop()) {
    bool under_load = handshake_queue_.Size() >= kUnderLoadThreshold || force_under_load_.load();
    HandleHandshake(*job, under_load);
    // The buffer taken from the datagram goes back to the pool once the job is handled.
    pool_.Put(job->pkt.buf);
  }
}

void DeviceCore::HandleHandshake(HandshakeJob& job, bool under_load) {
  const uint8_t* m = job.pkt.data();
  size_t len = job.pkt.len;
  Mono now = clock_->Now();

  // Cookie replies are matched by their receiver index and skip the mac checks.
  if (job.type == awg::MsgType::kCookieReply) {
    auto entry = indices_.Lookup(LoadLe32(m + CookieReplyLayout::kReceiver));
    if (!entry || !entry->peer) return;
    if (entry->peer->cookies.ConsumeReply(m, now))
      log_.Verbosef("%s - Received cookie response from %s", entry->peer->Name(), job.from.ToString());
    else
      log_.Verbosef("Could not decrypt invalid cookie response");
    return;
  }

  // mac1 is checked before anything costly, whether or not the device is under load.
  if (!cookie_checker_.CheckMac1(m, len)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (under_load) {
    if (!cookie_checker_.CheckMac2(m, len, job.from, now)) {
      uint8_t reply[kMessageCookieReplySize];
      cookie_checker_.CreateReply(reply, m, len, LoadLe32(m + 4), job.from, now);
      auto params = awg();
      awg::StampHeader(*params, awg::MsgType::kCookieReply, reply);
      std::vector<uint8_t> padded;
      awg::Pad(*params, awg::MsgType::kCookieReply, Bytes(reply, sizeof(reply)), padded);
      Bytes one(padded.data(), padded.size());
      if (auto r = SendToEndpoint(std::span<const Bytes>(&one, 1), job.from); !r.ok())
        log_.Errorf("Failed to send cookie reply: %v", r.error());
      return;
    }
    // Even with a valid mac2, each source address is rate limited.
    if (!ratelimiter_.Allow(job.from.ip(), now)) return;
  }

  if (job.type == awg::MsgType::kInitiation) {
    auto peer = ConsumeInitiation(m);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from %s", job.from.ToString());
      return;
    }
    if (!peer->IsRunning()) return;
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    // A valid initiation moves the peer's endpoint to the sender's address before the response is
    // sent.
    peer->SetEndpoint(job.from);
    log_.Verbosef("%s - Received handshake initiation", peer->Name());
    peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    peer->SendHandshakeResponse();
    return;
  }

  auto peer = ConsumeResponse(m);
  if (!peer) {
    log_.Verbosef("Received invalid response message from %s", job.from.ToString());
    return;
  }
  if (!peer->IsRunning()) return;
  peer->SetEndpoint(job.from);
  log_.Verbosef("%s - Received handshake response", peer->Name());
  peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  // The keepalive is sent only after the keypair is derived, so it travels under the new session.
  if (!BeginSymmetricSession(*peer)) {
    log_.Errorf("%s - Failed to derive keypair", peer->Name());
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->SendKeepalive();
}

}  // namespace device
