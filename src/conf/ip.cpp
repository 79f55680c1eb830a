/*
 * Converts between IP address text and the fixed 16-byte IPAddr. ParseIP uses inet_pton, first for
 * IPv4 and then for IPv6. FromBytes folds IPv4-mapped IPv6 into 4 bytes. String writes IPv4 as a
 * dotted quad and IPv6 as lower-case groups with the longest zero run compressed.
 */
#include "conf/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace conf {

IPAddr IPAddr::FromBytes(const uint8_t* p, size_t n) {
  IPAddr a;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The first 12 bytes of ::ffff:a.b.c.d are compared and then skipped, so that address is stored
  // and printed as a.b.c.d.
  if (n == 16 && std::memcmp(p, kMapped, 12) == 0) {
    p += 12;
    n = 4;
  }
  // Any other length leaves len at 0, an address that IsValid reports as invalid.
  if (n != 4 && n != 16) return a;
  std::memcpy(a.bytes.data(), p, n);
  a.len = static_cast<uint8_t>(n);
  return a;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);  // inet_pton wants a terminated string
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IPAddr::FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IPAddr::FromBytes(buf, 16);
  return std::nullopt;
}

std::string IPAddr::String() const {
  if (len == 4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  }
  if (len != 16) return "invalid IP";
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups (the first of equal runs), compressed only when at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict > keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 compresses the run at group
    // 2 and prints "2001:db8::1:0:0:1". A single zero group stays "0", and all zeros print "::".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the string already ends in ':', so the next group gets no second separator.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = groups[i] >> shift & 0xf;
      // Leading zeros in a group are dropped, but the last digit is always written, so a zero
      // group prints "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

std::string IPCidr::String() const { return ip.String() + "/" + std::to_string(cidr); }

}  // namespace conf
