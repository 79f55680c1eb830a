// The VLESS protocol (version 0, no add-ons): the request header, the response header, and UDP
// datagrams framed by a two-byte length inside the stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/ip.h"
#include "vless/core/stream.h"

namespace vless::core {

struct Destination {
  base::IpAddr ip;     // used when valid
  std::string domain;  // else this name, resolved by the server
  uint16_t port = 0;
  std::string String() const;
};

enum class VlessCommand : uint8_t { kTcp = 1, kUdp = 2 };

std::vector<uint8_t> EncodeRequestHeader(const std::array<uint8_t, 16>& uuid, VlessCommand cmd, const Destination& dest);

// Length of the complete response header at the start of `data`, nullopt when more bytes are
// needed, an error when it is not a VLESS response.
base::Result<std::optional<size_t>> ParseResponseHeader(std::span<const uint8_t> data);

// A VLESS connection over a transport stream: the request header leaves with the first write, the
// response header is taken off the first read.
class VlessStream : public Stream {
 public:
  VlessStream(std::unique_ptr<Stream> inner, std::vector<uint8_t> request_header)
      : inner_(std::move(inner)), header_(std::move(request_header)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  // Sends the request header now if nothing was written yet.
  base::Error Flush();
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  // Plain once the response header and the bytes read with it are taken.
  int ReadFd() override { return answered_ && early_.empty() ? inner_->ReadFd() : -1; }
  // Plain once the request header is sent.
  int WriteFd() override { return header_.empty() ? inner_->WriteFd() : -1; }

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> header_;  // until sent
  bool answered_ = false;
  std::vector<uint8_t> early_;  // payload bytes read along with the response header
  size_t early_pos_ = 0;
};

// Splits a stream of length-prefixed datagrams.
class DatagramReader {
 public:
  // Appends received bytes.
  void Feed(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole datagram, if one has arrived.
  std::optional<std::vector<uint8_t>> Next();

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// A datagram with its two-byte length in front.
std::vector<uint8_t> FrameDatagram(std::span<const uint8_t> payload);

}  // namespace vless::core
