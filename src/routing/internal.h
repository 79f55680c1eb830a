// Pieces of the routing library that its tests exercise directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "routing/routing.h"

namespace routing {

// Load with `builtin` standing in for the built-in sources.
base::Result<LoadResult> loadFrom(const base::Context& ctx, const std::vector<std::string>& sources,
                                  const http::Client* client, const std::vector<std::string>& builtin);
// The client Load uses when the caller gives none.
const http::Client& defaultClient();

// One part of a configuration text: the trimmed header line ("" before the first header) and
// the other lines exactly as they stood, without their LF.
struct Section {
  std::string_view header;
  std::vector<std::string_view> body;
};

std::vector<Section> splitSections(std::string_view text);
// True for "[name]" with blanks allowed inside the brackets, ignoring letter case.
bool sectionIs(std::string_view header, std::string_view name);
// True for "AllowedIPs =" lines, ignoring letter case and blanks or tabs around the key.
bool isAllowedIPsLine(std::string_view line);
// Appends the AllowedIPs lines for `allowed` to `out`.
void writeAllowedIPs(std::string& out, const std::vector<Ipv4Prefix>& allowed, bool ipv6, int per_line);

}  // namespace routing
