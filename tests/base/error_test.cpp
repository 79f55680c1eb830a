/*
 * Checks that an error's typed payload is found by errors::As through nested %w wrapping, and that
 * Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/result.h"

namespace {

struct ServiceError {
  std::string Code;
};

TEST(Error, PayloadFoundThroughWrapping) {
  base::Error inner = base::Error::WithPayload("API Error [blocked]: no", ServiceError{"blocked"});
  base::Error outer = base::Errorf("failed to get request: %w", base::Errorf("step: %w", inner));
  // As walks the wrap chain and returns a pointer to a payload of exactly the requested type, or
  // nullptr if there is none.
  const ServiceError* se = base::errors::As<ServiceError>(outer);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "blocked");
  EXPECT_EQ(outer.message(), "failed to get request: step: API Error [blocked]: no");
  EXPECT_EQ(base::errors::As<int>(outer), nullptr);
  EXPECT_EQ(base::errors::As<ServiceError>(base::Error("plain")), nullptr);
}

TEST(Result, ValueOrError) {
  base::Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  base::Result<int> bad = base::Error("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);
  base::Result<void> v;
  EXPECT_TRUE(v.ok());
  base::Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

}  // namespace
