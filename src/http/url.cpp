/*
 * Checks request addresses, rewrites them for the wire, and resolves redirect targets. ParseURL
 * walks the text in one pass: it cuts the fragment, reads the scheme, sets the query aside, splits
 * the authority into host and port, and then checks % escapes in the path that remains. Every
 * failure goes through ParseError, so it reads `parse "ADDR": REASON`. ResolveReference gives
 * libcurl's URL parser the WireURL form of the base, then applies a Location value on top of it.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"

namespace http {

namespace {

// Characters accepted unescaped in a host name: letters, digits, non-ASCII bytes and -._~!$&'()*+,;=:[]<>"%.
bool HostCharOK(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  // strchr also matches the terminating NUL when c is 0, so zero is excluded explicitly.
  return std::strchr("-._~!$&'()*+,;=:[]<>\"%", c) != nullptr && c != 0;
}

base::Error ParseError(std::string_view url, std::string_view reason) {
  return base::Errorf("parse %q: %s", url, reason);
}

bool ValidEscapes(std::string_view s, std::string* bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it; for "a%4" (i=1, size 3) the check fails and `bad` gets
    // the truncated "%4".
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
    // Skips the two digits so they are not scanned again as plain characters.
    i += 2;
  }
  return true;
}

}  // namespace

base::Result<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (IsCTL(c)) return ParseError(raw, "net/url: invalid control character in URL");
  ParsedURL out;
  std::string_view rest = raw;
  // The fragment is cut before any other step, so text after '#' is never checked for host, port
  // or escape rules.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme, so "1a:b" keeps all its text as
      // the rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      out.scheme = base::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character, such as '/' in "/x", ends the scan without a scheme.
    break;
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  (void)query;  // sent as given, not checked or re-encoded
  if (rest.substr(0, 2) == "//") {
    out.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Only the text after the last '@' is kept, so user information is dropped and never checked.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return ParseError(raw, base::Format("invalid port %q after host", after));
        port = after.substr(1);
      }
      // For "[::1]:8080", close is 4, host becomes "::1" and port "8080".
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      // Without brackets the last ':' splits, so "h:80" gives host "h" and port "80"; "h:" leaves
      // an empty port, which passes the digit check.
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (unsigned char c : port)
      if (!std::isdigit(c)) return ParseError(raw, base::Format("invalid port %q after host", ":" + std::string(port)));
    for (unsigned char c : host)
      if (!HostCharOK(c)) return ParseError(raw, base::Format("invalid character %q in host name", std::string(1, c)));
    out.hostname = std::string(host);
    out.port = std::string(port);
  }
  std::string bad;
  // Only the path is checked for escapes; the host and the query were split off before this.
  if (!ValidEscapes(rest, &bad)) return ParseError(raw, base::Format("invalid URL escape %q", bad));
  return out;
}

std::string WireURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  for (unsigned char c : url) {
    // A blank becomes "%20"; '%' itself is not in the set, so existing escapes pass through
    // unchanged.
    if (c == ' ' || c >= 0x80 || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      base::AppendHexByte(out, c, true);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> ResolveReference(std::string_view base, const std::string& location) {
  CURLU* h = curl_url();
  std::optional<std::string> next;
  // The base is set first so that a relative location resolves against it; CURLU_URLENCODE lets
  // the location carry blanks and similar bytes.
  if (curl_url_set(h, CURLUPART_URL, WireURL(base).c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* out = nullptr;
    // An empty result counts as failure, the same as a parse error.
    if (curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK && out && *out) next = out;
    curl_free(out);
  }
  // The handle is released whether or not resolution succeeded.
  curl_url_cleanup(h);
  return next;
}

}  // namespace http
