/*
 * Loads the IPv4 prefix list used for split routing. Load resolves the source list, and loadFrom
 * first checks a process-wide cache keyed by the joined source addresses. On a miss it fetches
 * each source in order, parses the body with ParsePrefixList and caches the first non-empty list.
 * When no source yields a list, it parses the compiled-in snapshot and returns it without caching.
 * cache_mu is held only around the lookup and the store, so two concurrent first loads of the same
 * key may both download, and the later store replaces the earlier one.
 */
#include <map>

#include "base/format.h"
#include "base/mutex.h"
#include "http/client.h"
#include "platform/environment.h"
#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kUserAgent = "awg-velmora-bypass/1.0";
constexpr size_t kMaxBody = 8 << 20;
constexpr std::chrono::seconds kRequestTimeout{15};

// A coarse slice of the country's allocations, used when no source can be reached.
constexpr std::string_view kBundled =
    "# Bundled fallback: a coarse placeholder slice of Russian IPv4 space.\r\n"
    "# Replace it with a fresh snapshot of the country's allocations.\r\n"
    "# One CIDR per line; lines beginning with # or ; are comments.\r\n"
    "5.16.0.0/13\r\n5.44.0.0/14\r\n5.100.192.0/18\r\n31.13.144.0/21\r\n31.28.0.0/16\r\n37.9.0.0/17\r\n"
    "46.17.0.0/16\r\n77.37.128.0/17\r\n77.75.0.0/17\r\n77.222.128.0/17\r\n80.65.0.0/17\r\n81.19.64.0/18\r\n"
    "82.138.0.0/16\r\n83.220.224.0/19\r\n84.201.128.0/17\r\n85.234.32.0/19\r\n85.234.112.0/20\r\n"
    "87.240.128.0/18\r\n89.108.64.0/18\r\n90.156.128.0/17\r\n91.211.0.0/16\r\n93.170.64.0/19\r\n"
    "93.181.192.0/18\r\n94.100.176.0/20\r\n95.213.128.0/17\r\n109.68.184.0/21\r\n109.72.32.0/20\r\n"
    "109.104.0.0/17\r\n178.154.128.0/17\r\n178.208.0.0/17\r\n185.71.0.0/22\r\n188.234.0.0/16\r\n"
    "195.161.64.0/19\r\n217.69.128.0/20\r\n";

// Lists downloaded in this run, by joined source list.
base::Mutex cache_mu;
// Keyed by JoinSources of the sources actually tried, so the same addresses in a different order
// make a separate entry; std::less<> allows lookup without building a new key.
std::map<std::string, std::vector<Ipv4Prefix>, std::less<>> cache GUARDED_BY(cache_mu);

// Joins with '|', so {"a", "b"} gives "a|b" and an empty list gives "".
std::string JoinSources(const std::vector<std::string>& sources) {
  std::string key;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) key += '|';
    key += sources[i];
  }
  return key;
}

// One download: status 200 required, the first 8 MiB of the body kept, the rest ignored.
Result<std::string> fetch(const base::Context& ctx, const http::Client& client, const std::string& url) {
  auto request = http::NewRequest("GET", url);
  if (!request) return request.error();
  request->header.Set("User-Agent", kUserAgent);
  request->max_body = kMaxBody;
  auto response = client.Do(ctx, *request);
  if (!response) return response.error();
  // A non-200 status becomes an error that carries the code, so loadFrom moves on to the next
  // source.
  if (response->status_code != 200) return base::Errorf("http %d", response->status_code);
  // A body read failure fails the fetch even when the status was 200.
  if (response->body_error) return response->body_error;
  return std::move(response->body);
}

}  // namespace

const std::vector<std::string>& BuiltinSources() {
  // Built once on the first call from the two build-time addresses.
  static const std::vector<std::string> sources = {BRENVO_ROUTES_JSON_URL, BRENVO_ROUTES_ZONE_URL};
  return sources;
}

std::vector<std::string> DefaultSources() { return platform::OutsideAddresses("BRENVO_ROUTE_SOURCES", BuiltinSources()); }

std::string_view BundledSnapshot() { return kBundled; }

// Function-local static: one client with the 15-second timeout is built on first use and shared by
// every load that passes no client.
const http::Client& defaultClient() {
  static const http::Client client([] {
    http::Options options;
    options.timeout = kRequestTimeout;
    return options;
  }());
  return client;
}

Result<LoadResult> loadFrom(const base::Context& ctx, const std::vector<std::string>& sources,
                            const http::Client* client, const std::vector<std::string>& builtin) {
  // An empty `sources` falls back to `builtin`, so Load() with no arguments caches under the
  // joined default list.
  const std::vector<std::string>& used = sources.empty() ? builtin : sources;
  const std::string key = JoinSources(used);
  {
    base::MutexLock lock(cache_mu);
    // A hit copies the cached vector into the result and tags it as cached, with no network
    // request.
    if (auto it = cache.find(key); it != cache.end()) return LoadResult{it->second, std::string(kSourceCache)};
  }
  if (!client) client = &defaultClient();

  for (const std::string& url : used) {
    auto body = fetch(ctx, *client, url);
    // Fetch and parse errors are dropped; only whether some source succeeds matters here.
    if (!body) continue;
    auto list = ParsePrefixList(*body);
    // An empty list counts as a failure, so a body holding only comments falls through to the next
    // source.
    if (!list || list->empty()) continue;
    {
      base::MutexLock lock(cache_mu);
      // Stored under the key of the whole source list, not of the address that answered.
      cache[key] = *list;
    }
    return LoadResult{std::move(*list), std::string(kSourceNetwork)};
  }

  // Reached only when every source failed; the bundled text is parsed again on each such call
  // because it is never cached.
  auto bundled = ParsePrefixList(kBundled);
  if (!bundled) return base::Errorf("bundled snapshot parse: %w", bundled.error());
  if (bundled->empty()) return Error("no sources reachable and bundled snapshot is empty");
  return LoadResult{std::move(*bundled), std::string(kSourceBundled)};
}

Result<LoadResult> Load(const base::Context& ctx, const std::vector<std::string>& sources, const http::Client* client) {
  return loadFrom(ctx, sources, client, DefaultSources());
}

}  // namespace routing
