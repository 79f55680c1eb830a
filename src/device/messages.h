// Wire formats and constants of the WireGuard protocol (multi-byte fields little-endian).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/crypto.h"

namespace device {

using namespace std::chrono_literals;

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportMinSize = kMessageTransportHeaderSize + kAeadTagSize;
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportMinSize;
inline constexpr size_t kMinMessageSize = kMessageKeepaliveSize;
inline constexpr size_t kMaxMessageSize = 65535;
// Transport payloads are padded to a multiple of this.
inline constexpr size_t kPaddingMultiple = 16;
// Bytes a transport message adds to the packet it carries, before padding.
inline constexpr size_t kMessageTransportOverhead = kMessageTransportHeaderSize + kAeadTagSize;

// Timing and limits from the protocol description.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitationRate = 50ms;  // minimum gap between accepted initiations of one peer
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t(LoadLe32(p)) | uint64_t(LoadLe32(p + 4)) << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, uint32_t(v));
  StoreLe32(p + 4, uint32_t(v >> 32));
}

// Field offsets of the four messages.
struct InitiationLayout {
  static constexpr size_t kType = 0, kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
};
struct ResponseLayout {
  static constexpr size_t kType = 0, kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
};
struct CookieReplyLayout {
  static constexpr size_t kType = 0, kReceiver = 4, kNonce = 8, kCookie = 32;
};
struct TransportLayout {
  static constexpr size_t kType = 0, kReceiver = 4, kCounter = 8, kContent = 16;
};

}  // namespace device
