#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, ASCIIAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f1.2.3.0/24\r\n "), "1.2.3.0/24");
  EXPECT_EQ(TrimSpace("\xC2\xA0" "x" "\xE3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(TrimSpace("\xE2\x80\x83 x \xC2\x85"), "x");          // U+2003, U+0085
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not a space
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace base
