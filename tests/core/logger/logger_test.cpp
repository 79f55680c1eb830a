/*
 * Tests the logger setup. It covers the file name built from a start time and rotation of a log
 * folder by modification time. It also covers SetupAt, which makes a logs folder beside a given
 * executable path, points the base::log facility at a new file there and filters what goes in.
 * LogFolder saves the facility's output, flags and prefix in SetUp and restores them in TearDown,
 * because SetupAt changes that process-wide state and later tests would otherwise inherit it. Each
 * fixture has its own temporary directory, and Touch backdates files so that rotation order can be
 * set exactly.
 */
#include "core/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/log.h"
#include "core/child_process.h"

namespace core::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::testing_support::ReadFile;
using ::testing_support::SortedNames;

class LogFolder : public testing::Test {
 protected:
  void SetUp() override {
    saved_out_ = base::log::GetOutput();
    saved_flags_ = base::log::GetFlags();
    saved_prefix_ = base::log::Prefix();
  }
  void TearDown() override {
    base::log::SetOutput(saved_out_);
    base::log::SetFlags(saved_flags_);
    base::log::SetPrefix(saved_prefix_);
  }
  // Writes a small file, then sets its modification time, which is the key rotation sorts by.
  void Touch(const fs::path& p, fs::file_time_type t) {
    std::ofstream(p) << "old\n";
    fs::last_write_time(p, t);
  }
  // The executable itself is never created; only its folder matters, since the logs folder is made
  // next to it.
  std::string exe() const { return (dir_ / "brenvoapp").string(); }

  ::testing_support::TempDir temp_{"brenvo-logger"};
  fs::path dir_ = temp_.path();
  std::shared_ptr<base::log::Sink> saved_out_;
  int saved_flags_ = 0;
  std::string saved_prefix_;
};

// mktime reads the fields as local time; tm_mon is zero-based, so 2 is the third month, and
// tm_isdst -1 lets the library choose daylight time. The name must show the same local fields as
// year, month, day, then hour, minute, second, with no separators.
TEST(LogFileName, LocalStartTimeWithoutSeparators) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 2;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(LogFileName(t), "logs-20250307-091502.txt");
}

// Seven logs-*.txt files are spaced a day apart; the two oldest are removed and five remain. A
// directory that matches the pattern and the files logs.txt and other-logs-1.txt are all older,
// yet they stay, so only regular files with the "logs-" prefix and ".txt" suffix are counted.
TEST_F(LogFolder, RotationKeepsTheFiveNewestAndNeverTouchesOtherEntries) {
  auto now = fs::file_time_type::clock::now();
  for (int i = 1; i <= 7; ++i) Touch(dir_ / ("logs-2025010" + std::to_string(i) + "-000000.txt"), now - std::chrono::hours(24 * (8 - i)));
  fs::create_directory(dir_ / "logs-old.txt");
  fs::last_write_time(dir_ / "logs-old.txt", now - std::chrono::hours(1000));
  Touch(dir_ / "logs.txt", now - std::chrono::hours(1000));
  Touch(dir_ / "other-logs-1.txt", now - std::chrono::hours(1000));

  ASSERT_FALSE(Rotate(dir_.string(), kKeepFiles));
  EXPECT_EQ(SortedNames(dir_), (std::vector<std::string>{"logs-20250103-000000.txt", "logs-20250104-000000.txt",
                                                   "logs-20250105-000000.txt", "logs-20250106-000000.txt",
                                                   "logs-20250107-000000.txt", "logs-old.txt", "logs.txt",
                                                   "other-logs-1.txt"}));
}

TEST_F(LogFolder, RotationOrdersByModificationTimeNotByName) {
  auto now = fs::file_time_type::clock::now();
  // Names in the opposite order of their times: the names must not decide.
  for (int i = 1; i <= 6; ++i) Touch(dir_ / ("logs-" + std::to_string(i) + ".txt"), now - std::chrono::hours(i));
  // logs-6 is the oldest (six hours back) even though its name sorts last, and it is the only file
  // removed.
  ASSERT_FALSE(Rotate(dir_.string(), 5));
  EXPECT_FALSE(fs::exists(dir_ / "logs-6.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "logs-1.txt"));
}

// The error text must name the missing path.
TEST_F(LogFolder, RotationOfAMissingFolderFails) {
  base::Error err = Rotate((dir_ / "absent").string(), 5);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::HasSubstr("absent"));
}

// Rotation runs before the new file exists: seven old files are cut to five (old6 and old7 being
// the oldest), and the new file makes six. SetupAt also narrows the permissions of an existing
// 0755 folder to 0700.
TEST_F(LogFolder, SetupWritesStampedLinesIntoANewFileBesideTheExecutable) {
  auto now = fs::file_time_type::clock::now();
  fs::create_directory(dir_ / "logs");
  fs::permissions(dir_ / "logs", fs::perms(0755));  // as earlier versions made it
  for (int i = 1; i <= 7; ++i) Touch(dir_ / "logs" / ("logs-old" + std::to_string(i) + ".txt"), now - std::chrono::hours(i));

  auto start = std::chrono::system_clock::now();
  ASSERT_FALSE(SetupAt(exe(), start));
  // The log tells what the user did and where: for the user's eyes only.
  EXPECT_EQ(fs::status(dir_ / "logs").permissions() & fs::perms::all, fs::perms(0700));
  LogUI("DisconnectAWG");
  // The second line of this one message carries a drop entry and vanishes. The first line gets the
  // timestamp and the "[app] " prefix, and the unterminated "end" reaches the file with a newline
  // added.
  base::log::Printf("[watcher] %s\ncontinued - UAPI: Adding allowedip 10.0.0.0/8\nend", "two");

  fs::path file = dir_ / "logs" / LogFileName(start);
  std::string text = ReadFile(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[app\] \[ui\] DisconnectAWG\n)")))
      << text;
  EXPECT_THAT(text, testing::EndsWith("[app] [watcher] two\nend\n"));
  // The log file itself is created with mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

  auto names = SortedNames(dir_ / "logs");
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "logs-old6.txt") + std::count(names.begin(), names.end(), "logs-old7.txt"), 0);
}

// The same start second gives the same name, so the second SetupAt appends to that file rather
// than truncating it, and both lines survive in a single file.
TEST_F(LogFolder, TwoStartsInTheSameSecondAppendToOneFile) {
  auto start = std::chrono::system_clock::now();
  ASSERT_FALSE(SetupAt(exe(), start));
  base::log::Printf("first");
  ASSERT_FALSE(SetupAt(exe(), start));
  base::log::Printf("second");
  EXPECT_EQ(SortedNames(dir_ / "logs").size(), 1u);
  std::string text = ReadFile(dir_ / "logs" / LogFileName(start));
  EXPECT_THAT(text, testing::HasSubstr("[app] first\n"));
  EXPECT_THAT(text, testing::HasSubstr("[app] second\n"));
}

// A plain file where the folder should be makes SetupAt fail. The output, flags and prefix set
// just before the call must come back unchanged.
TEST_F(LogFolder, UnusableFolderLeavesTheFacilityOnItsDefaults) {
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  base::log::SetOutput(base::log::Stderr());
  base::log::SetFlags(base::log::kStdFlags);
  base::log::SetPrefix("");
  base::Error err = SetupAt(exe(), std::chrono::system_clock::now());
  ASSERT_TRUE(err);
  EXPECT_EQ(base::log::GetOutput(), base::log::Stderr());
  EXPECT_EQ(base::log::GetFlags(), base::log::kStdFlags);
  EXPECT_EQ(base::log::Prefix(), "");
}

}  // namespace
}  // namespace core::logger
