/*
 * Provisions and finds the TUN adapter through platform::netlink. KernelName maps a tunnel name to
 * a kernel interface name that fits the kernel limit. LookupInterface, the cleanup and both waits
 * match interfaces by that derived name, by the raw name or by the alias. A failed netlink listing
 * counts as finding nothing: lookups answer 0, and AnyMatch answers false.
 */
#include "tundev/tundev.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "platform/netlink.h"
#include "platform/tun.h"

namespace tundev {

namespace nl = platform::netlink;

namespace {

// IFNAMSIZ counts the terminating NUL, which leaves 15 usable bytes; a 10-byte prefix plus 5 hex
// digits fills them exactly.
constexpr size_t kKernelNameMax = IFNAMSIZ - 1;
constexpr size_t kKernelNamePrefix = 10;

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::EqualFoldASCII(text.substr(0, prefix.size()), prefix);
}

// The TUN interfaces that the pattern "NAME*" names.
bool MatchesPattern(const nl::Link& l, std::string_view name) {
  if (l.kind != "tun") return false;
  // The third test is needed because a long name's kernel name keeps only 10 of its bytes and so
  // does not start with the full name.
  return StartsWithFolded(l.name, name) || StartsWithFolded(l.alias, name) || l.name == KernelName(name);
}

bool AnyMatch(std::string_view name) {
  auto all = nl::ListLinks();
  if (!all) return false;
  for (const auto& l : *all)
    if (MatchesPattern(l, name)) return true;
  return false;
}

}  // namespace

base::Result<std::string> EnsureExtracted() {
  if (int err = platform::ProbeTunDevice()) {
    std::string hint;
    // These errno values mean the device node or the module is absent, so only they get the
    // modprobe hint.
    if (err == ENOENT || err == ENODEV || err == ENXIO) hint = " (the kernel's TUN module is not loaded: modprobe tun)";
    return base::Errorf("open %s: %s%s", platform::kTunDevice, std::strerror(err), hint);
  }
  return std::string(platform::kTunDevice);
}

std::string KernelName(std::string_view tunnel_name) {
  // A 15-byte name is kept as is; a 16-byte one becomes 10 bytes plus 5 hex digits, 15 in all.
  if (tunnel_name.size() <= kKernelNameMax) return std::string(tunnel_name);
  // FNV-1a over the whole name: stable across builds and machines.
  uint32_t h = 2166136261u;
  for (unsigned char c : tunnel_name) h = (h ^ c) * 16777619u;
  // Masking with 0xfffff keeps 20 bits, exactly five hex digits, and %05x pads small hashes with
  // zeros.
  return std::string(tunnel_name.substr(0, kKernelNamePrefix)) + base::Format("%05x", h & 0xfffff);
}

uint32_t LookupInterface(std::string_view name) {
  if (name.empty()) return 0;
  auto all = nl::ListLinks();
  if (!all) return 0;
  std::string kernel = KernelName(name);
  for (const auto& l : *all)
    if (l.name == name || l.name == kernel || l.alias == name) return l.index;
  return 0;
}

base::Error SetAlias(uint32_t ifindex, std::string_view alias) { return nl::SetLinkAlias(ifindex, alias).error(); }

void CleanupStaleAdapters(const base::Context& ctx, std::string_view name) {
  if (name.empty() || ctx.Done()) return;
  auto all = nl::ListLinks();
  if (!all) return;
  for (const auto& l : *all)
    if (MatchesPattern(l, name)) (void)nl::DeleteLink(l.index);
}

void WaitForAdapterRemoval(const base::Context& ctx, std::string_view name, std::chrono::milliseconds timeout) {
  if (name.empty()) return;
  auto deadline = base::Clock::now() + timeout;
  while (base::Clock::now() < deadline) {
    // A failed listing also counts as no match and ends the wait.
    if (!AnyMatch(name)) return;
    if (ctx.WaitFor(std::chrono::milliseconds(500))) return;
  }
}

bool WaitForInterfaceGone(const base::Context& ctx, std::string_view name, std::chrono::milliseconds timeout) {
  if (name.empty()) return true;
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    if (LookupInterface(name) == 0) return true;
    // The deadline is checked after the lookup, so even a zero timeout gets one check.
    if (base::Clock::now() >= deadline) return false;
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return false;
  }
}

}  // namespace tundev
