// The packaged copy's rule over real executables: copies of this test program (which carries the
// build's version note) with the note rewritten to other versions.
#include "core/system/packaged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/child_process.h"
#include "core/version/version.h"
#include "platform/executable.h"
#include "platform/executable_version.h"

namespace {

namespace fs = std::filesystem;
using namespace core::system;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TempHome;

// Encodes `v` as four bytes, least significant first, which is the byte order of a 64-bit
// little-endian ELF file; for example, Le32(7) gives the bytes 07 00 00 00.
std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The bytes of the build's version note as the compiler laid it out.
std::string BuildNote() {
  std::string version = core::version::kAppVersion;
  // The terminating NUL belongs to the descriptor and is counted in its size, so a version of n
  // characters gives a descriptor size of n + 1.
  std::string desc = version + '\0';
  // ELF note layout: the name size, descriptor size and type as 32-bit words, then the name padded
  // to four bytes, then the descriptor. "Brenvo" with its NUL is 7 bytes, padded with one more NUL
  // to 8, so the descriptor starts 12 + 8 = 20 bytes into the note.
  std::string note = Le32(7) + Le32(static_cast<uint32_t>(desc.size())) + Le32(1) + std::string("Brenvo\0\0", 8) + desc;
  return note;
}

// A copy of this test program at `to` whose version note says `version` (at most as long as the
// build's version), mode 0755.
void CopyWithVersion(const fs::path& to, const std::string& version) {
  // ReadFile gives an empty string when the program cannot be read, and the search below then
  // fails the assertion.
  std::string bytes = ReadFile(*platform::ExecutablePath());
  const std::string note = BuildNote();
  size_t at = bytes.find(note);
  ASSERT_NE(at, std::string::npos) << "no version note in the test program";
  // The note must occur exactly once, so the rewrite below cannot land on a stray copy of the same
  // bytes.
  ASSERT_EQ(bytes.find(note, at + 1), std::string::npos) << "two version notes in the test program";
  std::string desc = version;
  ASSERT_LE(desc.size(), std::strlen(core::version::kAppVersion));
  // Padding with NULs to the build version's length plus one keeps the descriptor size in the note
  // header correct and moves no later byte. With an 8-character build version, "1.0.9" is written
  // as its 5 characters followed by 4 NULs, filling the 9 bytes.
  desc.resize(std::strlen(core::version::kAppVersion) + 1, '\0');
  // at + 20 skips the 12-byte note header and the 8-byte padded name and lands on the descriptor.
  bytes.replace(at + 20, desc.size(), desc);
  fs::create_directories(to.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before its
  // mode changes.
  std::ofstream(to, std::ios::binary) << bytes;
  // The execute bits matter: the installed-copy test below treats a copy without them as absent.
  fs::permissions(to, fs::perms(0755));
}

TEST(ExecutableVersion, ReadsTheBuildsNoteAlsoAfterStripping) {
  auto own = platform::ExecutableVersion(*platform::ExecutablePath());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, core::version::kAppVersion);

  // Stripped as the package strips its binaries.
  TempDir dir;
  fs::path stripped = dir.path() / "stripped";
  // The system strip tool writes a separate file without the .comment and .note sections, and the
  // version must still be readable from it. The tool's error output is shown if it does not exit
  // with 0 within 60 seconds.
  testing_support::ChildProcess strip({"/usr/bin/strip", "--remove-section=.comment", "--remove-section=.note", "-o", stripped.string(),
                                       *platform::ExecutablePath()});
  ASSERT_EQ(strip.Wait(std::chrono::seconds(60)), 0) << strip.Stderr();
  auto version = platform::ExecutableVersion(stripped.string());
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, core::version::kAppVersion);

  fs::path older = dir.path() / "older";
  CopyWithVersion(older, "1.0.9");
  // value_or("?") turns a failed read into text, so a failure shows up as a mismatch.
  EXPECT_EQ(platform::ExecutableVersion(older.string()).value_or("?"), "1.0.9");
}

// Files that are not this program's executables, or damaged ones, fail with a message and never crash.
TEST(ExecutableVersion, RefusesOtherAndDamagedFiles) {
  TempDir dir;
  std::string own = ReadFile(*platform::ExecutablePath());
  const std::string note = BuildNote();
  size_t at = own.find(note);
  ASSERT_NE(at, std::string::npos);
  // Overwrites bytes in a copy of the test program without changing its length, so each case
  // damages exactly one field.
  auto with = [&](size_t offset, std::string bytes) {
    std::string copy = own;
    copy.replace(offset, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // In a 64-bit ELF header, byte 4 is the class (1 means 32-bit), the 8 bytes at 0x20 give the
  // program headers' offset, and the 2 bytes at 0x38 give their count. Relative to the note, +4 is
  // its descriptor size, +12 its name and +20 its descriptor. "Brenvp" keeps the name's length but
  // changes the owner.
  const Case cases[] = {
      {"empty file", "", "not an ELF file"},
      {"script", "#!/bin/sh\necho 1.1.0.99\n", "not an ELF file"},
      {"32-bit", with(4, std::string(1, '\1')), "not a 64-bit little-endian ELF file"},
      {"no program headers", with(0x38, std::string(2, '\0')), "the ELF program headers are malformed"},
      {"program headers past the end", with(0x20, Le32(0x7fffff00) + Le32(0)), "the ELF program headers: past the end of the file"},
      {"truncated", own.substr(0, 200), "past the end of the file"},
      {"version with a line break", with(at + 20, "1.1\n0.75"), "the version note holds no valid version"},
      {"empty version", with(at + 20, std::string(8, '\0')), "the version note holds no valid version"},
      {"note longer than its segment", with(at + 4, Le32(0x10000)), "a note runs past its segment"},
      {"another owner", with(at + 12, "Brenvp"), "no version note"},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / "file";
    // trunc is needed because every case rewrites the same file, so a longer earlier case must
    // leave no tail behind.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    auto r = platform::ExecutableVersion(file.string());
    ASSERT_FALSE(r) << c.name << ": read " << *r;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    // rfind at position 0 is a prefix test: every message must begin with the file's path and ":
    // ".
    EXPECT_EQ(r.error().message().rfind(file.string() + ": ", 0), 0u) << c.name << ": " << r.error().message();
  }
  auto missing = platform::ExecutableVersion((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  // A file that does not exist reports the system's error text instead of an ELF message.
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos) << missing.error().message();
}

TEST(IsPackagedCopy, ExecutableDirectlyInThePackagesFolder) {
  EXPECT_EQ(PackagedProgramDir(), "/usr/lib/brenvo");
  // Each case gives the executable, the packaged folder and the expected answer. Only an
  // executable directly inside the folder counts; "./" and a trailing slash still match. A
  // subfolder or different letter case does not match, and an empty path or folder never does.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/usr/lib/brenvo/brenvoapp", "/usr/lib/brenvo", true},
      {"/usr/lib/brenvo/./brenvoapp", "/usr/lib/brenvo/", true},
      {"/usr/lib/brenvo/sub/brenvoapp", "/usr/lib/brenvo", false},
      {"/usr/lib/BRENVO/brenvoapp", "/usr/lib/brenvo", false},
      {"/home/u/.local/share/brenvoapp/brenvoapp", "/usr/lib/brenvo", false},
      {"", "/usr/lib/brenvo", false},
      {"/usr/lib/brenvo/brenvoapp", "", false},
  };
  for (const auto& [exe, dir, want] : cases) EXPECT_EQ(IsPackagedCopy(exe, dir), want) << exe << " in " << dir;
}

// The installed copy runs when it is of the packaged copy's version or newer; otherwise the
// packaged copy runs (and installs itself over it), saying why.
TEST(InstalledCopyToRun, SameOrNewerRunsOlderOrUnreadableIsReplaced) {
  TempHome home;
  const std::string packaged = "/usr/lib/brenvo/brenvoapp-dev";  // a development name installs without "-dev"
  // This is where the installed copy is expected: under the roaming folder that TempHome points
  // APPDATA to, in a folder named after the product.
  const fs::path installed = fs::path(home.appdata()) / "brenvoapp" / "brenvoapp";
  const std::string version = core::version::kAppVersion;  // 1.1.0.75

  // With nothing installed yet, the call fails and names the path it looked at.
  auto r = InstalledCopyToRun("brenvoapp", packaged, version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no installed copy at " + installed.string());

  struct Case {
    const char* installed_version;
    bool runs;
  };
  const Case cases[] = {{"1.1.0.75", true}, {"1.1.0.76", true}, {"1.2", true}, {"2.0.0.0", true},
                        {"1.1.0.74", false}, {"1.1.0.7", false}, {"1.0.9.99", false}};
  for (const auto& c : cases) {
    CopyWithVersion(installed, c.installed_version);
    r = InstalledCopyToRun("brenvoapp", packaged, version);
    if (c.runs) {
      // value_or turns a refusal into "not run: " plus the reason, so it appears in the mismatch
      // message.
      EXPECT_EQ(r.value_or("not run: " + r.error().message()), installed.string()) << c.installed_version;
    } else {
      ASSERT_FALSE(r) << c.installed_version;
      EXPECT_EQ(r.error().message(), "the installed copy " + installed.string() + " is older (" + c.installed_version + ")");
    }
  }

  // A copy that cannot be run, or whose version cannot be read, is replaced too.
  fs::permissions(installed, fs::perms(0644));
  r = InstalledCopyToRun("brenvoapp", packaged, version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no installed copy at " + installed.string());
  // A shell script is executable but not ELF, so the message ends with the version reader's own
  // error after the path.
  std::ofstream(installed, std::ios::trunc) << "#!/bin/sh\n";
  fs::permissions(installed, fs::perms(0755));
  r = InstalledCopyToRun("brenvoapp", packaged, version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the installed copy's version is unreadable: " + installed.string() + ": not an ELF file");
}

}  // namespace
