// Split routing: a country's IPv4 prefix list (downloaded, cached or built in), its complement
// within the public IPv4 space, and the rewrite of a tunnel configuration's AllowedIPs lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "base/result.h"
#include "routing/prefix.h"

namespace http {
class Client;
}

namespace routing {

// Where a loaded list came from: downloaded now, downloaded earlier in this run, or built in.
inline constexpr std::string_view kSourceNetwork = "network";
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceBundled = "bundled";

struct LoadResult {
  std::vector<Ipv4Prefix> Prefixes;  // in body order, duplicates kept
  std::string Source;
  BRENVO_RECORD(LoadResult, BRENVO_FIELD(Prefixes, "Prefixes"), BRENVO_FIELD(Source, "Source"))
};

// The country's IPv4 prefix list. Tries `sources` in order (DefaultSources() when empty) and
// answers the first that downloads with status 200 and parses to at least one prefix; that list is
// kept for the rest of the process under the joined source list and answered from there on
// ("cache"). When every source fails, answers the built-in list ("bundled"), which is not kept.
// Requests carry the caller's deadline and go through `client`, or through a client with a
// 15-second timeout per request when it is null. Only a broken built-in list is an error.
base::Result<LoadResult> Load(const base::Context& ctx, const std::vector<std::string>& sources = {},
                              const http::Client* client = nullptr);

// The built-in source addresses, in the order they are tried (settings of the build).
const std::vector<std::string>& BuiltinSources();
// The sources Load tries when given none: the built-in ones, or those BRENVO_ROUTE_SOURCES lists
// when it is set (comma- or blank-separated; empty for none).
std::vector<std::string> DefaultSources();
// The built-in fallback list (plain-text format).
std::string_view BundledSnapshot();

// Parses a route list body: a JSON array of {"hostname": "a.b.c.d/n"} objects or of texts, a JSON
// object {"prefixes": [...]}, or plain text with one prefix per line ("#" and ";" start comment
// lines). Prefixes keep the body's order and duplicates, with host bits cleared. Any malformed
// or non-IPv4 entry rejects the whole body.
base::Result<std::vector<Ipv4Prefix>> ParsePrefixList(std::string_view body);

// The nine networks that never go through the tunnel under split routing, in table order.
const std::vector<Ipv4Prefix>& ReservedPrefixes();

// Everything in 0.0.0.0/0 outside the reserved networks and outside `prefixes` (host bits
// ignored, overlaps harmless), as ascending, non-overlapping, minimal aligned prefixes.
std::vector<Ipv4Prefix> Complement(const std::vector<Ipv4Prefix>& prefixes);

// Replaces the AllowedIPs lines of every [Peer] section of a configuration text with `allowed`
// (`per_line` prefixes per line, 200 when 0 or less), followed by "AllowedIPs = ::/0" when
// `ipv6` is set. Other sections and lines are copied unchanged; every output line ends in LF.
base::Result<std::string> RewriteAllowedIPs(std::string_view config, const std::vector<Ipv4Prefix>& allowed, bool ipv6,
                                            int per_line);

}  // namespace routing
