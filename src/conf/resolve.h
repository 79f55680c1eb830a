// Resolution of peer endpoint host names for the device configuration.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace conf {

// The answer of one resolver query.
struct LookupResult {
  enum class Kind { kOk, kTemporary, kNotFound, kOther };
  Kind kind = Kind::kOther;
  std::string address;  // kOk: the chosen address text
  base::Error error;    // otherwise: the resolver's error
};

// One query of the system resolver for datagram addresses of `host`: the first IPv4 address wins;
// otherwise the first IPv6 address, with "%" and the scope number when the scope is not 0. An
// answer with neither is kNotFound; EAI_AGAIN is kTemporary.
LookupResult SystemLookup(const std::string& host);
// Time since boot.
std::chrono::nanoseconds SystemUptime();

// What endpoint resolution depends on; the defaults are the system's.
struct ResolverEnv {
  std::function<LookupResult(const std::string&)> lookup = SystemLookup;
  std::function<std::chrono::nanoseconds()> uptime = SystemUptime;
  std::function<bool()> internet_connected;  // empty: the platform's Internet-connection test
  std::function<void(std::chrono::seconds)> sleep;  // empty: sleeps the thread
};

inline constexpr std::chrono::seconds kJustBootedUptime{240};
inline constexpr std::chrono::seconds kResolveRetryDelay{4};

// Resolves `host` to an address text: 10 attempts, or 40 when the system has been up for at most
// 240 s. A temporary failure is retried after 4 s; so is "host not found" right after boot while
// the system has no Internet connection. Any other failure ends it at once.
base::Result<std::string> ResolveHost(const std::string& host, const ResolverEnv& env = {});

}  // namespace conf
