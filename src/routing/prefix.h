// IPv4 prefixes: parsing (with the IPv6 forms recognised so that callers can reject them by
// name), host-bit masking and the usual "a.b.c.d/n" text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace routing {

struct Ipv4Prefix {
  uint32_t addr = 0;  // host byte order
  int bits = 0;       // 0..32

  // The same network with its host bits cleared.
  Ipv4Prefix Masked() const {
    return Ipv4Prefix{bits == 0 ? 0u : addr & (~0u << (32 - bits)), bits};
  }
  // First and last address covered.
  uint32_t First() const { return Masked().addr; }
  uint32_t Last() const { return bits == 0 ? ~0u : First() | ~(~0u << (32 - bits)); }

  std::string String() const;
  std::string GoString() const { return String(); }  // %v
  bool operator==(const Ipv4Prefix&) const = default;
};

// A parsed prefix text. `ipv4` is false for the IPv6 forms (IPv4-mapped IPv6 included); `prefix`
// is meaningful only for IPv4. The address keeps any host bits the text had.
struct ParsedPrefix {
  Ipv4Prefix prefix;
  bool ipv4 = true;
};

// Parses "a.b.c.d/n" (decimal octets without leading zeros, n from 0 to 32) and the IPv6 prefix
// forms (n from 0 to 128, no zone).
base::Result<ParsedPrefix> ParsePrefix(std::string_view text);

// Writes the text form of `p` at `out` and answers its end. Needs room for kMaxPrefixText bytes
// (the text is at most 18; up to two bytes past it may be overwritten).
inline constexpr size_t kMaxPrefixText = 20;
char* AppendPrefix(char* out, Ipv4Prefix p);
// Length of the text form of `p`.
size_t PrefixTextLength(Ipv4Prefix p);

}  // namespace routing
