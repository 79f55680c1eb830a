// Request addresses: checked before use, written as curl takes them, and redirect targets
// resolved against them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace http {

// The parts of an address the transport needs.
struct ParsedURL {
  std::string scheme;    // lower case
  std::string hostname;  // without brackets
  std::string port;      // explicit port or empty
  bool has_authority = false;
};

// An ASCII control byte (refused in addresses and method names).
inline bool IsCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Checks `raw`: no control bytes, a scheme (a letter, then letters, digits, '+', '-', '.') before
// the first ':', a host of allowed characters with an optional numeric port (IPv6 in brackets), and
// well-formed % escapes; a malformed address answers `parse "ADDR": REASON`.
base::Result<ParsedURL> ParseURL(std::string_view raw);

// The address as curl takes it: blanks, non-ASCII bytes and a few characters that cannot stand in
// a request line are percent-encoded; the fragment is dropped; everything else goes as given.
std::string WireURL(std::string_view url);

// `location` (absolute or relative) resolved against `base`, or nullopt when it does not parse.
std::optional<std::string> ResolveReference(std::string_view base, const std::string& location);

}  // namespace http
