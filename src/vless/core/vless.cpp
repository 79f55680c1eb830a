/*
 * Encodes and parses the VLESS wire format. The request header holds version 0, a 16-byte user id,
 * no add-ons, the command, a big-endian port and an address. The response header is a version byte
 * and an add-on length, and UDP datagrams are framed by a two-byte length. VlessStream holds the
 * encoded request until the first Write or Flush. Its first Read consumes the response header and
 * keeps payload bytes that arrived with it for later reads.
 */
#include "vless/core/vless.h"

#include <cstring>

#include "base/format.h"

namespace vless::core {

std::string Destination::String() const {
  // IPv6 addresses are bracketed so the port stays unambiguous, for example [::1]:443.
  if (ip.IsValid()) return ip.Is6() ? base::Format("[%s]:%d", ip.String(), port) : base::Format("%s:%d", ip.String(), port);
  return base::Format("%s:%d", domain, port);
}

std::vector<uint8_t> EncodeRequestHeader(const std::array<uint8_t, 16>& uuid, VlessCommand cmd, const Destination& dest) {
  std::vector<uint8_t> h;
  // The 22 fixed bytes are version, id, add-ons, command, port and address type. A domain adds at
  // most 1 length byte plus 255 name bytes.
  h.reserve(22 + 256);
  h.push_back(0);  // version
  h.insert(h.end(), uuid.begin(), uuid.end());
  h.push_back(0);  // no add-ons
  h.push_back(static_cast<uint8_t>(cmd));
  h.push_back(static_cast<uint8_t>(dest.port >> 8));
  h.push_back(static_cast<uint8_t>(dest.port));
  if (dest.ip.Is4()) {
    // Address types are 1 for IPv4 (the first four of the 16 bytes), 3 for IPv6 (all 16) and 2 for
    // a length-prefixed domain.
    h.push_back(1);
    h.insert(h.end(), dest.ip.bytes.begin(), dest.ip.bytes.begin() + 4);
  } else if (dest.ip.Is6()) {
    h.push_back(3);
    h.insert(h.end(), dest.ip.bytes.begin(), dest.ip.bytes.end());
  } else {
    h.push_back(2);
    // Names longer than 255 bytes are cut to 255 to fit the length byte.
    size_t n = std::min<size_t>(dest.domain.size(), 255);
    h.push_back(static_cast<uint8_t>(n));
    h.insert(h.end(), dest.domain.begin(), dest.domain.begin() + static_cast<ptrdiff_t>(n));
  }
  return h;
}

base::Result<std::optional<size_t>> ParseResponseHeader(std::span<const uint8_t> data) {
  if (data.empty()) return std::optional<size_t>();
  // The version is checked as soon as one byte is present, so a foreign answer fails without
  // waiting for more.
  if (data[0] != 0) return base::Errorf("vless: unexpected response version %d", data[0]);
  if (data.size() < 2) return std::optional<size_t>();
  // The second byte is the add-on length. For example, 00 03 followed by three bytes is a 5-byte
  // header.
  size_t len = 2 + size_t(data[1]);
  if (data.size() < len) return std::optional<size_t>();
  return std::optional<size_t>(len);
}

base::Error VlessStream::Flush() {
  if (header_.empty()) return {};
  std::vector<uint8_t> h = std::move(header_);
  // clear() makes the moved-from vector certainly empty, since header_.empty() is what marks the
  // header as sent.
  header_.clear();
  return inner_->Write(h);
}

base::Error VlessStream::Write(std::span<const uint8_t> data) {
  // Once the header has left, writes go straight through.
  if (header_.empty()) return inner_->Write(data);
  // The header and the first payload leave together.
  std::vector<uint8_t> first = std::move(header_);
  header_.clear();
  first.insert(first.end(), data.begin(), data.end());
  return inner_->Write(first);
}

base::Result<size_t> VlessStream::Read(std::span<uint8_t> buf) {
  if (!answered_) {
    std::vector<uint8_t> got;
    for (;;) {
      // The first pass parses an empty buffer, which only asks for more bytes.
      auto len = ParseResponseHeader(got);
      if (!len) return len.error();
      if (*len) {
        // Bytes past the header are payload, kept for this and later reads.
        early_.assign(got.begin() + static_cast<ptrdiff_t>(**len), got.end());
        break;
      }
      uint8_t tmp[512];
      auto r = inner_->Read(tmp);
      if (!r) return r.error();
      if (*r == 0)
        return base::errors::New(got.empty() ? "vless: the server closed the connection without answering (unknown user id?)"
                                             : "vless: the server's answer ended early");
      got.insert(got.end(), tmp, tmp + *r);
    }
    answered_ = true;
  }
  // Early bytes are served before the inner stream is read again. Once they are drained, the
  // buffer is emptied so ReadFd can expose the inner descriptor.
  if (early_pos_ < early_.size()) {
    size_t n = std::min(buf.size(), early_.size() - early_pos_);
    std::memcpy(buf.data(), early_.data() + early_pos_, n);
    early_pos_ += n;
    if (early_pos_ == early_.size()) {
      early_.clear();
      early_pos_ = 0;
    }
    return n;
  }
  return inner_->Read(buf);
}

std::optional<std::vector<uint8_t>> DatagramReader::Next() {
  if (buf_.size() - pos_ < 2) return std::nullopt;
  // Each datagram is a big-endian two-byte length followed by the payload. For example, 00 05 and
  // five bytes yield a 5-byte datagram.
  size_t len = size_t(buf_[pos_]) << 8 | buf_[pos_ + 1];
  if (buf_.size() - pos_ - 2 < len) return std::nullopt;
  std::vector<uint8_t> d(buf_.begin() + static_cast<ptrdiff_t>(pos_ + 2), buf_.begin() + static_cast<ptrdiff_t>(pos_ + 2 + len));
  pos_ += 2 + len;
  // Consumed bytes are erased once everything is read or more than 64 KiB is consumed. This bounds
  // the dead prefix while keeping copies rare.
  if (pos_ > 65536 || pos_ == buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return d;
}

std::vector<uint8_t> FrameDatagram(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 2);
  // The length is written high byte first.
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace vless::core
