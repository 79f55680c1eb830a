/*
 * Rewrites a tunnel configuration so every [Peer] section gets new AllowedIPs lines. splitSections
 * breaks the text into sections, each led by a header and holding views into the original text.
 * RewriteAllowedIPs writes the headers back, formats the allowed block once with writeAllowedIPs
 * under the first peer, copies those bytes for later peers and drops the peers' old AllowedIPs
 * lines. AllowedIPsLength must match writeAllowedIPs byte for byte, because the writer sizes the
 * string from it before filling it through a raw pointer.
 */
#include <cstring>

#include "base/strings.h"
#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {
namespace {

constexpr int kDefaultPerLine = 200;

std::string_view TrimBlanksLeft(std::string_view s) {
  size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

bool IsHeader(std::string_view trimmed) {
  // There must be something between the brackets, so "[]" is not a header.
  return trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

constexpr std::string_view kAllowedKey = "AllowedIPs = ";
constexpr std::string_view kAllowedIPv6 = "AllowedIPs = ::/0\n";

size_t PerLine(int per_line) { return static_cast<size_t>(per_line > 0 ? per_line : kDefaultPerLine); }

// Exact length of what writeAllowedIPs appends.
size_t AllowedIPsLength(const std::vector<Ipv4Prefix>& allowed, bool ipv6, int per_line) {
  // Ceiling division: 450 prefixes at 200 per line give 3 lines.
  size_t lines = (allowed.size() + PerLine(per_line) - 1) / PerLine(per_line);
  // Each line pays for the key and its newline, and every prefix after the first on a line pays
  // for ", ": 3 lines and 450 prefixes cost 3 * 14 + 447 * 2 = 936 bytes before the prefix texts.
  size_t n = lines * (kAllowedKey.size() + 1) + (allowed.size() - lines) * 2 + (ipv6 ? kAllowedIPv6.size() : 0);
  for (const Ipv4Prefix& p : allowed) n += PrefixTextLength(p.Masked());
  return n;
}

}  // namespace

// Lines before the first header form a section with an empty header; the views are valid only
// while `text` lives.
std::vector<Section> splitSections(std::string_view text) {
  std::vector<Section> sections;
  Section current;
  size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    size_t end = nl ? static_cast<size_t>(nl - text.data()) : text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = nl ? end + 1 : text.size();
    std::string_view trimmed = base::TrimSpace(line);
    if (IsHeader(trimmed)) {
      if (!current.header.empty() || !current.body.empty()) sections.push_back(std::move(current));
      current = Section{trimmed, {}};
    } else {
      // Body lines keep their original spacing and any CR; only headers are trimmed.
      current.body.push_back(line);
    }
  }
  if (!current.header.empty() || !current.body.empty()) sections.push_back(std::move(current));
  return sections;
}

bool sectionIs(std::string_view header, std::string_view name) {
  if (header.size() < 2 || header.front() != '[' || header.back() != ']') return false;
  // Compared without case and with inner blanks ignored, so "[ peer ]" matches "Peer".
  return base::EqualFoldASCII(base::TrimSpace(header.substr(1, header.size() - 2)), name);
}

bool isAllowedIPsLine(std::string_view line) {
  line = TrimBlanksLeft(line);
  // The key is matched without case, then '=' must follow after optional blanks.
  if (line.size() < 10 || !base::EqualFoldASCII(line.substr(0, 10), "AllowedIPs")) return false;
  std::string_view rest = TrimBlanksLeft(line.substr(10));
  return !rest.empty() && rest.front() == '=';
}

void writeAllowedIPs(std::string& out, const std::vector<Ipv4Prefix>& allowed, bool ipv6, int per_line) {
  if (allowed.empty()) {
    if (ipv6) out += kAllowedIPv6;
    return;
  }
  const size_t chunk = PerLine(per_line);
  const size_t start = out.size();
  // The IPv6 line is left out of this length because it is appended later with +=.
  const size_t length = AllowedIPsLength(allowed, false, per_line);
  // Slack for AppendPrefix's padded stores past the last prefix; cut off again below.
  out.resize(start + length + kMaxPrefixText);
  char* p = out.data() + start;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i % chunk == 0) {
      // Each line after the first starts with a newline; the last line's newline is written after
      // the loop.
      if (i) *p++ = '\n';
      std::memcpy(p, kAllowedKey.data(), kAllowedKey.size());
      p += kAllowedKey.size();
    } else {
      *p++ = ',';
      *p++ = ' ';
    }
    p = AppendPrefix(p, allowed[i].Masked());
  }
  *p++ = '\n';
  // Cuts the slack back to the exact length, dropping AppendPrefix's extra bytes.
  out.resize(start + length);
  if (ipv6) out += kAllowedIPv6;
}

base::Result<std::string> RewriteAllowedIPs(std::string_view config, const std::vector<Ipv4Prefix>& allowed, bool ipv6,
                                            int per_line) {
  if (allowed.empty()) return base::Error("no V4Prefixes given");
  std::vector<Section> sections = splitSections(config);

  size_t peers = 0;
  for (const Section& s : sections) peers += sectionIs(s.header, "Peer") ? 1 : 0;
  if (peers == 0) return base::Error("no [Peer] section found in config");

  // The allowed lines are written once, under the first peer header, and copied for the others.
  std::string out;
  // Capacity for every peer's lines at the longest prefix texts: reserving does not touch the pages.
  size_t lines = allowed.size() / PerLine(per_line) + 1;
  size_t block = allowed.size() * (kMaxPrefixText + 2) + lines * (kAllowedKey.size() + 1) + kAllowedIPv6.size();
  out.reserve(config.size() + 8192 + peers * block + kMaxPrefixText);
  size_t block_at = 0, block_len = 0;
  for (const Section& s : sections) {
    if (!s.header.empty()) {
      out += s.header;
      out += '\n';
    }
    bool peer = sectionIs(s.header, "Peer");
    // block_len is still 0 only at the first peer; the block goes right after its header, before
    // its body lines.
    if (peer && block_len == 0) {
      block_at = out.size();
      writeAllowedIPs(out, allowed, ipv6, per_line);
      block_len = out.size() - block_at;
    } else if (peer) {
      // Later peers get a byte copy of the first peer's block, so the prefixes are formatted only
      // once.
      out.append(out, block_at, block_len);
    }
    for (std::string_view line : s.body) {
      // Old AllowedIPs lines are dropped only in peer sections; other sections keep theirs.
      if (peer && isAllowedIPsLine(line)) continue;
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace routing
