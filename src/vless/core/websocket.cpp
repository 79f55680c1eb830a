/*
 * Implements a client WebSocket transport over another Stream. WsClient sends an HTTP upgrade with
 * a random key and reads the answer up to the blank line. It checks the 101 status and
 * Sec-WebSocket-Accept, then gives any bytes after the header to a WsStream. WsStream sends each
 * Write as one masked binary frame. It reads by walking frame headers: data payloads go to callers
 * piece by piece, pings are answered, pongs skipped, and a close frame ends the stream. Writes and
 * ping replies share write_mu_ and out_; the reading state is used from Read.
 */
#include "vless/core/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"

namespace vless::core {
namespace {

constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

std::string Base64(const uint8_t* p, size_t n) {
  // The output is 4 characters per 3 input bytes, rounded up. For example, 16 bytes need 24
  // characters; the returned length trims the string.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

class WsStream : public Stream {
 public:
  // pending holds bytes read past the handshake response, which may already contain whole frames.
  WsStream(std::unique_ptr<Stream> inner, std::vector<uint8_t> pending) : inner_(std::move(inner)), in_(std::move(pending)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Frame headers are parsed only when the current payload is used up. Control frames and empty
    // data frames are consumed without returning.
    while (payload_left_ == 0) {
      auto more = NextFrame();
      if (!more) return more.error();
      if (!*more) return size_t{0};
    }
    size_t n = std::min<size_t>(buf.size(), payload_left_);
    // Bytes already buffered first, then straight from the inner stream.
    size_t have = in_.size() - in_pos_;
    if (have > 0) {
      n = std::min(n, have);
      std::memcpy(buf.data(), in_.data() + in_pos_, n);
      in_pos_ += n;
    } else {
      // Reads no more than the frame's remaining payload, so the next frame header is never taken
      // as payload.
      auto r = inner_->Read(buf.first(n));
      if (!r) return r.error();
      if (*r == 0) return base::errors::New("websocket: stream ended inside a frame");
      n = *r;
    }
    payload_left_ -= n;
    return n;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(write_mu_);
    return SendFrame(kOpBinary, data);
  }
  // Sends a close frame with an empty body; nothing here waits for the server's reply.
  void CloseWrite() override {
    std::lock_guard lock(write_mu_);
    (void)SendFrame(kOpClose, {});
  }
  // Goes straight to the inner stream without a close frame.
  void Close() override { inner_->Close(); }

 private:
  // A masked frame, as a client must send.
  base::Error SendFrame(uint8_t op, std::span<const uint8_t> data) {
    out_.clear();
    // FIN is set on every frame, so each Write is one complete message.
    out_.push_back(static_cast<uint8_t>(0x80 | op));
    size_t n = data.size();
    // A length under 126 goes in the second byte, up to 65535 as 126 plus two bytes, otherwise as
    // 127 plus eight bytes. The 0x80 bit marks masking. For example, a 300-byte binary write
    // starts 82 FE 01 2C.
    if (n < 126) {
      out_.push_back(static_cast<uint8_t>(0x80 | n));
    } else if (n < 65536) {
      out_.push_back(0x80 | 126);
      out_.push_back(static_cast<uint8_t>(n >> 8));
      out_.push_back(static_cast<uint8_t>(n));
    } else {
      out_.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
    }
    uint8_t mask[4];
    // Each frame gets a fresh random mask.
    RAND_bytes(mask, 4);
    out_.insert(out_.end(), mask, mask + 4);
    size_t start = out_.size();
    out_.insert(out_.end(), data.begin(), data.end());
    // Payload byte i is XORed with mask byte i mod 4.
    for (size_t i = 0; i < n; ++i) out_[start + i] ^= mask[i & 3];
    return inner_->Write(out_);
  }

  // Ensures `n` buffered bytes; false at a clean end of stream before any of them.
  base::Result<bool> Fill(size_t n) {
    // The buffer is reset only when fully consumed, so offsets into unread bytes stay valid.
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    while (in_.size() - in_pos_ < n) {
      uint8_t buf[4096];
      auto r = inner_->Read(buf);
      if (!r) return r.error();
      if (*r == 0) {
        // End of stream with nothing buffered is a clean end. With partial bytes buffered, the
        // frame was cut off.
        if (in_.size() == in_pos_) return false;
        return base::errors::New("websocket: stream ended inside a frame");
      }
      in_.insert(in_.end(), buf, buf + *r);
    }
    return true;
  }

  // Reads frame headers until a data frame with payload starts; false at the end of the stream.
  base::Result<bool> NextFrame() {
    for (;;) {
      auto ok = Fill(2);
      // Errors and a clean end at a frame boundary both return to the caller.
      if (!ok || !*ok) return ok;
      uint8_t b0 = in_[in_pos_], b1 = in_[in_pos_ + 1];
      uint8_t op = b0 & 0x0f;
      bool masked = b1 & 0x80;
      size_t hdr = 2;
      // The low seven bits give lengths 0 to 125 directly; 126 and 127 announce 2- and 8-byte
      // extended lengths.
      uint64_t len = b1 & 0x7f;
      if (len == 126) hdr += 2;
      else if (len == 127) hdr += 8;
      if (masked) hdr += 4;
      // The whole header, including the extended length and the mask, must be buffered before it
      // is parsed.
      ok = Fill(hdr);
      if (!ok) return ok;
      if (!*ok) return base::errors::New("websocket: stream ended inside a frame");
      const uint8_t* p = in_.data() + in_pos_ + 2;
      if (len == 126) len = uint64_t(p[0]) << 8 | p[1];
      else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[i];
      }
      // Server frames must be unmasked, so a masked frame is rejected before its length is used.
      if (masked) return base::errors::New("websocket: server sent a masked frame");
      in_pos_ += hdr;
      // Text and continuation frames also count as stream bytes; FIN and fragmentation are not
      // tracked.
      if (op == kOpBinary || op == kOpText || op == kOpContinuation) {
        payload_left_ = len;
        // Data payload is not buffered here. Read takes it from in_ first and then from the inner
        // stream.
        if (len > 0) return true;
        continue;
      }
      // Control payloads are limited to 125 bytes, which lets the whole control frame be buffered.
      if (op >= 8 && len > 125) return base::errors::New("websocket: control frame too long");
      ok = Fill(len);
      if (!ok) return ok;
      std::vector<uint8_t> body(in_.begin() + static_cast<ptrdiff_t>(in_pos_), in_.begin() + static_cast<ptrdiff_t>(in_pos_ + len));
      in_pos_ += len;
      // A close frame ends the stream without being answered.
      if (op == kOpClose) return false;
      if (op == kOpPing) {
        // The pong echoes the ping's payload. It runs under the write lock so it cannot interleave
        // with a concurrent Write.
        std::lock_guard lock(write_mu_);
        if (base::Error e = SendFrame(kOpPong, body)) return e;
      } else if (op != kOpPong) {
        return base::Errorf("websocket: unknown opcode %d", op);
      }
    }
  }

  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  uint64_t payload_left_ = 0;
  std::mutex write_mu_;
  std::vector<uint8_t> out_;  // guarded by write_mu_
};

}  // namespace

base::Result<std::unique_ptr<Stream>> WsClient(std::unique_ptr<Stream> inner, const WsOptions& opts) {
  uint8_t key_bytes[16];
  RAND_bytes(key_bytes, sizeof key_bytes);
  std::string key = Base64(key_bytes, sizeof key_bytes);
  std::string host = opts.host;
  std::string extra;
  for (const auto& [k, v] : opts.headers) {
    // A Host entry in headers replaces opts.host rather than adding a second Host line. The name
    // is compared case-insensitively.
    if (base::EqualFoldASCII(k, "host")) host = v;
    else extra += k + ": " + v + "\r\n";
  }
  std::string req = "GET " + opts.path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
  if (base::Error e = inner->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}))
    return base::Errorf("websocket handshake: %w", e);
  std::vector<uint8_t> resp;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    // The limit is checked before each read, so the header may exceed 16 KiB by at most one read.
    if (resp.size() > 16384) return base::errors::New("websocket handshake: response header too long");
    uint8_t buf[2048];
    auto r = inner->Read(buf);
    if (!r) return base::Errorf("websocket handshake: %w", r.error());
    if (*r == 0) return base::errors::New("websocket handshake: connection closed");
    resp.insert(resp.end(), buf, buf + *r);
    std::string_view text(reinterpret_cast<const char*>(resp.data()), resp.size());
    // Searching the whole buffer each time finds a terminator split across reads.
    end = text.find("\r\n\r\n");
  }
  std::string head(reinterpret_cast<const char*>(resp.data()), end);
  std::string status = head.substr(0, head.find("\r\n"));
  // Only the first 12 characters are compared, so for example HTTP/1.1 101 Switching Protocols
  // passes.
  if (status.compare(0, 12, "HTTP/1.1 101") != 0) return base::Errorf("websocket handshake: server answered %q", status);
  // The expected accept value is the base64 of SHA-1 over the key joined with the protocol's fixed
  // suffix.
  std::string want_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(want_src.data()), want_src.size(), digest);
  std::string want = Base64(digest, sizeof digest);
  bool accepted = false;
  size_t pos = 0;
  // Scans each line after the status line. The last Sec-WebSocket-Accept line decides, matching a
  // case-insensitive name and a trimmed value.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::string_view line(head.data() + pos, head.find("\r\n", pos) == std::string::npos ? head.size() - pos : head.find("\r\n", pos) - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFoldASCII(base::TrimSpace(line.substr(0, colon)), "sec-websocket-accept"))
      accepted = base::TrimSpace(line.substr(colon + 1)) == want;
  }
  if (!accepted) return base::errors::New("websocket handshake: wrong Sec-WebSocket-Accept");
  // Bytes after the blank line may already be frames, so they go to the stream.
  std::vector<uint8_t> rest(resp.begin() + static_cast<ptrdiff_t>(end + 4), resp.end());
  return std::unique_ptr<Stream>(std::make_unique<WsStream>(std::move(inner), std::move(rest)));
}

}  // namespace vless::core
