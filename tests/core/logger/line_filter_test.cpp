/*
 * Exercises the logger's LineFilter, FanOut and FileWriter. LineFilter buffers incoming bytes,
 * hands each complete line to its inner Writer and drops any line that contains a drop-list entry.
 * FanOut copies each chunk to several targets, each flagged by a boolean. Collect and ShortWriter
 * act as the inner writers, so a test can make a write fail or accept only half its bytes. The
 * parameterised cases feed chunks one after another into one filter and compare the exact list of
 * lines the inner writer saw. The standalone tests fix which lines survive a failure and when
 * FanOut stops passing a chunk on.
 */
#include "core/logger/line_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::logger {
namespace {

// Collects what it is given; fails while `fail` is set.
class Collect : public Writer {
 public:
  // Records each chunk as its own string and reports its full length, so `writes` shows exactly
  // which lines LineFilter passed on and how they were split across calls. While `fail` is set
  // nothing is recorded and the "disk full" error is returned, which the failure tests check by
  // text.
  base::Result<size_t> Write(std::string_view p) override {
    if (fail) return base::errors::New("disk full");
    writes.emplace_back(p);
    return p.size();
  }
  bool fail = false;
  std::vector<std::string> writes;
};

class ShortWriter : public Writer {
 public:
  // Claims half the bytes, rounded down, and stores nothing: "abcd\n" (5 bytes) reports 2, so
  // FanOut sees a short write.
  base::Result<size_t> Write(std::string_view p) override { return p.size() / 2; }
};

struct FilterCase {
  const char* name;
  std::vector<std::string> chunks;  // successive writes
  std::vector<std::string> want;    // lines passed on, in order
};
// Test names and failure messages show the case by its name.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LineFilterCases : public testing::TestWithParam<FilterCase> {};

// WriteBytes must report the whole chunk as taken even when it holds back a partial line or drops
// one, so callers never see a short count from the filter.
TEST_P(LineFilterCases, PassesWholeLinesWithoutDroppedOnes) {
  auto inner = std::make_shared<Collect>();
  LineFilter f(inner, DropList());
  for (const auto& c : GetParam().chunks) {
    auto n = f.WriteBytes(c);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.size());
  }
  EXPECT_EQ(inner->writes, GetParam().want);
}

// The last argument turns each case's name into its test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFilterCases,
    testing::Values(
        FilterCase{"plain", {"2025/03/07 09:15:02 [app] [ui] a\n"}, {"2025/03/07 09:15:02 [app] [ui] a\n"}},
        FilterCase{"each_drop_entry",
                   {"x UAPI: Adding allowedip 10.0.0.0/8\n", "x UAPI: Removing allowedip ::/0\n",
                    "IPv4 packet with disallowed source address from 1.2.3.4\n",
                    "y IPv6 packet with disallowed source address\n", "kept\n"},
                   {"kept\n"}},
        FilterCase{"formatted_entry", {"2025/03/07 09:15:02 [app] %v - UAPI: Adding allowedip\n"}, {}},
        FilterCase{"match_is_case_sensitive", {"uapi: adding allowedip\n"}, {"uapi: adding allowedip\n"}},
        FilterCase{"partial_line_waits", {"first part ", "second part", "\n"}, {"first part second part\n"}},
        FilterCase{"tail_stays_buffered", {"a\nb"}, {"a\n"}},
        FilterCase{"split_drop_entry_still_dropped", {"x UAPI: Add", "ing allowedip y\nz\n"}, {"z\n"}},
        FilterCase{"multi_line_entry_keeps_first_line",
                   {"2025/03/07 09:15:02 [app] head\ncontinued IPv6 packet with disallowed source address\nlast\n"},
                   {"2025/03/07 09:15:02 [app] head\n", "last\n"}},
        FilterCase{"many_lines_one_write", {"1\n2\n3\n"}, {"1\n", "2\n", "3\n"}},
        FilterCase{"empty_lines", {"\n\n"}, {"\n", "\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// While the inner writer fails, the first line of the chunk is lost and the error comes back. The
// second line stays buffered and goes out ahead of the next write's line once the writer recovers.
TEST(LineFilter, FailureReportsZeroAndKeepsLaterLinesForTheNextWrite) {
  auto inner = std::make_shared<Collect>();
  LineFilter f(inner, DropList());
  inner->fail = true;
  auto n = f.WriteBytes("lost\nwaiting\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "disk full");
  inner->fail = false;
  ASSERT_TRUE(f.WriteBytes("next\n").ok());
  EXPECT_EQ(inner->writes, (std::vector<std::string>{"waiting\n", "next\n"}));
}

// A target flagged false that fails does not fail the write: the target flagged true still gets
// the line, and all five bytes are reported.
TEST(FanOut, OptionalTargetFailureDoesNotKeepLinesFromTheFile) {
  auto out = std::make_shared<Collect>();
  auto file = std::make_shared<Collect>();
  out->fail = true;
  FanOut fan({{out, false}, {file, true}});
  auto n = fan.Write("line\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(file->writes, std::vector<std::string>{"line\n"});
}

TEST(FanOut, RequiredTargetFailureOrShortWriteStopsTheChunk) {
  auto first = std::make_shared<Collect>();
  auto second = std::make_shared<Collect>();
  first->fail = true;
  // Targets are written in order, and a failure of one flagged true ends the chunk, so the second
  // target never sees it.
  auto n = FanOut({{first, true}, {second, true}}).Write("x\n");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(second->writes.empty());

  auto after = std::make_shared<Collect>();
  // A target flagged true that accepts fewer bytes than it was given produces a "short write"
  // error, and the targets after it are skipped.
  auto short_write = FanOut({{std::make_shared<ShortWriter>(), true}, {after, true}}).Write("abcd\n");
  ASSERT_FALSE(short_write.ok());
  EXPECT_EQ(short_write.error().message(), "short write");
  EXPECT_TRUE(after->writes.empty());
}

TEST(FileWriter, UnusableDescriptorIsAnError) {
  // Writing through descriptor -1 must come back as an error.
  FileWriter w(std::make_unique<platform::OutputFile>(-1, false));
  EXPECT_FALSE(w.Write("x").ok());
}

}  // namespace
}  // namespace core::logger
