/*
 * Parses and prints IPv4 prefixes. ParsePrefix splits the text at its last '/' and classifies the
 * address by its first '.' or ':'. An IPv4 address goes through the allocation-free ParseIPv4Fast,
 * with ParseIPv4 rerun only to produce an error; an IPv6 address is only syntax-checked. The
 * prefix length is validated last. For printing, AppendPrefix and PrefixTextLength share one
 * 256-entry table of octet texts: AppendPrefix writes with fixed four-byte copies, and
 * PrefixTextLength sums the same lengths so callers can size output exactly.
 */
#include "routing/prefix.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace routing {
namespace {

using base::Error;

// Dotted-decimal IPv4: exactly four decimal fields 0..255 without leading zeros.
Error ParseIPv4(std::string_view s, uint32_t& out) {
  uint32_t addr = 0;
  int fields = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Caught at the second digit: "0" alone passes, but "01" fails.
      if (i > start && s[start] == '0') return Error("IPv4 field has octet with leading zero");
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after every digit, so value never goes past 2559 and cannot overflow.
      if (value > 255) return Error("IPv4 field has value >255");
      ++i;
    }
    // No digits here: either a stray character or an empty field, as in "1..2.3.4" or a trailing
    // dot.
    if (i == start) {
      if (i < s.size() && s[i] != '.') return Error(base::Format("unexpected character %q in IPv4 address", s.substr(i, 1)));
      return Error("IPv4 field must have at least one digit");
    }
    // A fifth field is rejected before the shift, so addr never loses its first octet.
    if (fields == 4) return Error("IPv4 address too long");
    addr = addr << 8 | value;
    ++fields;
    if (i == s.size()) break;
    if (s[i] != '.') return Error(base::Format("unexpected character %q in IPv4 address", s.substr(i, 1)));
    ++i;
    // Rejects a dot after the fourth field, as in "1.2.3.4.".
    if (fields == 4) return Error("IPv4 address too long");
  }
  if (fields < 4) return Error("IPv4 address too short");
  out = addr;
  return {};
}

// Subtracting '0' and comparing as unsigned does both bounds in one test, because characters below
// '0' wrap to large values.
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// The common case of a well-formed address, without building errors; false sends the text
// through ParseIPv4 for the reason.
bool ParseIPv4Fast(std::string_view s, uint32_t& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  uint32_t addr = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || !IsDigit(*p)) return false;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    // A field takes at most three digits; a fourth digit is left for the next check, which fails
    // because it is neither '.' nor the end.
    for (int digits = 1; digits < 3 && p != end && IsDigit(*p); ++digits) {
      // A zero followed by more digits fails here, so "01" is refused.
      if (v == 0) return false;
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
    }
    // Three digits can reach 999, so the range is checked once the field is complete.
    if (v > 255) return false;
    addr = addr << 8 | v;
  }
  if (p != end) return false;
  out = addr;
  return true;
}

// RFC 4291 text form: up to eight groups of 1-4 hex digits, at most one "::", an optional
// dotted-decimal IPv4 tail in place of the last two groups. Only the syntax matters here.
Error ParseIPv6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return Error("IPv6 zones cannot be present in a prefix");
  // ellipsis holds the byte offset where "::" stands, or -1 when there is none; i counts address
  // bytes, two per hex group.
  int ellipsis = -1;
  int i = 0;
  // A leading "::" is handled before the loop, because the loop expects a field before each colon;
  // "::" alone is a complete address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return {};
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    while (off < s.size()) {
      int v = base::HexDigitValue(s[off]);
      if (v < 0) break;
      if (off == 4) return Error("each colon-separated field must have at most 4 hex digits");
      acc = acc << 4 | static_cast<unsigned>(v);
      ++off;
    }
    if (off == 0) return Error("each colon-separated field must have at least one digit");
    // A '.' after the digits means they began a dotted IPv4 tail, so ParseIPv4 reparses the same
    // text as decimal.
    if (off < s.size() && s[off] == '.') {
      // Without "::", the tail has to start at byte 12, right after six groups.
      if (ellipsis < 0 && i != 12) return Error("embedded IPv4 address must replace the final 2 fields of the address");
      if (i + 4 > 16) return Error("too many hex fields to fit an embedded IPv4 at the end of the address");
      uint32_t v4 = 0;
      if (Error e = ParseIPv4(s, v4)) return e;
      i += 4;
      s = {};
      break;
    }
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Error(base::Format("unexpected character %q in IPv6 address", s.substr(0, 1)));
    if (s.size() == 1) return Error("colon must be followed by more characters");
    s.remove_prefix(1);
    // A second colon in a row is the "::"; it is recorded at the current byte offset.
    if (s[0] == ':') {
      if (ellipsis >= 0) return Error("multiple :: in address");
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Error("trailing garbage after address");
  if (i < 16 && ellipsis < 0) return Error("address string too short");
  if (i == 16 && ellipsis >= 0) return Error("the :: must expand to at least one field of zeros");
  return {};
}

}  // namespace

base::Result<ParsedPrefix> ParsePrefix(std::string_view text) {
  // rfind splits at the last slash, so anything after an earlier slash stays with the address and
  // fails to parse.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Error("no \"/\"");
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);

  ParsedPrefix out;
  size_t sep = 0;
  while (sep < addr.size() && addr[sep] != '.' && addr[sep] != ':' && addr[sep] != '%') ++sep;
  // Text with no separator, or with a zone mark before any separator, is refused here.
  if (sep == addr.size() || addr[sep] == '%') return Error(base::Format("unable to parse IP address %q", addr));
  out.ipv4 = addr[sep] == '.';
  if (!out.ipv4 || !ParseIPv4Fast(addr, out.prefix.addr)) {
    // ParseIPv4 runs only when the fast path failed, to supply the reason.
    if (Error err = out.ipv4 ? ParseIPv4(addr, out.prefix.addr) : ParseIPv6(addr)) return err;
  }

  int max_bits = out.ipv4 ? 32 : 128;
  // At most three digits and no leading zero: "0" passes, "00" and "024" fail, and "1000" fails on
  // its size.
  if (len.empty() || (len.size() > 1 && len[0] == '0') || len.size() > 3)
    return Error(base::Format("bad prefix length %q", len));
  int bits = 0;
  for (char c : len) {
    if (!IsDigit(c)) return Error(base::Format("bad prefix length %q", len));
    bits = bits * 10 + (c - '0');
  }
  if (bits > max_bits) return Error(base::Format("prefix length %d out of range", bits));
  // IPv6 prefixes keep bits 0 because only IPv4 prefixes are stored.
  out.prefix.bits = out.ipv4 ? bits : 0;
  return out;
}

namespace {

// Decimal text of 0..255, padded to four bytes so that each one is copied with one store.
struct OctetText {
  char text[4];
  uint8_t len;
};
// Built at compile time; the unused bytes of each entry stay zero, so entry 7 holds "7" and three
// zero bytes, with len 1.
constexpr auto kOctets = [] {
  std::array<OctetText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    OctetText& o = table[v];
    if (v >= 100) o.text[o.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.text[o.len++] = static_cast<char>('0' + v / 10 % 10);
    o.text[o.len++] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

inline char* PutOctet(char* out, unsigned v) {
  const OctetText& o = kOctets[v];
  // All four bytes are copied and the pointer advances by len, so bytes past the digits are
  // written and then overwritten by the next store; this is why callers need kMaxPrefixText bytes
  // of room.
  std::memcpy(out, o.text, 4);
  return out + o.len;
}

}  // namespace

char* AppendPrefix(char* out, Ipv4Prefix p) {
  out = PutOctet(out, p.addr >> 24);
  *out++ = '.';
  out = PutOctet(out, p.addr >> 16 & 0xff);
  *out++ = '.';
  out = PutOctet(out, p.addr >> 8 & 0xff);
  *out++ = '.';
  out = PutOctet(out, p.addr & 0xff);
  *out++ = '/';
  // Masking with 0xff keeps the table index in range; a valid prefix has 0 to 32 bits.
  return PutOctet(out, static_cast<unsigned>(p.bits) & 0xff);
}

size_t PrefixTextLength(Ipv4Prefix p) {
  return 4u + kOctets[p.addr >> 24].len + kOctets[p.addr >> 16 & 0xff].len + kOctets[p.addr >> 8 & 0xff].len +
         kOctets[p.addr & 0xff].len + kOctets[static_cast<unsigned>(p.bits) & 0xff].len;
}

std::string Ipv4Prefix::String() const {
  // Larger than kMaxPrefixText, so it also holds AppendPrefix's padded stores.
  char buf[24];
  return std::string(buf, AppendPrefix(buf, *this));
}

}  // namespace routing
