/*
 * Checks how the folder lookups choose among environment variables. Each parameterised row sets or
 * unsets a group of variables through Env, which restores them when the test ends, then compares
 * the three directories with the expected strings. The rows show Windows-style variables winning
 * over XDG ones, and XDG ones winning over HOME. An empty Windows variable or a relative XDG one
 * is passed over. Further tests cover a missing HOME, answered from the password entry, the
 * running executable's name, how an address-list variable is split, and the fallback for an unset
 * or empty variable.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/executable.h"

namespace platform {
namespace {

// Sets the given variables (nullopt: unset) for one test and puts the old values back.
class Env {
 public:
  // The map keys make each variable appear once, so saved_ holds a single original per name. A
  // nullopt in saved_ records that the variable was absent before the test.
  explicit Env(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      // An engaged but empty string sets the variable to empty rather than unsetting it. The xdg
      // row relies on this to show that an empty LOCALAPPDATA is skipped. The final argument 1
      // lets setenv overwrite an existing value.
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  // Restores from saved_, not from the requested values, so a variable that was unset before the
  // test is unset again rather than left empty.
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct Row {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  std::string roaming, local, profile;
};

// Parameterised fixture: each Row supplies the variables to apply and the three directories
// expected under them.
class Folders : public testing::TestWithParam<Row> {};

TEST_P(Folders, WindowsVariablesFirstThenXDGThenHome) {
  Env env(GetParam().env);
  // value_or("error") turns a failed lookup into a string that no row expects, so a failure shows
  // up as a mismatch instead of an unchecked access.
  EXPECT_EQ(RoamingAppDataDir().value_or("error"), GetParam().roaming);
  EXPECT_EQ(LocalAppDataDir().value_or("error"), GetParam().local);
  EXPECT_EQ(UserProfileDir().value_or("error"), GetParam().profile);
}

// An empty optional, used in the rows to mean unset as opposed to the empty string.
const std::optional<std::string> kUnset;

// The last argument names each case after Row::name, so a failure is reported as
// windows_variables, xdg or home. In the home row, with no Windows or absolute XDG values, the
// expected folders are HOME plus /.local/share and HOME plus /.local/state.
INSTANTIATE_TEST_SUITE_P(
    Cases, Folders,
    testing::Values(
        Row{"windows_variables",
            {{"APPDATA", "/w/roaming"}, {"LOCALAPPDATA", "/w/local"}, {"USERPROFILE", "/w/me"},
             {"XDG_DATA_HOME", "/x/data"}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}},
            "/w/roaming", "/w/local", "/w/me"},
        Row{"xdg",
            {{"APPDATA", kUnset}, {"LOCALAPPDATA", ""}, {"USERPROFILE", kUnset},
             {"XDG_DATA_HOME", "/x/data"}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}},
            "/x/data", "/x/state", "/home/u"},
        Row{"home",
            {{"APPDATA", kUnset}, {"LOCALAPPDATA", kUnset}, {"USERPROFILE", kUnset},
             {"XDG_DATA_HOME", kUnset}, {"XDG_STATE_HOME", "relative/ignored"}, {"HOME", "/home/u"}},
            "/home/u/.local/share", "/home/u/.local/state", "/home/u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Folders, WithoutHomeThePasswordEntryAnswers) {
  // HOME is unset here, so the profile must come from elsewhere. With XDG_DATA_HOME unset too, the
  // roaming folder is expected to be that profile followed by /.local/share.
  Env env({{"APPDATA", kUnset}, {"USERPROFILE", kUnset}, {"XDG_DATA_HOME", kUnset}, {"HOME", kUnset}});
  auto profile = UserProfileDir();
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_FALSE(profile->empty());
  EXPECT_EQ(RoamingAppDataDir().value_or(""), *profile + "/.local/share");
}

TEST(Executable, PathOfThisTest) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // Compares the text after the last slash. If there were no slash, rfind would give npos, and
  // npos + 1 wraps to 0, so the whole path would be compared.
  EXPECT_EQ(exe->substr(exe->rfind('/') + 1), "platform_test");
}

TEST(OutsideAddresses, BuiltInUnlessTheVariableIsSet) {
  const std::vector<std::string> builtin = {"https://a/", "https://b/"};
  // The cases show that only an unset variable yields the built-in list, while an empty one yields
  // no addresses at all. Commas and whitespace both separate entries, and blanks and a trailing
  // separator are dropped.
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, builtin},
      {"", {}},
      {"http://127.0.0.1:1/x/", {"http://127.0.0.1:1/x/"}},
      {" http://127.0.0.1:1/, http://127.0.0.1:2/\thttp://127.0.0.1:3/ ,", {"http://127.0.0.1:1/", "http://127.0.0.1:2/", "http://127.0.0.1:3/"}},
  };
  for (const auto& c : cases) {
    Env env({{"BRENVO_TEST_ADDRESSES", c.value}});
    // Streaming the value names the failing case, with (unset) standing for nullopt.
    EXPECT_EQ(OutsideAddresses("BRENVO_TEST_ADDRESSES", builtin), c.want) << c.value.value_or("(unset)");
  }
}

TEST(EnvValueOr, TheFallbackWhenUnsetOrEmpty) {
  // A single space counts as set and comes back unchanged, so only an unset or empty variable
  // falls back to the default.
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {{std::nullopt, "/default"}, {"", "/default"}, {" ", " "}, {"/set", "/set"}};
  for (const auto& c : cases) {
    Env env({{"BRENVO_TEST_PATH", c.value}});
    EXPECT_EQ(EnvValueOr("BRENVO_TEST_PATH", "/default"), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace platform
