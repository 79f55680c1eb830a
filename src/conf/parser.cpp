#include "conf/parser.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/format.h"

namespace conf {
namespace {

using base::Error;
using base::Result;

Error Fail(std::string reason, std::string_view offender) {
  ParseError pe{std::move(reason), std::string(offender)};
  std::string msg = pe.Message();
  return Error::WithPayload(std::move(msg), std::move(pe));
}

// --- text helpers -------------------------------------------------------------------------------

// The code point starting at s[i] and its length; invalid bytes count as one-byte non-spaces.
std::pair<char32_t, size_t> RuneAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t r = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    r = r << 6 | (c & 0x3F);
  }
  return {r, n};
}

// Unicode white space, as Go's unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = RuneAt(s, start);
    if (!IsSpace(r)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: find where the last sequence starts, decode it, and stop at a non-space.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, n] = RuneAt(s, i);
    if (i + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// --- numbers, with the number parser's own errors --------------------------------------------

Error NumError(std::string_view fn, std::string_view s, bool range) {
  return base::Errorf("strconv.%s: parsing %s: %s", fn, base::Quote(s), range ? "value out of range" : "invalid syntax");
}

// Decimal signed integer (an optional sign, then digits), 64-bit.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return NumError("Atoi", s, false);
  uint64_t v = 0;
  bool over = false;
  for (char c : d) {
    if (c < '0' || c > '9') return NumError("Atoi", s, false);
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) over = true;
    if (!over) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (over || v > limit) return NumError("Atoi", s, true);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Decimal unsigned integer of at most `bits` bits.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return NumError("ParseUint", s, false);
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return NumError("ParseUint", s, false);
    if (!over && v > (max - static_cast<uint64_t>(c - '0')) / 10) over = true;
    if (!over) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (over) return NumError("ParseUint", s, true);
  return v;
}

Result<uint16_t> ParseMTU(std::string_view s) {
  auto m = Atoi(s);
  if (!m) return m.error();
  if (*m < 576 || *m > 65535) return Fail("Invalid MTU", s);
  return static_cast<uint16_t>(*m);
}

Result<uint16_t> ParsePort(std::string_view s) {
  auto m = Atoi(s);
  if (!m) return m.error();
  if (*m < 0 || *m > 65535) return Fail("Invalid port", s);
  return static_cast<uint16_t>(*m);
}

Result<uint16_t> ParseUint16(std::string_view s, std::string_view name) {
  auto m = Atoi(s);
  if (!m) return m.error();
  if (*m < 0 || *m > 65535) return Fail(base::Format("Invalid %s", name), s);
  return static_cast<uint16_t>(*m);
}

Result<uint16_t> ParsePersistentKeepalive(std::string_view s) {
  if (s == "off") return uint16_t{0};
  auto m = Atoi(s);
  if (!m) return m.error();
  if (*m < 0 || *m > 65535) return Fail("Invalid persistent keepalive", s);
  return static_cast<uint16_t>(*m);
}

Result<bool> ParseTableOff(std::string_view s) {
  if (s == "off") return true;
  if (s == "auto" || s == "main") return false;
  auto v = ParseUint(s, 32);
  if (!v) return v.error();
  return false;
}

// A magic header: one 32-bit number, or "min-max" split at the first "-", with min <= max.
Result<std::string> ParseMagicHeader(std::string_view s, std::string_view name) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseUint(s, 32)) return Fail(base::Format("Invalid %s", name), s);
    return std::string(s);
  }
  auto lo = ParseUint(s.substr(0, dash), 32);
  if (!lo) return Fail(base::Format("Invalid %s min value", name), s);
  auto hi = ParseUint(s.substr(dash + 1), 32);
  if (!hi) return Fail(base::Format("Invalid %s max value", name), s);
  if (*hi < *lo) return Fail(base::Format("Invalid %s range: min > max", name), s);
  return std::string(s);
}

// --- keys, in standard base64 with padding ----------------------------------------------------

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped. On failure, the offset of the first bad
// byte, in the words of the usual decoder error.
Result<std::string> DecodeBase64(std::string_view src) {
  auto corrupt = [](size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); };
  auto is_nl = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  size_t si = 0;
  while (true) {
    int vals[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - static_cast<size_t>(j));
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      int v = Base64Value(in);
      if (v >= 0) {
        vals[j] = v;
        continue;
      }
      if (is_nl(static_cast<char>(in))) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && is_nl(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && is_nl(src[si])) ++si;
      if (si < src.size()) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t v = static_cast<uint32_t>(vals[0]) << 18 | static_cast<uint32_t>(vals[1]) << 12 |
                 static_cast<uint32_t>(vals[2]) << 6 | static_cast<uint32_t>(vals[3]);
    out += static_cast<char>(v >> 16);
    if (dlen > 2) out += static_cast<char>(v >> 8 & 0xff);
    if (dlen > 3) out += static_cast<char>(v & 0xff);
    if (end) return out;
  }
}

Result<Key> ParseKeyBase64(std::string_view s) {
  auto raw = DecodeBase64(s);
  if (!raw) return Fail(base::Format("Invalid key: %v", raw.error()), s);
  if (raw->size() != 32) return Fail("Keys must decode to exactly 32 bytes", s);
  Key k;
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

// --- addresses, lists, endpoints -------------------------------------------------------------

// A literal address as the configuration keeps it: an IPv4-mapped IPv6 address becomes IPv4.
std::optional<base::IpAddr> ParseIp(std::string_view s) {
  auto ip = base::IpAddr::Parse(s);
  if (ip) *ip = ip->Unmapped();
  return ip;
}

Result<base::IpPrefix> ParseIpPrefix(std::string_view s) {
  std::string_view addr = s, prefix;
  bool has_prefix = false;
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    addr = s.substr(0, slash);
    prefix = s.substr(slash + 1);
    has_prefix = true;
  }
  auto ip = ParseIp(addr);
  if (!ip) return Fail("Invalid IP address", s);
  base::IpPrefix out{*ip, static_cast<uint8_t>(ip->BitLen())};
  if (has_prefix) {
    if (prefix.empty() || prefix.size() > 3) return Fail("Invalid network prefix length", s);
    int n = 0;
    for (char c : prefix) {
      if (c < '0' || c > '9') return Fail("Invalid network prefix length", s);
      n = n * 10 + (c - '0');
    }
    if (n > ip->BitLen()) return Fail("Invalid network prefix length", s);
    out.bits = static_cast<uint8_t>(n);
  }
  return out;
}

Result<std::vector<std::string_view>> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view item = Trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.empty()) return Fail("Two commas in a row", s);
    out.push_back(item);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// A comma list of address[/prefix] items, appended to `out`.
Error AppendCidrs(std::string_view value, std::vector<base::IpPrefix>& out) {
  auto items = SplitList(value);
  if (!items) return items.error();
  for (auto item : *items) {
    auto c = ParseIpPrefix(item);
    if (!c) return c.error();
    out.push_back(*c);
  }
  return {};
}

Result<Endpoint> ParseEndpoint(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail("Missing port from endpoint", s);
  std::string_view host = s.substr(0, colon);
  std::string_view port_text = s.substr(colon + 1);
  if (host.empty()) return Fail("Invalid endpoint host", "");
  auto port = ParsePort(port_text);
  if (!port) return port.error();
  if (host.front() == '[' || host.back() == ']' || host.find(':') != std::string_view::npos) {
    bool ok = host.size() > 3 && host.front() == '[' && host.back() == ']' && host.find(':') != std::string_view::npos;
    if (ok) {
      size_t end = host.size() - 1;
      if (size_t pct = host.rfind('%'); pct != std::string_view::npos && pct > 1) end = pct;
      ok = ParseIp(host.substr(1, end - 1)).has_value();
    }
    if (!ok) return Fail("Brackets must contain an IPv6 address", host);
    host = host.substr(1, host.size() - 2);
  }
  return Endpoint{std::string(host), *port};
}

// --- sections ---------------------------------------------------------------------------------

template <class T>
bool Take(Result<T>&& r, T& into, Error& err) {
  if (!r) {
    err = r.error();
    return false;
  }
  into = std::move(*r);
  return true;
}

Error ParseInterfaceKey(Interface& in, const std::string& key, std::string_view value) {
  Error err;
  auto u16 = [&](uint16_t& field, std::string_view name) { Take(ParseUint16(value, name), field, err); };
  auto header = [&](std::string& field, std::string_view name) { Take(ParseMagicHeader(value, name), field, err); };
  if (key == "privatekey") {
    Take(ParseKeyBase64(value), in.PrivateKey, err);
  } else if (key == "listenport") {
    Take(ParsePort(value), in.ListenPort, err);
  } else if (key == "mtu") {
    Take(ParseMTU(value), in.MTU, err);
  } else if (key == "address") {
    return AppendCidrs(value, in.Addresses);
  } else if (key == "dns") {
    auto items = SplitList(value);
    if (!items) return items.error();
    for (auto item : *items) {
      if (auto ip = ParseIp(item))
        in.DNS.push_back(*ip);
      else
        in.DNSSearch.emplace_back(item);
    }
  } else if (key == "preup") {
    in.PreUp = value;
  } else if (key == "postup") {
    in.PostUp = value;
  } else if (key == "predown") {
    in.PreDown = value;
  } else if (key == "postdown") {
    in.PostDown = value;
  } else if (key == "table") {
    Take(ParseTableOff(value), in.TableOff, err);
  } else if (key == "jc") {
    u16(in.JunkPacketCount, "junkPacketCount");
  } else if (key == "jmin") {
    u16(in.JunkPacketMinSize, "junkPacketMinSize");
  } else if (key == "jmax") {
    u16(in.JunkPacketMaxSize, "junkPacketMaxSize");
  } else if (key == "s1") {
    u16(in.InitPacketJunkSize, "initPacketJunkSize");
  } else if (key == "s2") {
    u16(in.ResponsePacketJunkSize, "responsePacketJunkSize");
  } else if (key == "s3") {
    u16(in.CookieReplyPacketJunkSize, "cookieReplyPacketJunkSize");
  } else if (key == "s4") {
    u16(in.TransportPacketJunkSize, "transportPacketJunkSize");
  } else if (key == "h1") {
    header(in.InitPacketMagicHeader, "initPacketMagicHeader");
  } else if (key == "h2") {
    header(in.ResponsePacketMagicHeader, "responsePacketMagicHeader");
  } else if (key == "h3") {
    header(in.UnderloadPacketMagicHeader, "underloadPacketMagicHeader");
  } else if (key == "h4") {
    header(in.TransportPacketMagicHeader, "transportPacketMagicHeader");
  } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    in.IPackets[key] = value;
  } else if (key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3') {
    in.JPackets[key] = value;
  } else if (key == "itime") {
    auto v = ParseUint(value, 32);
    if (!v) return base::Errorf("itime parse uint32: %w", v.error());
    in.ITime = static_cast<uint32_t>(*v);
  } else if (key == "obfspsk") {
    Take(ParseKeyBase64(value), in.ObfsPsk, err);
  } else {
    return Fail("Invalid key for [Interface] section", key);
  }
  return err;
}

Error ParsePeerKey(Peer& p, const std::string& key, std::string_view value) {
  Error err;
  if (key == "publickey") {
    Take(ParseKeyBase64(value), p.PublicKey, err);
  } else if (key == "presharedkey") {
    Take(ParseKeyBase64(value), p.PresharedKey, err);
  } else if (key == "allowedips") {
    return AppendCidrs(value, p.AllowedIPs);
  } else if (key == "endpoint") {
    Take(ParseEndpoint(value), p.Endpoint, err);
  } else if (key == "persistentkeepalive") {
    Take(ParsePersistentKeepalive(value), p.PersistentKeepalive, err);
  } else {
    return Fail("Invalid key for [Peer] section", key);
  }
  return err;
}

bool MayBeEmpty(const std::string& key) {
  if (key == "itime") return true;
  if (key.size() != 2) return false;
  return (key[0] == 'i' && key[1] >= '1' && key[1] <= '5') || (key[0] == 'j' && key[1] >= '1' && key[1] <= '3');
}

// --- other encodings ----------------------------------------------------------------------------

// The text converted from `charset` to UTF-8, or nullopt when it does not convert.
std::optional<std::string> Decode(std::string_view text, const char* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  bool ok = true;
  while (true) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t rc = iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state once the input is consumed.
        o = buf.data();
        o_left = buf.size();
        iconv(cd, nullptr, nullptr, &o, &o_left);
        out.append(buf.data(), buf.size() - o_left);
        break;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    ok = false;  // EILSEQ or EINVAL (an invalid or truncated sequence)
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

constexpr std::string_view kReservedNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                               "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                               "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

std::string ParseError::Message() const { return base::Format("%s: %q", Reason, Offender); }

bool TunnelNameIsValid(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  std::string upper(name);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto reserved : kReservedNames)
    if (upper == reserved) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || std::strchr("/\\<>:\"|?*$\t", c) != nullptr) return false;
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::strchr("_=+.-", c) != nullptr;
    if (!allowed) return false;
  }
  return true;
}

Result<Config> FromWgQuick(std::string_view text, std::string_view name) {
  if (!TunnelNameIsValid(name)) return Fail("Tunnel name is not valid", name);
  Config conf;
  conf.Name = std::string(name);
  conf.Interface.MTU = kDefaultMTU;
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  Peer peer;
  bool peer_open = false;
  auto close_peer = [&] {
    if (peer_open) conf.Peers.push_back(std::move(peer));
    peer = Peer{};
    peer_open = false;
  };

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    std::string lower = ToLowerASCII(line);
    if (lower == "[interface]") {
      close_peer();
      section = Section::kInterface;
      continue;
    }
    if (lower == "[peer]") {
      close_peer();
      peer_open = true;
      section = Section::kPeer;
      continue;
    }
    if (section == Section::kNone) return Fail("Line must occur in a section", line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("Config key is missing an equals separator", line);
    std::string key(Trim(std::string_view(lower).substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.empty()) {
      if (MayBeEmpty(key)) continue;
      return Fail("Key must have a value", line);
    }
    Error err = section == Section::kInterface ? ParseInterfaceKey(conf.Interface, key, value)
                                               : ParsePeerKey(peer, key, value);
    if (err) return err;
  }
  close_peer();

  if (IsZero(conf.Interface.PrivateKey)) return Fail("An interface must have a private key", "[none specified]");
  for (const auto& p : conf.Peers)
    if (IsZero(p.PublicKey)) return Fail("All peers must have public keys", "[none specified]");
  return conf;
}

Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, std::string_view name) {
  auto first = FromWgQuick(text, name);
  if (first) return first;
  for (const char* charset : {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE"}) {
    auto decoded = Decode(text, charset);
    if (!decoded) continue;
    auto c = FromWgQuick(*decoded, name);
    if (c) return c;
  }
  return first;
}

}  // namespace conf
