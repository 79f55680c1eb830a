/*
 * Computes and checks the two MACs at the end of handshake messages, and the encrypted cookie
 * replies that carry mac2's key. The generator remembers the mac1 it last sent, because a reply is
 * sealed with that mac1 as associated data. The checker derives each cookie from a source's
 * address under a random secret that it replaces periodically.
 */
#include "device/cookie.h"

#include <cstring>
#include <string_view>

namespace device {

namespace {
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

void DeriveLabelKey(uint8_t out[kHashSize], std::string_view label, const Key& pub) {
  // The key is the hash of the label's bytes followed by the public key.
  Hash(out, {Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()), pub});
}
}  // namespace

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard lk(mu_);
  DeriveLabelKey(mac1_key_, kLabelMac1, peer_public);
  DeriveLabelKey(cookie_key_, kLabelCookie, peer_public);
  cookie_time_.reset();
  have_last_mac1_ = false;
}

void CookieGenerator::AddMacs(uint8_t* msg, size_t size, Mono now) {
  std::lock_guard lk(mu_);
  // The last 2*kMacSize bytes hold mac1 then mac2; mac1 covers everything before them, and mac2
  // covers everything before itself, mac1 included.
  uint8_t* mac1 = msg + size - 2 * kMacSize;
  uint8_t* mac2 = msg + size - kMacSize;
  Mac(mac1, Bytes(mac1_key_, kHashSize), {Bytes(msg, size - 2 * kMacSize)});
  std::memcpy(last_mac1_, mac1, kMacSize);
  have_last_mac1_ = true;
  // A cookie is used only while it is younger than kCookieRefreshTime minus kRekeyTimeout;
  // otherwise mac2 is all zeros.
  if (cookie_time_ && now - *cookie_time_ < kCookieRefreshTime - kRekeyTimeout) {
    Mac(mac2, Bytes(cookie_, kMacSize), {Bytes(msg, size - kMacSize)});
  } else {
    std::memset(mac2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply, Mono now) {
  std::lock_guard lk(mu_);
  if (!have_last_mac1_) return false;
  uint8_t cookie[kMacSize];
  if (!XAeadOpen(cookie, cookie_key_, reply + CookieReplyLayout::kNonce,
                 Bytes(reply + CookieReplyLayout::kCookie, kMacSize + kAeadTagSize), Bytes(last_mac1_, kMacSize)))
    return false;
  std::memcpy(cookie_, cookie, kMacSize);
  cookie_time_ = now;
  // Clearing this makes a second reply to the same message fail.
  have_last_mac1_ = false;
  Wipe(cookie);
  return true;
}

void CookieChecker::Init(const Key& our_public) {
  std::unique_lock lk(mu_);
  DeriveLabelKey(mac1_key_, kLabelMac1, our_public);
  DeriveLabelKey(cookie_key_, kLabelCookie, our_public);
}

bool CookieChecker::CheckMac1(const uint8_t* msg, size_t size) const {
  std::shared_lock lk(mu_);
  uint8_t mac[kMacSize];
  Mac(mac, Bytes(mac1_key_, kHashSize), {Bytes(msg, size - 2 * kMacSize)});
  return ConstantTimeEqual(Bytes(mac, kMacSize), Bytes(msg + size - 2 * kMacSize, kMacSize));
}

void CookieChecker::Cookie(uint8_t out[kMacSize], const Endpoint& src, Mono now) {
  std::lock_guard lk(secret_mu_);
  // The secret is replaced on first use and whenever kCookieRefreshTime has passed, which changes
  // every source's cookie.
  if (!secret_time_ || now - *secret_time_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_time_ = now;
  }
  uint8_t addr[18];
  size_t n = src.AddrPortBytes(addr);
  Mac(out, Bytes(secret_, kHashSize), {Bytes(addr, n)});
}

bool CookieChecker::CheckMac2(const uint8_t* msg, size_t size, const Endpoint& src, Mono now) {
  uint8_t cookie[kMacSize];
  Cookie(cookie, src, now);
  uint8_t mac[kMacSize];
  Mac(mac, Bytes(cookie, kMacSize), {Bytes(msg, size - kMacSize)});
  return ConstantTimeEqual(Bytes(mac, kMacSize), Bytes(msg + size - kMacSize, kMacSize));
}

void CookieChecker::CreateReply(uint8_t out[kMessageCookieReplySize], const uint8_t* msg, size_t size, uint32_t receiver_index,
                                const Endpoint& src, Mono now) {
  uint8_t cookie[kMacSize];
  Cookie(cookie, src, now);
  std::memset(out, 0, kMessageCookieReplySize);
  StoreLe32(out, kMessageCookieReplyType);
  StoreLe32(out + CookieReplyLayout::kReceiver, receiver_index);
  RandomBytes(std::span<uint8_t>(out + CookieReplyLayout::kNonce, kXNonceSize));
  // Only the seal reads cookie_key_, so the shared lock is taken just for it; the incoming
  // message's mac1 is the associated data, as ConsumeReply expects.
  std::shared_lock lk(mu_);
  XAeadSeal(out + CookieReplyLayout::kCookie, cookie_key_, out + CookieReplyLayout::kNonce, Bytes(cookie, kMacSize),
            Bytes(msg + size - 2 * kMacSize, kMacSize));
  Wipe(cookie);
}

}  // namespace device
