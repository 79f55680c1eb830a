/*
 * Tests the platform file helpers, each test in a fresh temporary folder: reading and writing
 * through InputFile and OutputFile, shared mappings, private folders and temporary folders. Errors
 * are checked both by their errno, taken out through FileError, and by their message text, which
 * names the operation and the path. Symbolic links, a plain file, a FIFO and, under root, a folder
 * of another user are set up on purpose, so that refusals can be checked.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {
namespace {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "platform-files-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, which is why it gets the writable
    // data().
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins with a plain slash, so dir / "" gives the folder with a trailing slash.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

int ErrnoOf(const base::Error& err) {
  const FileError* fe = base::errors::As<FileError>(err);
  // Returns 0 when the error is not a FileError.
  return fe ? fe->err : 0;
}

TEST(InputFile, ReadsWhatWasWrittenAndRefusesALinkWhenAsked) {
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir / "f", "hello\nworld", 0640));
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);

  auto f = InputFile::Open(dir / "link");
  ASSERT_TRUE(f) << f.error().message();
  auto info = (*f)->Info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->owner, ::geteuid());
  EXPECT_EQ(info->mode, 0640u);
  // 11 bytes is the length of "hello\nworld".
  EXPECT_EQ(info->size, 11u);
  char head[5];
  auto n = (*f)->Read(head);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(head, *n), "hello");
  // ReadAll continues from the position the 5-byte Read left behind.
  EXPECT_EQ((*f)->ReadAll().value_or("?"), "\nworld");
  // At end of file, Read gives 0 bytes rather than an error.
  EXPECT_EQ((*f)->Read(head).value_or(99), 0u);

  auto refused = InputFile::Open(dir / "link", Links::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ELOOP);
  EXPECT_EQ(refused.error().message(), "open " + (dir / "link") + ": too many levels of symbolic links");

  auto missing = InputFile::Open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(OutputFile, CreateEmptiesTheFileAndItsErrorsNameThePath) {
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir / "f", "old content that is longer"));
  auto out = OutputFile::Create(dir / "f", 0600);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Write("new").value_or(0), 3u);
  // The mode set before Close applies to the file, as the stat below confirms.
  EXPECT_FALSE((*out)->SetMode(0751));
  EXPECT_FALSE((*out)->Close());
  EXPECT_EQ(ReadFile(dir / "f").value_or("?"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  auto after_close = (*out)->Write("x");
  ASSERT_FALSE(after_close);
  // A Write after Close fails with EBADF and still names the path.
  EXPECT_EQ(after_close.error().message(), "write " + (dir / "f") + ": bad file descriptor");

  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  auto refused = OutputFile::Create(dir / "link", 0644, Links::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ELOOP);
  // The refused create must not have emptied the link's target.
  EXPECT_EQ(ReadFile(dir / "f").value_or("?"), "new");

  auto no_folder = OutputFile::Create(dir / "none/f");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "open " + (dir / "none/f") + ": no such file or directory");
}

TEST(SharedMapping, TwoMappingsOfOneFileSeeEachOthersWrites) {
  TempDir dir;
  // The file starts at 10000 bytes; the 4096-byte mapping sets its size, which file_size checks
  // below.
  ASSERT_FALSE(WriteFileAtomic(dir / "ring", std::string(10000, 'x')));  // cut to size
  auto a = SharedMapping::Open(dir / "ring", 4096);
  ASSERT_TRUE(a) << a.error().message();
  auto b = SharedMapping::Open(dir / "ring", 4096);
  ASSERT_TRUE(b);
  EXPECT_EQ((*a)->size(), 4096u);
  std::memcpy((*a)->data() + 100, "shared", 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>((*b)->data()) + 100, 6), "shared");
  EXPECT_EQ(std::filesystem::file_size(dir / "ring"), 4096u);

  auto fresh = SharedMapping::Open(dir / "new", 64, 0600);  // created, grown, zero-filled
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->data()[63], 0);

  ASSERT_EQ(::symlink((dir / "ring").c_str(), (dir / "link").c_str()), 0);
  auto link = SharedMapping::Open(dir / "link", 4096);
  ASSERT_FALSE(link);
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = SharedMapping::Open(dir / "fifo", 4096);  // opened read-write, so it does not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + (dir / "fifo") + ": invalid argument");
}

// A folder only this user may enter: made with its parents, or an existing one tightened; refused
// wherever someone else could put or reach something in its place.
TEST(PrivateDir, MadeOrTightenedAndRefusedWhereAnotherCouldReachIt) {
  TempDir dir;
  // canonical resolves any links in the temporary folder's own path, so the expected messages hold
  // the real path.
  const std::string base = std::filesystem::canonical(dir / "").string();
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const std::string fresh = base + "/a/b/private";
  ASSERT_FALSE(MakePrivateDir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_FALSE(MakePrivateDir(fresh)) << "an existing private folder is no error";
  const std::string loose = base + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ASSERT_FALSE(MakePrivateDir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);

  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  ASSERT_EQ(::symlink(loose.c_str(), (base + "/link").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(base + "/file", "x"));
  ASSERT_EQ(::symlink(base.c_str(), (base + "/up").c_str()), 0);
  std::vector<Case> cases = {
      {"a symbolic link", base + "/link", "private folder " + base + "/link is a symbolic link"},
      {"a file", base + "/file", "private folder " + base + "/file is not a folder"},
      {"a linked parent", base + "/up/loose", "private folder " + base + "/up/loose resolves to another path"},
  };
  // Only root may chown a folder to user 65534, so this case is added only when running as root.
  if (::geteuid() == 0) {
    const std::string theirs = base + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's folder", theirs, "private folder " + theirs + " is owned by user 65534"});
  }
  for (const auto& c : cases) {
    auto err = MakePrivateDir(c.path);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  // None of the refused paths, including the link that points to loose, changed loose's mode.
  EXPECT_EQ(mode_of(loose), 0700u);
}

TEST(MakeTempDir, EachCallMakesAFreshPrivateFolder) {
  auto a = MakeTempDir("platform-files-");
  auto b = MakeTempDir("platform-files-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An rfind at position 0 checks that the name starts with the prefix.
  EXPECT_EQ(std::filesystem::path(*a).filename().string().rfind("platform-files-", 0), 0u);
  std::filesystem::remove_all(*a);
  std::filesystem::remove_all(*b);
}

}  // namespace
}  // namespace platform
