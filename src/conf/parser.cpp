/*
 * Parses wg-quick INI text into a Config line by line. FromWgQuick tracks the current section,
 * cuts comments, and hands each key, lower-cased, with its value to ParseInterfaceKey or
 * ParsePeerKey. Those dispatch to the value parsers and return the first Error. Peers are built in
 * a local value and appended when the next section starts or the text ends. Failures made by Fail
 * carry a ParseError payload (reason plus offending text). FromWgQuickWithUnknownEncoding retries
 * the whole parse on the text converted from several charsets.
 */
#include "conf/parser.h"

#include <cstring>

#include "base/base64.h"
#include "base/charset.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace conf {
namespace {

using base::Error;
using base::Result;

Error Fail(std::string reason, std::string_view offender) {
  ParseError pe{std::move(reason), std::string(offender)};
  std::string msg = pe.Message();
  // The message is the reason and the quoted offending text, and the ParseError also rides along
  // as the payload, so callers can show either.
  return Error::WithPayload(std::move(msg), std::move(pe));
}

// --- numbers ----------------------------------------------------------------------------------

Result<uint16_t> ParseMTU(std::string_view s) {
  // An Atoi failure is passed on unchanged, so a non-number reports a strconv.Atoi message, not
  // "Invalid MTU"; only the range 576 to 65535 is checked here.
  auto m = base::Atoi(s);
  if (!m) return m.error();
  if (*m < 576 || *m > 65535) return Fail("Invalid MTU", s);
  return static_cast<uint16_t>(*m);
}

Result<uint16_t> ParsePort(std::string_view s) {
  auto m = base::Atoi(s);
  if (!m) return m.error();
  if (*m < 0 || *m > 65535) return Fail("Invalid port", s);
  return static_cast<uint16_t>(*m);
}

Result<uint16_t> ParseUint16(std::string_view s, std::string_view name) {
  auto m = base::Atoi(s);
  if (!m) return m.error();
  if (*m < 0 || *m > 65535) return Fail(base::Format("Invalid %s", name), s);
  return static_cast<uint16_t>(*m);
}

Result<uint16_t> ParsePersistentKeepalive(std::string_view s) {
  // "off" is taken as 0; any other text must be a number from 0 to 65535.
  if (s == "off") return uint16_t{0};
  auto m = base::Atoi(s);
  if (!m) return m.error();
  if (*m < 0 || *m > 65535) return Fail("Invalid persistent keepalive", s);
  return static_cast<uint16_t>(*m);
}

Result<bool> ParseTableOff(std::string_view s) {
  if (s == "off") return true;
  if (s == "auto" || s == "main") return false;
  // A routing table number only has to parse as a 32-bit value; it leaves TableOff false, like
  // "auto" and "main".
  auto v = base::ParseUint(s, 32);
  if (!v) return v.error();
  return false;
}

// A magic header: one 32-bit number, or "min-max" split at the first "-", with min <= max.
Result<std::string> ParseMagicHeader(std::string_view s, std::string_view name) {
  // Splits at the first dash: "5-3" fails with "min > max", "5-" fails on the empty max, and "-5"
  // fails on the empty min, since ParseUint takes no sign.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!base::ParseUint(s, 32)) return Fail(base::Format("Invalid %s", name), s);
    return std::string(s);
  }
  auto lo = base::ParseUint(s.substr(0, dash), 32);
  if (!lo) return Fail(base::Format("Invalid %s min value", name), s);
  auto hi = base::ParseUint(s.substr(dash + 1), 32);
  if (!hi) return Fail(base::Format("Invalid %s max value", name), s);
  if (*hi < *lo) return Fail(base::Format("Invalid %s range: min > max", name), s);
  return std::string(s);
}

// --- keys, in standard base64 with padding ----------------------------------------------------

Result<Key> ParseKeyBase64(std::string_view s) {
  auto raw = base::DecodeBase64(s, base::Base64::kStd);
  // Only standard padded base64 decodes; the key is then checked for exactly 32 bytes.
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
    auto n = base::ParseUint(prefix, 16);
    // The three-character limit rejects padded forms such as "0032"; the length must also not
    // exceed the width of the address family actually parsed.
    if (prefix.size() > 3 || !n || *n > static_cast<uint64_t>(ip->BitLen())) return Fail("Invalid network prefix length", s);
    out.bits = static_cast<uint8_t>(*n);
  }
  return out;
}

Result<std::vector<std::string_view>> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view item = base::TrimSpace(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Every item is trimmed and must be non-empty, so "a,,b", a trailing comma, and a list of
    // spaces all fail here.
    if (item.empty()) return Fail("Two commas in a row", s);
    out.push_back(item);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// A comma list of address[/prefix] items, appended to `out`.
Error AppendCidrs(std::string_view value, std::vector<base::IpPrefix>& out) {
  // Stops at the first bad item; the whole parse fails with it, so partly appended items never
  // escape.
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
  // Splits at the last colon so that the port follows a bracketed IPv6 host:
  // "[fe80::1%eth0]:51820" gives host "[fe80::1%eth0]" and port 51820.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail("Missing port from endpoint", s);
  std::string_view host = s.substr(0, colon);
  std::string_view port_text = s.substr(colon + 1);
  if (host.empty()) return Fail("Invalid endpoint host", "");
  // The port is checked before the host's brackets, so a bad port is reported even when the host
  // is malformed too.
  auto port = ParsePort(port_text);
  if (!port) return port.error();
  // Any bracket, or a colon in the host, demands the full bracketed IPv6 form: "::1:51820" splits
  // into host "::1" and fails here.
  if (host.front() == '[' || host.back() == ']' || host.find(':') != std::string_view::npos) {
    bool ok = host.size() > 3 && host.front() == '[' && host.back() == ']' && host.find(':') != std::string_view::npos;
    if (ok) {
      size_t end = host.size() - 1;
      // Only the part before a '%' zone must parse as an address; the zone is kept in the host
      // after the brackets are stripped.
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
  // The lambdas write into the shared err, which the function returns at its end.
  auto u16 = [&](uint16_t& field, std::string_view name) { Take(ParseUint16(value, name), field, err); };
  auto header = [&](std::string& field, std::string_view name) { Take(ParseMagicHeader(value, name), field, err); };
  if (key == "privatekey") {
    Take(ParseKeyBase64(value), in.PrivateKey, err);
  } else if (key == "listenport") {
    Take(ParsePort(value), in.ListenPort, err);
  } else if (key == "mtu") {
    Take(ParseMTU(value), in.MTU, err);
  } else if (key == "address") {
    // Address, DNS and AllowedIPs append across repeated keys; other keys overwrite what an
    // earlier line set.
    return AppendCidrs(value, in.Addresses);
  } else if (key == "dns") {
    auto items = SplitList(value);
    if (!items) return items.error();
    for (auto item : *items) {
      // Items that parse as addresses become DNS servers; anything else is kept as a search
      // domain, without any check.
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
    // The i1 to i5 and j1 to j3 packets, and the hooks above, are stored as written, without
    // parsing.
    in.IPackets[key] = value;
  } else if (key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3') {
    in.JPackets[key] = value;
  } else if (key == "itime") {
    auto v = base::ParseUint(value, 32);
    // %w wraps the strconv error, so the cause stays reachable from the returned Error.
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
  // These keys may appear with nothing after '='; such a line is skipped and the field stays
  // unset.
  if (key == "itime") return true;
  if (key.size() != 2) return false;
  return (key[0] == 'i' && key[1] >= '1' && key[1] <= '5') || (key[0] == 'j' && key[1] >= '1' && key[1] <= '3');
}

// Device names that cannot serve as file names; they are compared with the whole tunnel name,
// ignoring case.
constexpr std::string_view kReservedNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                               "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                               "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

std::string ParseError::Message() const { return base::Format("%s: %q", Reason, Offender); }

bool TunnelNameIsValid(std::string_view name) {
  // 1 to 32 bytes, not equal to a reserved device name, drawn only from ASCII letters, digits and
  // "_=+.-".
  if (name.empty() || name.size() > 32) return false;
  for (auto reserved : kReservedNames)
    if (base::EqualFoldASCII(name, reserved)) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The u < 32 test must come before the strchr calls: strchr matches the terminator for a NUL
    // byte, so the allowed-set test alone would accept NUL.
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
  // The MTU starts at the default, so a file without an MTU line yields 1420, not 0.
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
  // The last line may lack a newline: pos moves past the end only after that line, and an empty
  // text is read as one empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    // A '#' anywhere ends the line, inside values too; TrimSpace then also removes a '\r' left
    // from CRLF endings.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    std::string lower = base::AsciiLower(line);
    if (lower == "[interface]") {
      // Entering any section closes a peer still open, so a later [Interface] merges into the
      // interface and ends the peer before it.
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
    // Only blank and comment lines may come before the first section header.
    if (section == Section::kNone) return Fail("Line must occur in a section", line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("Config key is missing an equals separator", line);
    // AsciiLower keeps the length, so eq, found in line, also marks the key in lower. The key is
    // lower-cased but the value keeps its case, which base64 keys need.
    std::string key(base::TrimSpace(std::string_view(lower).substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (value.empty()) {
      if (MayBeEmpty(key)) continue;
      return Fail("Key must have a value", line);
    }
    Error err = section == Section::kInterface ? ParseInterfaceKey(conf.Interface, key, value)
                                               : ParsePeerKey(peer, key, value);
    if (err) return err;
  }
  // The last peer is appended only here, when the text ends.
  close_peer();

  // A key that no line set stays zero-filled, so a missing private key or peer public key is
  // caught after the whole text has been read.
  if (IsZero(conf.Interface.PrivateKey)) return Fail("An interface must have a private key", "[none specified]");
  for (const auto& p : conf.Peers)
    if (IsZero(p.PublicKey)) return Fail("All peers must have public keys", "[none specified]");
  return conf;
}

Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, std::string_view name) {
  // The text is parsed as it is first; the charset conversions are tried only if that fails.
  auto first = FromWgQuick(text, name);
  if (first) return first;
  for (const char* charset : {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE"}) {
    auto decoded = base::ConvertToUTF8(text, charset);
    if (!decoded) continue;
    auto c = FromWgQuick(*decoded, name);
    if (c) return c;
  }
  // If no conversion yields a valid config, the error from the unconverted text is returned, not
  // one from a conversion.
  return first;
}

}  // namespace conf
