// The crypto workers: batches of transport messages sealed or opened in parallel, each handed back
// to its peer's ordered stage when done. A batch while the queue is empty is done on the calling
// thread.
#include <algorithm>
#include <cstring>

#include "device/core.h"

namespace device {

namespace {
size_t PaddedSize(size_t len, int mtu) {
  size_t padded = (len + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = std::max(len, static_cast<size_t>(mtu));
  return padded;
}
}  // namespace

void DeviceCore::QueueCrypto(WorkBatch* b) {
  b->inflight = static_cast<uint32_t>(b->elems.size());
  inflight_.Add(b->inflight);
  // A batch while the workers have nothing queued is done on the calling thread: handing it to a
  // sleeping worker costs a wake-up and a hand-off, which cost more than sealing or opening 64
  // packets (measured: half the CPU time per gigabyte and half the context switches). The workers
  // take batches only when the queue is not empty, that is when other threads' batches wait.
  if (crypto_queue_.Size() == 0) {
    inline_active_.fetch_add(1);
    if (!closed_.load()) {
      ProcessBatch(b);
      inline_active_.fetch_sub(1);
      return;
    }
    inline_active_.fetch_sub(1);
  }
  crypto_queue_.Push(b);
}

void DeviceCore::CryptoWorker() {
  crypto_queue_.AddConsumer();
  while (auto item = crypto_queue_.Pop()) ProcessBatch(*item);
}

void DeviceCore::ProcessBatch(WorkBatch* b) {
  const Keypair& kp = *b->keypair;
  if (b->kind == WorkBatch::Kind::kEncrypt) {
    int mtu = mtu_.load(std::memory_order_relaxed);
    for (auto& e : b->elems) {
      Packet& p = e.pkt;
      size_t padded = PaddedSize(p.len, mtu);
      std::memset(p.data() + p.len, 0, padded - p.len);
      if (p.off >= kAeadRoom && p.off + padded + kAeadRoom <= kBufferSize) {
        AeadSealInRoom(p.data(), padded, kp.send_key.data(), e.counter);
      } else {
        AeadSeal(p.data(), kp.send_key.data(), e.counter, Bytes(p.data(), padded), Bytes());
      }
      uint8_t* hdr = p.data() - kMessageTransportHeaderSize;
      StoreLe32(hdr, kMessageTransportType);
      StoreLe32(hdr + TransportLayout::kReceiver, kp.remote_index);
      StoreLe64(hdr + TransportLayout::kCounter, e.counter);
      p.off -= kMessageTransportHeaderSize;
      p.len = kMessageTransportHeaderSize + padded + kAeadTagSize;
      e.ok = true;
    }
  } else {
    for (auto& e : b->elems) {
      Packet& p = e.pkt;
      size_t content = p.off + kMessageTransportHeaderSize;
      size_t clen = p.len - kMessageTransportHeaderSize;
      // The plaintext goes behind the ciphertext in the same buffer when both fit with their room.
      size_t out = (content + clen + 2 * kAeadRoom + 63) & ~size_t{63};
      if (content >= kAeadRoom && out + clen + kAeadRoom <= kBufferSize) {
        e.ok = AeadOpenInRoom(p.buf + out, p.buf + content, clen, kp.recv_key.data(), e.counter);
      } else {
        out = content;
        e.ok = AeadOpen(p.buf + out, kp.recv_key.data(), e.counter, Bytes(p.buf + content, clen), Bytes());
      }
      if (e.ok) {
        p.off = out;
        p.len = clen - kAeadTagSize;
      }
    }
  }
  std::shared_ptr<Peer> peer = b->peer;
  bool encrypt = b->kind == WorkBatch::Kind::kEncrypt;
  b->done.store(true, std::memory_order_release);
  if (encrypt) peer->DrainOutbound();
  else peer->DrainInbound();
}

}  // namespace device
