/*
 * Pins down compareVersions, which answers -1, 0 or 1 for two dot-separated versions, and the
 * development-build helpers. Each case is run both ways round, so the comparison must be
 * antisymmetric.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace {

using core::version::compareVersions;

TEST(Version, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Missing parts count as zero ("1.2" equals "1.2.0") and parts compare as numbers ("1.10" beats
  // "1.9"). Only the digits inside a part count: "2-rc3" reads as 23, "-2" as 2, "V2" as 2, and
  // "abc" or an empty part as 0.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},       {"1.10", "1.9", 1},          {"2", "10", -1},          {"1.2-beta", "1.2", 0},
      {"1.2-rc3", "1.2", 1},     {"1.1.0.76", "1.1.0.75", 1}, {"1.1.0.75", "1.1.0.75", 0}, {"V2.0", "1.9.9", 1},
      {"1..2", "1.0.2", 0},      {"0.0.0-dev", "0", 0},       {"abc", "", 0},           {"", "0.0.1", -1},
      {" 1.1.0.76 ", "1.1.0.75", 1}, {"1.2.", "1.2", 0},      {"1.-2", "1.2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Version, DevelopmentBuilds) {
  EXPECT_FALSE(core::version::IsDevVersion());
  EXPECT_EQ(std::string(core::version::kAppVersion), "1.1.0.75");
  // An empty version counts as development, as do the -dev, -DEV and -SNAPSHOT suffixes and
  // "devel". A lone blank does not count.
  for (const char* v : {"", "1.0-dev", "1.0.0-DEV", "2.0-SNAPSHOT", "devel"}) EXPECT_TRUE(core::version::IsDevVersion(v)) << v;
  for (const char* v : {"1.1.0.75", "1.0-rc1", " "}) EXPECT_FALSE(core::version::IsDevVersion(v)) << v;
  // An empty build version is reported as 0.0.0-dev; any other is only trimmed.
  EXPECT_EQ(core::version::LocalVersion(""), "0.0.0-dev");
  EXPECT_EQ(core::version::LocalVersion(" 1.2 "), "1.2");
}

}  // namespace
