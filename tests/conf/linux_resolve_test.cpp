// The system resolver with Linux's interface names.
#include <net/if.h>

#include <gtest/gtest.h>

#include "conf/resolve.h"

namespace conf {
namespace {

TEST(ResolveTest, ALinkLocalAddressKeepsItsScopeAsTheInterfaceNumber) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(ResolveHost("fe80::1%lo").value_or("error"), "fe80::1%" + std::to_string(lo));
}

}  // namespace
}  // namespace conf
