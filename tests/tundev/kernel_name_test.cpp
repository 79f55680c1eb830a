/*
 * Checks that KernelName keeps names of up to 15 bytes, maps longer ones to a stable 15-byte name
 * sharing their first ten bytes, and that EnsureExtracted gives the TUN path or an error naming
 * it.
 */
#include <gtest/gtest.h>

#include "tundev/tundev.h"

namespace tundev {
namespace {

TEST(KernelName, ShortNamesStayLongNamesGetAStableFifteenByteName) {
  EXPECT_EQ(KernelName("awg-tunnel"), "awg-tunnel");
  EXPECT_EQ(KernelName("abcdefghijklmno"), "abcdefghijklmno");  // 15 bytes fit
  for (std::string name : {"brenvoapp-tunnel", "brenvoapp-vless", "a-very-long-product-name-tunnel"}) {
    std::string k = KernelName(name);
    EXPECT_LE(k.size(), 15u) << name;
    EXPECT_EQ(k.substr(0, 10), name.substr(0, 10)) << name;
    EXPECT_EQ(KernelName(name), k) << "deterministic";
  }
  // Names sharing their first ten bytes still differ.
  EXPECT_NE(KernelName("brenvoapp-tunnel"), KernelName("brenvoapp-tunnel2"));
  EXPECT_EQ(KernelName("brenvoapp-tunnel"), "brenvoapp-" + KernelName("brenvoapp-tunnel").substr(10));
}

TEST(EnsureExtracted, AnswersTheDeviceOrSaysWhy) {
  auto r = EnsureExtracted();
  if (r) {
    EXPECT_EQ(*r, "/dev/net/tun");
  } else {
    // rfind at position 0 returning 0 means the message starts with that text.
    EXPECT_EQ(r.error().message().rfind("open /dev/net/tun: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace tundev
