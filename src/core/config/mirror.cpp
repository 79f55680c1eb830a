/*
 * Builds each mirror address for a per-product document and fetches one address with a short
 * deadline through the shared default HTTP client. Callers loop over MirrorURLs and stop at the
 * first body FetchBody answers.
 */
#include "core/config/mirror.h"

#include <functional>

#include "base/format.h"
#include "http/client.h"

namespace core::config {

std::vector<std::string> MirrorURLs(std::string_view product, std::string_view suffix,
                                    const std::vector<std::string>& mirror_bases) {
  std::vector<std::string> urls;
  urls.reserve(mirror_bases.size());
  // Plain concatenation with no separator added, so each base must end with "/" for the product to
  // form its own path segment.
  for (const auto& base : mirror_bases) urls.push_back(base + std::string(product) + std::string(suffix));
  return urls;
}

base::Result<std::string> FetchBody(const base::Context& ctx, const std::string& url) {
  auto [deadline_ctx, cancel] = base::Context::WithTimeout(ctx, kSourceDeadline);
  // Calls the cancel function on every return path below, which releases the deadline context once
  // the request is done.
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } release{cancel};
  auto resp = http::DefaultClient()->Get(deadline_ctx, url);
  if (!resp) return resp.error();
  // A redirect or error page counts as a failure, so the caller moves on to the next mirror.
  if (resp->status_code != 200) return base::Errorf("unexpected status code %d", resp->status_code);
  if (resp->body_error) return resp->body_error;
  return std::move(resp->body);
}

}  // namespace core::config
