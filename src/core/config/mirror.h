// Fetching from the configuration mirrors: the application configuration, and the per-product
// documents served beside it (the country list in core/countries, the help content in core/faq).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace core::config {

inline constexpr std::chrono::seconds kSourceDeadline{5};

// The document's address on each base, in order: base, product identifier, suffix.
std::vector<std::string> MirrorURLs(std::string_view product, std::string_view suffix,
                                    const std::vector<std::string>& mirror_bases);

// One GET through the process-wide default HTTP client under a 5-second deadline derived from
// `ctx`: the whole body of a 200 reply; any other status is "unexpected status code %d", and a
// body that could not be read whole is its read error.
base::Result<std::string> FetchBody(const base::Context& ctx, const std::string& url);

// FetchBody decoded as document T.
template <class T>
base::Result<T> FetchDocument(const base::Context& ctx, const std::string& url) {
  auto body = FetchBody(ctx, url);
  if (!body) return body.error();
  return base::json::Unmarshal<T>(*body);
}

}  // namespace core::config
