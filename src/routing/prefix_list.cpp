/*
 * Turns a route list body into IPv4 prefixes with their host bits cleared. ParsePrefixList looks
 * at the first non-blank character and dispatches to the JSON array parser, the JSON object parser
 * or the line-based text parser. All three pass each entry through ParsePrefix and fail the whole
 * body on the first bad or non-IPv4 entry. The array parser tries objects with a hostname first
 * and falls back to plain strings.
 */
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {
namespace {

using base::Error;
using base::Errorf;
using base::Result;

constexpr size_t kMaxLine = 1 << 20;

struct hostEntry {
  std::string Hostname;
  BRENVO_RECORD(hostEntry, BRENVO_FIELD(Hostname, "hostname"))
};

struct prefixesDocument {
  std::vector<std::string> Prefixes;
  BRENVO_RECORD(prefixesDocument, BRENVO_FIELD(Prefixes, "prefixes"))
};

// Converts list elements (texts, or the hostnames of entries) in order; empty ones are skipped.
template <class T, class Text>
Result<std::vector<Ipv4Prefix>> prefixesFrom(const std::vector<T>& items, Text text) {
  std::vector<Ipv4Prefix> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view s = base::TrimSpace(text(items[i]));
    if (s.empty()) continue;
    auto parsed = ParsePrefix(s);
    // i counts skipped empty items too, so the reported number is the element's position in the
    // source array.
    if (!parsed) return Errorf("entry %d: %q: %w", i, s, parsed.error());
    if (!parsed->ipv4) return Errorf("entry %d: %q: expected IPv4 prefix", i, s);
    out.push_back(parsed->prefix.Masked());
  }
  return out;
}

Result<std::vector<Ipv4Prefix>> prefixesFromStrings(const std::vector<std::string>& items) {
  return prefixesFrom(items, [](const std::string& s) -> std::string_view { return s; });
}

Result<std::vector<Ipv4Prefix>> prefixesFromEntries(const std::vector<hostEntry>& items) {
  return prefixesFrom(items, [](const hostEntry& e) -> std::string_view { return e.Hostname; });
}

Result<std::vector<Ipv4Prefix>> parseObjectJSON(std::string_view text) {
  auto doc = base::json::Unmarshal<prefixesDocument>(text);
  if (!doc) return Errorf("json object: %w", doc.error());
  return prefixesFromStrings(doc->Prefixes);
}

Result<std::vector<Ipv4Prefix>> parseArrayJSON(std::string_view text) {
  auto dom = base::json::Parse(text);
  // Both parts of the message carry the same DOM error, because neither shape could be tried.
  if (!dom) return Errorf("json array (both shapes failed): entries=%v strings=%v", dom.error(), dom.error());
  auto entries = base::json::FromDom<std::vector<hostEntry>>(*dom);
  if (entries) {
    // An array such as [{"x":1}] decodes as entries with empty hostnames; requiring at least one
    // non-blank hostname sends it on to the string attempt instead of returning an empty list.
    bool usable = std::any_of(entries->begin(), entries->end(),
                              [](const hostEntry& e) { return !base::TrimSpace(e.Hostname).empty(); });
    if (usable) return prefixesFromEntries(*entries);
  }
  auto strings = base::json::FromDom<std::vector<std::string>>(*dom);
  if (strings) return prefixesFromStrings(*strings);
  // Neither shape decoded, so both reasons are reported.
  if (!entries) return Errorf("json array (both shapes failed): entries=%v strings=%v", entries.error(), strings.error());
  // Entries decoded but none had a hostname, and strings failed, so only the string error is
  // reported.
  return Errorf("json array: %w", strings.error());
}

Result<std::vector<Ipv4Prefix>> parseTextList(std::string_view body) {
  std::vector<Ipv4Prefix> out;
  // Estimates one prefix per 16 bytes, so a 160 000-byte body reserves 10 016 slots.
  out.reserve(body.size() / 16 + 16);  // a typical line is "a.b.c.d/nn" and its line end
  int number = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    const char* nl = static_cast<const char*>(std::memchr(body.data() + pos, '\n', body.size() - pos));
    size_t end = nl ? static_cast<size_t>(nl - body.data()) : body.size();
    std::string_view line = body.substr(pos, end - pos);
    // A final line without a newline still gets parsed, and pos then ends the loop.
    pos = nl ? end + 1 : body.size();
    // Measured before the CR is removed, so the 1 MiB limit includes it.
    if (line.size() > kMaxLine) return Errorf("scan: %w", Error("line longer than 1048576 bytes"));
    // Blank and comment lines are counted too, so error numbers match the body's own line numbers.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto parsed = ParsePrefix(line);
    if (!parsed) return Errorf("line %d: %q: %w", number, line, parsed.error());
    if (!parsed->ipv4) return Errorf("line %d: %q: expected IPv4 prefix", number, line);
    out.push_back(parsed->prefix.Masked());
  }
  return out;
}

}  // namespace

Result<std::vector<Ipv4Prefix>> ParsePrefixList(std::string_view body) {
  // Leading blanks are skipped only to choose the format; the text parser still gets the whole
  // body.
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Error("empty body");
  switch (body[first]) {
    case '[':
      return parseArrayJSON(body.substr(first));
    case '{':
      return parseObjectJSON(body.substr(first));
    default:
      return parseTextList(body);
  }
}

}  // namespace routing
