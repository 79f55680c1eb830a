/*
 * Tests ParsePrefixList, which accepts three body shapes: line-based text with whole-line
 * comments, a JSON array of hostname objects or of strings, and a JSON object with a prefixes
 * array. Every accepted prefix has its host bits cleared. Any non-IPv4 entry rejects the whole
 * list, with a message naming the 1-based line or the 0-based entry. ParseOK and ParseError wrap
 * the parser so that each check reduces to the rendered list or the message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/routing.h"

namespace routing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> Texts(const std::vector<Ipv4Prefix>& list) {
  std::vector<std::string> out;
  for (const Ipv4Prefix& p : list) out.push_back(p.String());
  return out;
}

std::vector<std::string> ParseOK(std::string_view body) {
  auto r = ParsePrefixList(body);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? Texts(*r) : std::vector<std::string>{};
}

std::string ParseError(std::string_view body) {
  auto r = ParsePrefixList(body);
  // The parsed list is printed only if the expectation fails, which is the only case in which r
  // holds a value.
  EXPECT_FALSE(r.ok()) << "parsed: " << ::testing::PrintToString(Texts(*r));
  return r.ok() ? "" : r.error().message();
}

TEST(ParsePrefixList, BlankBodyIsEmptyBody) {
  EXPECT_EQ(ParseError(""), "empty body");
  // Only white space counts as an empty body; comments alone give a valid empty list instead.
  EXPECT_EQ(ParseError(" \t\r\n\n  \r\n"), "empty body");
}

TEST(ParsePrefixList, TextListKeepsOrderAndDuplicatesAndClearsHostBits) {
  // Lines starting with a hash or a semicolon are comments and blank lines are skipped.
  // Surrounding blanks are trimmed, and a final line without a newline still counts.
  EXPECT_THAT(ParseOK("# header comment\r\n; other comment\r\n\r\n  10.1.2.3/8 \r\n5.16.0.0/13\r\n10.0.0.0/8"),
              ElementsAre("10.0.0.0/8", "5.16.0.0/13", "10.0.0.0/8"));
  // Comment-only text is a valid, empty list.
  EXPECT_THAT(ParseOK("# nothing here\n"), ElementsAre());
}

TEST(ParsePrefixList, TextListErrorsNameTheLineCountingEveryLine) {
  EXPECT_EQ(ParseError("# c\n\n2001:db8::/32\n1.2.3.0/24\n"), "line 3: \"2001:db8::/32\": expected IPv4 prefix");
  EXPECT_EQ(ParseError("1.0.0.0/8\r\n::ffff:1.2.3.0/120\r\n"), "line 2: \"::ffff:1.2.3.0/120\": expected IPv4 prefix");
  // Only whole-line comments: a trailing comment makes the line, and so the list, invalid.
  EXPECT_THAT(ParseError("1.0.0.0/8\n1.2.3.0/24 # office\n"), StartsWith("line 2: \"1.2.3.0/24 # office\": "));
  EXPECT_THAT(ParseError("1.0.0.0/8\n1.2.3.999/24\n"), StartsWith("line 2: \"1.2.3.999/24\": "));
  EXPECT_THAT(ParseError("null"), StartsWith("line 1: \"null\": "));
}

TEST(ParsePrefixList, TextLineLengthLimit) {
  // A line of exactly 2^20 bytes, not counting its newline, is accepted; one byte more fails the
  // scan.
  std::string at_limit = "#" + std::string((1 << 20) - 1, 'x') + "\n1.2.3.0/24\n";
  EXPECT_THAT(ParseOK(at_limit), ElementsAre("1.2.3.0/24"));
  std::string over = "1.2.3.0/24\n#" + std::string(1 << 20, 'x') + "\n";
  EXPECT_THAT(ParseError(over), StartsWith("scan: "));
}

TEST(ParsePrefixList, JSONArrayOfHostnameObjects) {
  EXPECT_THAT(ParseOK(R"([{"hostname": "10.1.2.3/8", "ip": "x"}])"), ElementsAre("10.0.0.0/8"));
  // Leading white space before the array; keys match without regard to case; blank hostnames skipped.
  EXPECT_THAT(ParseOK("\r\n  [{\"HostName\": \"1.2.3.0/24\"}, {\"hostname\": \"  \"}, {}, null]"),
              ElementsAre("1.2.3.0/24"));
  // Entry indexes start at 0, and the quoted value is shown trimmed.
  EXPECT_EQ(ParseError(R"([{"hostname": "1.2.3.0/24"}, {"hostname": " 2001:db8::/32 "}])"),
            "entry 1: \"2001:db8::/32\": expected IPv4 prefix");
  EXPECT_THAT(ParseError(R"([{"hostname": "1.2.3.0/24"}, {"hostname": "example.com"}])"),
              StartsWith("entry 1: \"example.com\": "));
}

TEST(ParsePrefixList, JSONArrayOfTexts) {
  EXPECT_THAT(ParseOK(R"(["1.2.3.0/24", " "])"), ElementsAre("1.2.3.0/24"));
  EXPECT_THAT(ParseOK("[]"), ElementsAre());
  // The blank string at index 1 is skipped but still counted, so ::/0 is entry 2.
  EXPECT_EQ(ParseError(R"(["1.0.0.0/8", "", "::/0"])"), "entry 2: \"::/0\": expected IPv4 prefix");
}

TEST(ParsePrefixList, JSONArrayShapeErrors) {
  // Objects without a hostname decode as entries but carry none; as texts they are the wrong type.
  EXPECT_THAT(ParseError(R"([{"ip": "1.2.3.0/24"}])"), StartsWith("json array: "));
  EXPECT_THAT(ParseError(R"([{"ip": "1.2.3.0/24"}])"), Not(HasSubstr("both shapes")));
  // When neither shape decodes, both decoder errors are reported.
  EXPECT_THAT(ParseError("[1, 2]"), StartsWith("json array (both shapes failed): entries="));
  EXPECT_THAT(ParseError("[1, 2]"), HasSubstr(" strings="));
  EXPECT_EQ(ParseError(R"(["1.2.3.0/24")"),
            "json array (both shapes failed): entries=unexpected end of JSON input strings=unexpected end of JSON input");
  EXPECT_THAT(ParseError(R"(["1.2.3.0/24"] trailing)"), StartsWith("json array (both shapes failed): "));
}

TEST(ParsePrefixList, JSONObjectWithPrefixes) {
  EXPECT_THAT(ParseOK(R"({"source": "x", "prefixes": ["5.44.1.1/14", "", "31.28.0.0/16"]})"),
              ElementsAre("5.44.0.0/14", "31.28.0.0/16"));
  // An object without a prefixes key is a valid empty list.
  EXPECT_THAT(ParseOK(R"({"other": 1})"), ElementsAre());
  EXPECT_THAT(ParseError(R"({"prefixes": "1.2.3.0/24"})"), StartsWith("json object: "));
  EXPECT_THAT(ParseError(R"({"prefixes": [)"), StartsWith("json object: "));
  EXPECT_THAT(ParseError(R"({"prefixes": ["1.2.3.0/24", "1.2.3.0"]})"), StartsWith("entry 1: \"1.2.3.0\": "));
}

}  // namespace
}  // namespace routing
