/*
 * Table-driven checks of the base64, hex, integer-parsing and charset helpers, compared against
 * exact outputs and exact error texts that follow Go's standard library wording. Base64 decode
 * tables go through ExpectDecodes, which compares either the decoded bytes or the error message.
 * Encoding is checked by round trips through both alphabets. Hex is checked by encoding all 256
 * byte values. The strconv rows are dispatched on a function tag, and ConvertToUTF8 cases expect
 * either a string or nullopt.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/charset.h"
#include "base/hex.h"
#include "base/strconv.h"

namespace base {
namespace {

struct DecodeCase {
  std::string in;
  std::string out;  // or the error
  bool ok;
};

// Each case is decoded with the given alphabet. If ok does not match, ASSERT_EQ returns from the
// whole helper and skips the remaining cases, but *r or error() is never read from the wrong side
// of the Result.
void ExpectDecodes(Base64 encoding, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeBase64(c.in, encoding);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.out);
  }
}

// The raw URL alphabet uses '-' and '_' and takes no padding, so '=' is refused. Newlines are
// skipped but still counted in error positions: in "\n\nQ" the lone Q sits at byte 2 and cannot
// form a byte alone. A fifth character after a full quantum is reported at its own index, 4.
TEST(Base64, RawURLGoPositionsAndLeftoverBits) {
  ExpectDecodes(Base64::kRawURL, {
                                     {"", "", true},
                                     {"QQ", "A", true},
                                     {"QR", "A", true},  // bits past the last byte are ignored
                                     {"QUI", "AB", true},
                                     {"QUJD", "ABC", true},
                                     {"QU\nJD\r\n", "ABC", true},
                                     {"-_-_", "\xfb\xff\xbf", true},
                                     {"\n\nQ", "illegal base64 data at input byte 2", false},
                                     {"QUJD=", "illegal base64 data at input byte 4", false},
                                     {"QUJDQ", "illegal base64 data at input byte 4", false},
                                     {"QU\x80", "illegal base64 data at input byte 2", false},
                                     {"+/+/", "illegal base64 data at input byte 0", false},
                                 });
}

// Padding is required, so "QQ" and "QUI" fail at byte 0, the start of the short quantum. "QQ="
// ends early and fails at 3. "QQ=x" fails at its first '=', at 2. "Q===" fails at 1 because one
// character carries too few bits. Data after a padded quantum fails where it starts, at 4.
TEST(Base64, StdPaddingAndGoPositions) {
  ExpectDecodes(Base64::kStd, {
                                  {"", "", true},
                                  {"QQ==", "A", true},
                                  {"QR==", "A", true},  // bits past the last byte are ignored
                                  {"QUI=", "AB", true},
                                  {"Q\r\nUI\n=\n", "AB", true},
                                  {"QQ=\n=", "A", true},
                                  {"+/+/", "\xfb\xff\xbf", true},
                                  {"QQ", "illegal base64 data at input byte 0", false},
                                  {"QUI", "illegal base64 data at input byte 0", false},
                                  {"Q===", "illegal base64 data at input byte 1", false},
                                  {"QQ=", "illegal base64 data at input byte 3", false},
                                  {"QQ=x", "illegal base64 data at input byte 2", false},
                                  {"QUI=QUI=", "illegal base64 data at input byte 4", false},
                                  {"-_-_", "illegal base64 data at input byte 0", false},
                              });
}

// Each raw input must encode to the given raw URL text, and its padded standard form must decode
// back to the input. "ABCD" adds a partial quantum after a full one: 4 bytes give 6 raw characters
// and 8 padded ones.
TEST(Base64, EncodeRoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"A", "QQ"}, {"AB", "QUI"}, {"ABC", "QUJD"}, {"\xfb\xff\xbf", "-_-_"}, {"ABCD", "QUJDRA"}};
  for (const auto& [raw, url] : cases) {
    EXPECT_EQ(EncodeBase64(raw, Base64::kRawURL), url);
    std::string std = EncodeBase64(raw, Base64::kStd);
    EXPECT_EQ(std.size() % 4, 0u) << std;
    EXPECT_EQ(*DecodeBase64(std, Base64::kStd), raw);
  }
  EXPECT_EQ(EncodeBase64("AB", Base64::kStd), "QUI=");
  // Three bytes fill one quantum. The fourth byte gets two characters and two '=' signs.
  EXPECT_EQ(EncodeBase64("\xfb\xff\xbf" "A", Base64::kStd), "+/+/QQ==");
}

// HexDecode accepts either letter case. It must refuse odd lengths, non-hex digits and surrounding
// spaces, while an empty input decodes to an empty string.
TEST(Hex, EncodesEveryByteAndDecodesEitherCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string lower = HexEncode(all), upper = HexEncode(all, true);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 6), "000102");
  // The last four bytes, 0xfc to 0xff, start at digit 504, which is 252 times 2.
  EXPECT_EQ(lower.substr(504), "fcfdfeff");
  EXPECT_EQ(upper.substr(504), "FCFDFEFF");
  EXPECT_EQ(HexDecode(lower), all);
  EXPECT_EQ(HexDecode(upper), all);
  EXPECT_EQ(HexDecode("aB0f"), std::string("\xab\x0f"));
  for (std::string_view bad : {"a", "abc", "0g", "zz", " 00", "00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad));
  }
  EXPECT_EQ(HexDecode(""), "");
}

// Atoi works on 64-bit values, so both int64 limits parse and one past the maximum is out of
// range. ParseInt(s, 8) overflows at 128 and ParseUint(s, 32) overflows at 4294967296. Only the
// signed forms take a sign, leading zeros are allowed, and spaces or underscores are syntax
// errors.
TEST(Strconv, GoResultsAndErrors) {
  struct Case {
    std::string fn;  // "Atoi", "ParseInt8", "ParseUint32"
    std::string in;
    std::string want;  // the value, or the error
  };
  const Case cases[] = {
      {"Atoi", "0", "0"},
      {"Atoi", "+42", "42"},
      {"Atoi", "-9223372036854775808", "-9223372036854775808"},
      {"Atoi", "9223372036854775807", "9223372036854775807"},
      {"Atoi", "9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"Atoi", "", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"Atoi", "-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"Atoi", " 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"Atoi", "1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      // Parsing stops at the first overflow: a later bad byte is not reached.
      {"Atoi", "99999999999999999999x", R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"ParseInt8", "-128", "-128"},
      {"ParseInt8", "128", R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"ParseUint32", "4294967295", "4294967295"},
      {"ParseUint32", "004294967295", "4294967295"},
      {"ParseUint32", "4294967296", R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"ParseUint32", "+1", R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"ParseUint32", "", R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn + " " + c.in);
    std::string got;
    // Each branch turns its Result into one comparable string: the decimal value, or the error
    // message.
    if (c.fn == "Atoi") {
      auto r = Atoi(c.in);
      got = r ? std::to_string(*r) : r.error().message();
    } else if (c.fn == "ParseInt8") {
      auto r = ParseInt(c.in, 8);
      got = r ? std::to_string(*r) : r.error().message();
    } else {
      auto r = ParseUint(c.in, 32);
      got = r ? std::to_string(*r) : r.error().message();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConvertToUTF8, DecodesOrRefuses) {
  EXPECT_EQ(ConvertToUTF8(std::string("h\0i\0", 4), "UTF-16LE"), "hi");
  EXPECT_EQ(ConvertToUTF8(std::string("\xfe\xff\0h", 4), "UTF-16"), "h");  // the byte-order mark picks the order
  EXPECT_EQ(ConvertToUTF8(std::string("\0h\0", 3), "UTF-16BE"), std::nullopt);  // truncated
  EXPECT_EQ(ConvertToUTF8("\xff", "UTF-8"), std::nullopt);
  EXPECT_EQ(ConvertToUTF8("x", "NO-SUCH-CHARSET"), std::nullopt);
}

// With no byte-order mark, "UTF-16" reads little-endian. A fixed-order name keeps a leading mark
// as U+FEFF. Surrogates must pair, UTF-8 input is checked for overlong forms and encoded
// surrogates, and charset names match in any case.
TEST(ConvertToUTF8, UTF16Forms) {
  struct Case {
    const char* name;
    std::string in;
    const char* charset;
    std::optional<std::string> want;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"little-endian mark", "\xff\xfeh\0\xe9\0"s, "UTF-16", "h\u00e9"},
      {"no mark is little-endian", "h\0\xe9\0"s, "utf-16", "h\u00e9"},
      {"big-endian mark", "\xfe\xff\0h"s, "UTF-16", "h"},
      {"mark kept by a fixed order", "\xff\xfeh\0"s, "UTF-16LE", "\ufeffh"},
      {"surrogate pair", "\xd8\x3d\xde\x00"s, "UTF-16BE", "\U0001f600"},
      {"three-byte rune", "\xac\x20"s, "UTF-16LE", "\u20ac"},
      {"lone high surrogate", "\x3d\xd8" "a\0"s, "UTF-16LE", std::nullopt},
      {"high surrogate at the end", "\x3d\xd8"s, "UTF-16LE", std::nullopt},
      {"lone low surrogate", "\xdc\x00"s, "UTF-16BE", std::nullopt},
      {"overlong UTF-8", "\xc0\xaf"s, "UTF-8", std::nullopt},
      {"UTF-8 surrogate", "\xed\xa0\x80"s, "UTF-8", std::nullopt},
      {"valid UTF-8", "caf\xc3\xa9"s, "utf-8", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertToUTF8(c.in, c.charset), c.want) << c.name;
}

}  // namespace
}  // namespace base
