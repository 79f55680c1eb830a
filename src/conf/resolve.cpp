/*
 * Retries single resolver queries through the ResolverEnv hooks, so lookup, uptime, connectivity
 * test and sleep can be replaced without touching the system; only the address from the first
 * successful query is returned.
 */
#include "conf/resolve.h"

#include <thread>

#include "base/log.h"
#include "base/ip.h"
#include "platform/internet.h"

namespace conf {

base::Result<std::string> ResolveHost(const std::string& host, const ResolverEnv& env) {
  // Example: an uptime of 100 s gives 40 attempts and at most 39 waits of 4 s, about 156 s before
  // giving up.
  const bool just_booted = env.uptime() <= kJustBootedUptime;
  const int attempts = just_booted ? 40 : 10;
  auto sleep = [&] {
    if (env.sleep)
      env.sleep(kResolveRetryDelay);
    else
      std::this_thread::sleep_for(kResolveRetryDelay);
  };
  LookupResult last;
  for (int i = 0; i < attempts; ++i) {
    last = env.lookup(host);
    if (last.kind == LookupResult::Kind::kOk) return last.address;
    const bool more = i + 1 < attempts;
    if (last.kind == LookupResult::Kind::kTemporary) {
      if (!more) break;
      base::log::Printf("Temporary DNS error when resolving %s, sleeping for 4 seconds", host);
      sleep();
      continue;
    }
    if (last.kind == LookupResult::Kind::kNotFound && just_booted &&
        !(env.internet_connected ? env.internet_connected() : platform::HasInternetConnection())) {
      if (!more) break;
      base::log::Printf("Host not found when resolving %s, but no Internet connection available, sleeping for 4 seconds",
                        host);
      sleep();
      continue;
    }
    break;
  }
  // Reached after the last attempt or an answer that is not retried; a failed answer carrying no
  // error still yields an error.
  if (!last.error) return base::errors::New("Non-recoverable failure in name resolution");  // EAI_FAIL's text
  return last.error;
}

}  // namespace conf
