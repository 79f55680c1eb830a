/*
 * Checks the log line layout: the prefix, a date and time header chosen by flags, and a newline
 * added only when the message lacks one. CaptureSink collects the output so the text can be
 * matched.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class CaptureSink : public base::log::Sink {
 public:
  void Write(std::string_view entry) override { text.append(entry); }
  std::string text;
};

// The global output, prefix and flags are restored before matching. kMsgPrefix moves the prefix
// from the start of the line to just before the message.
TEST(Log, HeaderPrefixAndLineFeed) {
  auto sink = std::make_shared<CaptureSink>();
  auto old = base::log::GetOutput();
  base::log::SetOutput(sink);
  base::log::SetPrefix("[app] ");
  base::log::SetFlags(base::log::kStdFlags);
  base::log::Printf("[ui] %s", "hello");
  base::log::Printf("ends with newline\n");
  base::log::SetFlags(base::log::kStdFlags | base::log::kMsgPrefix);
  base::log::Printf("x");
  base::log::SetOutput(old);
  base::log::SetPrefix("");
  base::log::SetFlags(base::log::kStdFlags);
  std::regex want(
      R"(\[app\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ui\] hello\n)"
      R"(\[app\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ends with newline\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[app\] x\n)");
  EXPECT_TRUE(std::regex_match(sink->text, want)) << sink->text;
}

// Epoch plus 123456 µs in UTC gives fixed text. kMicroseconds adds six fraction digits, and flags
// of 0 leave only the prefix.
TEST(Log, HeaderForms) {
  auto t = std::chrono::system_clock::from_time_t(0) + std::chrono::microseconds(123456);
  EXPECT_EQ(base::log::FormatHeader(base::log::kDate | base::log::kTime | base::log::kUTC, "p ", t), "p 1970/01/01 00:00:00 ");
  EXPECT_EQ(base::log::FormatHeader(base::log::kTime | base::log::kMicroseconds | base::log::kUTC, "", t), "00:00:00.123456 ");
  EXPECT_EQ(base::log::FormatHeader(0, "p ", t), "p ");
}

}  // namespace
