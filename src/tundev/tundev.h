// The TUN adapter's provisioning. Kernel interface names are at most 15 bytes, tunnel names may be
// longer: each tunnel gets a deterministic kernel name and keeps its full name as the interface
// alias, and every lookup here accepts either.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tundev {

// The TUN device is usable: /dev/net/tun opens for reading and writing. Answers its path, or
// "open /dev/net/tun: REASON" with a hint when the kernel module or the device node is missing.
base::Result<std::string> EnsureExtracted();

// The kernel name of a tunnel: the name itself when it fits in 15 bytes, otherwise its first 10
// bytes and 5 hexadecimal digits of a hash of the whole name ("brenvoapp-tunnel" -> "brenvoapp-" + 5 digits).
std::string KernelName(std::string_view tunnel_name);

// The interface index of the interface named `name`, by kernel name, by the kernel name derived
// from it, or by alias; 0 when there is none.
uint32_t LookupInterface(std::string_view name);

// Sets the interface's alias (the full tunnel name).
base::Error SetAlias(uint32_t ifindex, std::string_view alias);

// Deletes every TUN interface whose kernel name or alias starts with `name` (letter case ignored),
// or whose kernel name is KernelName(name). Failures are skipped; an empty name does nothing.
void CleanupStaleAdapters(const base::Context& ctx, std::string_view name);

// Waits until no TUN interface matches `name` as CleanupStaleAdapters matches it, polling every
// 500 ms, at most `timeout`; returns early when the context ends.
void WaitForAdapterRemoval(const base::Context& ctx, std::string_view name, std::chrono::milliseconds timeout);

// Waits until LookupInterface(name) finds nothing, polling every 100 ms: true when it is gone,
// false after `timeout` or when the context ends first. An empty name is gone at once.
bool WaitForInterfaceGone(const base::Context& ctx, std::string_view name, std::chrono::milliseconds timeout);

}  // namespace tundev
