/*
 * Tests of the Go-style text helpers Quote, FormatDuration, Format with its verbs, widths and
 * error markers, and Errorf. Conn's BRENVO_RECORD field list lets %v print its values and %+v
 * print name:value pairs.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Printable runes, multi-byte ones included, stay as written. Control bytes, invalid UTF-8 and the
// non-printing U+00A0 are escaped, using a short form such as \a where one exists.
TEST(Quote, GoQuoting) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\x00\x07\x1f\x7f", 4), R"("\x00\a\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"Москва", "\"Москва\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.out) << c.in;
}

// Durations under a second use one unit, with micro written as U+00B5. Longer ones split into h, m
// and s, and keep zero parts, as in 12h0m0s.
TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* out;
  };
  const Case cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"},     {300ms, "300ms"},
      {1500ms, "1.5s"},   {90s, "1m30s"},        {12h, "12h0m0s"},             {-5s, "-5s"},
      {3723s + 500ms, "1h2m3.5s"}, {720min, "12h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.out);
}

struct Conn {
  std::string KeyType;
  std::string Path;
  int Interval = 0;
  bool On = false;
  BRENVO_RECORD(Conn, BRENVO_FIELD(KeyType, "key_type"), BRENVO_FIELD(Path, "path"), BRENVO_FIELD(Interval, "interval"),
                BRENVO_FIELD(On, "on"))
};

// A double under %v takes exponent form when its decimal exponent is below -4 or at least 6. So
// 100000 (exponent 5) stays plain and 1e6 becomes 1e+06. Missing and extra arguments print as
// markers instead of failing.
TEST(Format, Verbs) {
  EXPECT_EQ(base::Format("%s=%d %v %t", "a", 42, 1.5, true), "a=42 1.5 true");
  EXPECT_EQ(base::Format("%q", "x\"y"), R"("x\"y")");
  EXPECT_EQ(base::Format("%.0f%%", 99.6), "100%");
  EXPECT_EQ(base::Format("%5d|%-4s|%05d", 7, "ab", -42), "    7|ab  |-0042");
  EXPECT_EQ(base::Format("%x %X %02x", 255, std::string("\x01\xab"), 5), "ff 01AB 05");
  EXPECT_EQ(base::Format("%v", 30s), "30s");
  EXPECT_EQ(base::Format("%v", base::Error()), "<nil>");
  EXPECT_EQ(base::Format("%d %d"), "%!d(MISSING) %!d(MISSING)");
  EXPECT_EQ(base::Format("%d", 1, 2), "1%!(EXTRA 2)");
  EXPECT_EQ(base::Format("%v", 1e6), "1e+06");
  EXPECT_EQ(base::Format("%v", 1e21), "1e+21");
  EXPECT_EQ(base::Format("%v", 100000.0), "100000");
  EXPECT_EQ(base::Format("%v", 123456789.0), "1.23456789e+08");
  EXPECT_EQ(base::Format("%v", 0.0001), "0.0001");
  EXPECT_EQ(base::Format("%v", 0.00001), "1e-05");
}

TEST(Format, Records) {
  Conn c{"awg", "", 720, false};
  EXPECT_EQ(base::Format("%v", c), "{awg  720 false}");
  EXPECT_EQ(base::Format("%+v", c), "{KeyType:awg Path: Interval:720 On:false}");
  std::vector<Conn> list{c, {"vless", "p", 1, true}};
  EXPECT_EQ(base::Format("[config] Connections=%+v", list),
            "[config] Connections=[{KeyType:awg Path: Interval:720 On:false} {KeyType:vless Path:p Interval:1 On:true}]");
  std::optional<Conn> none;
  EXPECT_EQ(base::Format("%+v", none), "<nil>");
  std::optional<Conn> some = c;
  EXPECT_EQ(base::Format("%v", some), "&{awg  720 false}");
  // Absent lists and maps print as empty ones.
  EXPECT_EQ(base::Format("%v %v", std::optional<std::vector<int>>(), std::optional<std::map<std::string, std::string>>()), "[] map[]");
}

TEST(Errorf, WrapsTheCause) {
  base::Error cause("connection refused");
  base::Error e = base::Errorf("failed to start tunnel: %w", cause);
  EXPECT_EQ(e.message(), "failed to start tunnel: connection refused");
  EXPECT_TRUE(base::errors::Is(e, cause));
  base::Error plain = base::Errorf("failed: %v", cause);
  EXPECT_FALSE(base::errors::Is(plain, cause));
}

}  // namespace
