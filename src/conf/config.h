// The parsed tunnel configuration: the wg-quick INI text with the AmneziaWG parameters and the
// packet obfuscation key ObfsPsk.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/key.h"

namespace conf {

using Key = base::Key;

bool IsZero(const Key& k);
// 64 lower-case hexadecimal digits.
std::string KeyToHex(const Key& k);

struct Endpoint {
  std::string Host;  // empty: no endpoint; an IPv6 host is kept without brackets, zone included
  uint16_t Port = 0;

  bool IsEmpty() const { return Host.empty(); }
  bool operator==(const Endpoint&) const = default;
};

struct Interface {
  Key PrivateKey{};
  std::vector<base::IpPrefix> Addresses;
  uint16_t ListenPort = 0;
  uint16_t MTU = 0;
  std::vector<base::IpAddr> DNS;
  std::vector<std::string> DNSSearch;
  std::string PreUp, PostUp, PreDown, PostDown;
  bool TableOff = false;

  // AmneziaWG parameters; 0 or empty = unset.
  uint16_t JunkPacketCount = 0;
  uint16_t JunkPacketMinSize = 0;
  uint16_t JunkPacketMaxSize = 0;
  uint16_t InitPacketJunkSize = 0;
  uint16_t ResponsePacketJunkSize = 0;
  uint16_t CookieReplyPacketJunkSize = 0;
  uint16_t TransportPacketJunkSize = 0;
  std::string InitPacketMagicHeader;  // a number or a "min-max" range, as written
  std::string ResponsePacketMagicHeader;
  std::string UnderloadPacketMagicHeader;
  std::string TransportPacketMagicHeader;
  std::map<std::string, std::string> IPackets;  // "i1".."i5"
  std::map<std::string, std::string> JPackets;  // "j1".."j3"
  uint32_t ITime = 0;

  Key ObfsPsk{};  // all zero: packet obfuscation off
};

struct Peer {
  Key PublicKey{};
  Key PresharedKey{};  // all zero: none
  std::vector<base::IpPrefix> AllowedIPs;
  conf::Endpoint Endpoint;
  uint16_t PersistentKeepalive = 0;
};

struct Config {
  std::string Name;
  conf::Interface Interface;
  std::vector<Peer> Peers;
};

inline constexpr uint16_t kDefaultMTU = 1420;

// The MTU to give the tunnel interface. WireGuard's 1420 leaves room for its own 80 bytes only; with
// packet obfuscation on, every full-size datagram grows by up to 60 bytes more and by the transport
// padding (S4), so the interface gets that much less and full-size packets still leave in one
// datagram instead of two IP fragments (slow, and dropped on some paths). Never below 1280 (IPv6's
// minimum) unless the configured MTU is; without obfuscation the configured MTU (1420 when unset).
uint16_t InterfaceMTU(const Interface& i);

// Drops repeated interface addresses, DNS servers and allowed IPs (compared by text form), keeping
// the first occurrence of each in its place.
void DeduplicateNetworkEntries(Config& c);

}  // namespace conf
