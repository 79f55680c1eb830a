/*
 * IpAddr keeps an address in a 16-byte array with len 4 or 16; Parse picks the family by whether
 * the text has a colon, and ParseV6 fills groups into a scratch buffer before expanding "::" in
 * place. String writes a dotted quad or compressed IPv6 text, and IpPrefix builds on both for
 * "addr/bits" and masking. FromBytes unmaps IPv4-mapped IPv6, while Parse keeps the family as
 * written.
 */
#include "base/ip.h"

#include <cstring>

#include "base/format.h"

namespace base {

IpAddr IpAddr::V4(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b, 4);
  a.len = 4;
  return a;
}

IpAddr IpAddr::V6(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b, 16);
  a.len = 16;
  return a;
}

IpAddr IpAddr::FromBytes(const uint8_t* p, size_t n) {
  if (n == 4) return V4(p);
  if (n == 16) return V6(p).Unmapped();
  return {};
}

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IpAddr IpAddr::Unmapped() const {
  // Is6 is tested first, so an IPv4 address is never compared against the prefix.
  if (Is6() && std::memcmp(bytes.data(), kMappedPrefix, 12) == 0) return V4(bytes.data() + 12);
  return *this;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four parts of 0 to 255 without leading zeros ("1.2.3.4").
bool ParseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  int digits = 0;
  unsigned value = 0;
  for (char c : s) {
    if (c == '.') {
      // An empty part or a fourth dot is refused, e.g. "1..2" or "1.2.3.4.5".
      if (digits == 0 || part == 3) return false;
      out[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      // A digit after a leading zero is refused, so "01" fails while "0" passes.
      if (digits == 1 && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else {
      return false;
    }
  }
  // Exactly three dots and a non-empty last part are required.
  if (digits == 0 || part != 3) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

// Eight groups of up to four hexadecimal digits, one "::" standing for one or more zero groups, and
// an IPv4 address in place of the last two groups.
bool ParseV6(std::string_view s, uint8_t* out) {
  uint8_t b[16] = {};
  size_t n = 0;        // bytes written to b
  int gap = -1;        // where "::" stands, in bytes
  size_t i = 0;
  // A leading "::" puts the gap at byte 0; a single leading colon is refused.
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (n + 4 > 16 || !ParseV4(group, b + n)) return false;
      n += 4;
      break;
    }
    if (group.empty() || group.size() > 4 || n + 2 > 16) return false;
    unsigned v = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
    }
    b[n++] = static_cast<uint8_t>(v >> 8);
    b[n++] = static_cast<uint8_t>(v);
    if (end == std::string_view::npos) break;
    i = end + 1;
    // An empty group right after a colon marks "::"; gap records the byte offset where zeros go,
    // and a second "::" is refused.
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = static_cast<int>(n);
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  // Bytes after the gap move to the end and the hole is zeroed; e.g. "1::2" has n=4, gap=2, so
  // bytes 2–3 move to 14–15 and 2–13 become zero. "::" with all 16 bytes written is refused, as it
  // must stand for at least one group.
  if (gap >= 0) {
    if (n == 16) return false;
    size_t tail = n - static_cast<size_t>(gap);
    std::memmove(b + 16 - tail, b + gap, tail);
    std::memset(b + gap, 0, 16 - n);
  } else if (n != 16) {
    return false;
  }
  std::memcpy(out, b, 16);
  return true;
}

}  // namespace

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  uint8_t b[16];
  if (text.find(':') == std::string_view::npos) {
    if (ParseV4(text, b)) return V4(b);
  } else if (ParseV6(text, b)) {
    return V6(b);
  }
  return std::nullopt;
}

namespace {

void AppendDecimal(std::string& out, unsigned v) {
  // At most three digits since callers pass values up to 255; they are gathered in reverse and
  // copied back.
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

void AppendQuad(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    AppendDecimal(out, b[i]);
  }
}

}  // namespace

std::string IpAddr::String() const {
  std::string out;
  if (len == 4) {
    AppendQuad(out, bytes.data());
    return out;
  }
  if (len != 16) return "invalid IP";
  if (std::memcmp(bytes.data(), kMappedPrefix, 12) == 0) {
    out = "::ffff:";
    AppendQuad(out, bytes.data() + 12);
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups (the first of equal runs), compressed only when at least two long.
  int best = -1, best_len = 0;
  // Only a strictly longer run replaces best, so of equal runs the first wins.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is not compressed, e.g. 1:0:2:3:4:5:6:7 keeps its 0.
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // "::" already supplies both separators, so no colon is added right after it.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = groups[i] >> shift & 0xf;
      // Leading zeros of a group are skipped, but the last nibble always prints, so a zero group
      // shows "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix p = *this;
  for (int i = 0; i < addr.len; ++i) {
    // keep is how many prefix bits fall in byte i: full bytes stay, partial ones are masked from
    // the top, the rest cleared; e.g. bits=20 masks byte 2 with 0xf0 and clears byte 3.
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::string IpPrefix::String() const {
  std::string out = addr.String();
  out += '/';
  AppendDecimal(out, bits);
  return out;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip) return Errorf("invalid IP address %q", std::string(text.substr(0, slash)));
  // A bare address gets its full length, 32 or 128.
  IpPrefix p{*ip, static_cast<uint8_t>(ip->BitLen())};
  if (slash == std::string_view::npos) return p;
  auto digits = text.substr(slash + 1);
  int v = 0;
  // At most three digits keeps v small before the comparison with BitLen; e.g. "/129" on IPv6 is
  // refused.
  if (digits.empty() || digits.size() > 3) return Errorf("invalid prefix length in %q", std::string(text));
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("invalid prefix length in %q", std::string(text));
    v = v * 10 + (c - '0');
  }
  if (v > ip->BitLen()) return Errorf("invalid prefix length in %q", std::string(text));
  p.bits = static_cast<uint8_t>(v);
  return p;
}

}  // namespace base
