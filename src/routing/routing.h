// Split routing: a country's IPv4 prefix list (downloaded, cached or built in), its complement
// within the public IPv4 space, and the rewrite of a tunnel configuration's AllowedIPs lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/result.h"
#include "routing/prefix.h"

namespace routing {

// Parses a route list body: a JSON array of {"hostname": "a.b.c.d/n"} objects or of texts, a JSON
// object {"prefixes": [...]}, or plain text with one prefix per line ("#" and ";" start comment
// lines). Prefixes keep the body's order and duplicates, with host bits cleared. Any malformed
// or non-IPv4 entry rejects the whole body.
base::Result<std::vector<Prefix>> ParsePrefixList(std::string_view body);

// The nine networks that never go through the tunnel under split routing, in table order.
const std::vector<Prefix>& ReservedPrefixes();

// Everything in 0.0.0.0/0 outside the reserved networks and outside `prefixes` (host bits
// ignored, overlaps harmless), as ascending, non-overlapping, minimal aligned prefixes.
std::vector<Prefix> Complement(const std::vector<Prefix>& prefixes);

// Replaces the AllowedIPs lines of every [Peer] section of a configuration text with `allowed`
// (`per_line` prefixes per line, 200 when 0 or less), followed by "AllowedIPs = ::/0" when
// `ipv6` is set. Other sections and lines are copied unchanged; every output line ends in LF.
base::Result<std::string> RewriteAllowedIPs(std::string_view config, const std::vector<Prefix>& allowed, bool ipv6,
                                            int per_line);

}  // namespace routing
