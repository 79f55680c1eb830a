/*
 * Tests of base::json against Go encoding/json behaviour. Reading matches keys to BRENVO_RECORD
 * fields ignoring case, leaves fields alone on null, and fails the whole document on any type
 * mismatch. Writing follows the declared field order, prints absent optionals as null, honours
 * kOmitEmpty and kNoJSON, and escapes HTML-sensitive characters. json::Any values are written with
 * sorted object keys.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Inner {
  std::string Name;
  int Count = 0;
  BRENVO_RECORD(Inner, BRENVO_FIELD(Name, "name"), BRENVO_FIELD(Count, "count"))
};

// Covers each kind of field the reader and writer handle: scalars, an optional list, map and
// nested record, and one field each for kOmitEmpty and kNoJSON.
struct Outer {
  std::string Title;
  bool Enabled = false;
  double Ratio = 0;
  int64_t Big = 0;
  std::optional<std::vector<Inner>> Items;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<Inner> Extra;
  std::string Alias;
  std::vector<std::string> Tags;
  std::string Internal;
  BRENVO_RECORD(Outer,
                BRENVO_FIELD(Title, "title"),
                BRENVO_FIELD(Enabled, "enabled"),
                BRENVO_FIELD(Ratio, "ratio"),
                BRENVO_FIELD(Big, "big"),
                BRENVO_FIELD(Items, "items"),
                BRENVO_FIELD(Labels, "labels"),
                BRENVO_FIELD(Extra, "extra"),
                BRENVO_FIELD(Alias, "alias", base::record::kOmitEmpty),
                BRENVO_FIELD(Tags, "tags", base::record::kOmitEmpty),
                BRENVO_FIELD(Internal, "internal", base::record::kNoJSON))
};

// Unknown keys are skipped along with any nested value. A key that matches no field exactly still
// sets the field whose name equals it ignoring case.
TEST(JsonRead, KeysMatchWithoutCaseAndExactMatchWins) {
  auto r = base::json::Unmarshal<Outer>(R"({"TITLE":"upper","Enabled":true,"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Title, "upper");
  EXPECT_TRUE(r->Enabled);

  // Keys apply in document order, so a later case-folded key overrides an earlier exact one.
  auto o = base::json::Unmarshal<Outer>(R"({"title":"exact","Title":"fold"})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Title, "fold");
}

// The two field names differ only in case. An exact key picks its own field, and a folded key such
// as "Id" goes to the first declared field.
struct TwoCases {
  std::string Lower;
  std::string Upper;
  BRENVO_RECORD(TwoCases, BRENVO_FIELD(Lower, "id"), BRENVO_FIELD(Upper, "ID"))
};

TEST(JsonRead, ExactKeyChoosesAmongFoldEqualFields) {
  auto r = base::json::Unmarshal<TwoCases>(R"({"ID":"upper","id":"lower"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Lower, "lower");
  EXPECT_EQ(r->Upper, "upper");
  auto folded = base::json::Unmarshal<TwoCases>(R"({"Id":"first"})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->Lower, "first");
  EXPECT_EQ(folded->Upper, "");
}

// Null leaves a field at its zero value and an optional absent. An empty array or object sets the
// optional to an empty container, so null and [] stay distinguishable.
TEST(JsonRead, MissingAndNullLeaveZeroValues) {
  auto r = base::json::Unmarshal<Outer>(R"({"title":null,"items":null,"extra":null,"ratio":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Title, "");
  EXPECT_FALSE(r->Items.has_value());
  EXPECT_FALSE(r->Extra.has_value());
  auto empty = base::json::Unmarshal<Outer>(R"({"items":[],"labels":{}})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->Items.has_value());
  EXPECT_TRUE(empty->Items->empty());
  ASSERT_TRUE(empty->Labels.has_value());
}

// Each message names the record type, the dotted key path and the target type, with int32 for int
// and []struct for a list of records. Numbers quote their text, while other kinds name only the
// kind.
TEST(JsonRead, WrongTypeFailsTheWholeDocument) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {R"({"title":5})", "json: cannot unmarshal number 5 into Go struct field Outer.title of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into Go struct field Outer.enabled of type bool"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.big of type int64"},
      {R"({"items":[{"name":"a","count":"x"}]})", "json: cannot unmarshal string into Go struct field Outer.items.count of type int32"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field Outer.items of type []struct"},
      {R"([1])", "json: cannot unmarshal array into Go value of type struct"},
      {R"({"title":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = base::json::Unmarshal<Outer>(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message(), c.error) << c.doc;
  }
}

TEST(JsonWrite, DeclaredOrderNullsOmitEmptyAndEscapes) {
  Outer o;
  o.Title = "<a & b>";
  o.Internal = "never written";
  EXPECT_EQ(base::json::Marshal(o),
            R"({"title":"\u003ca \u0026 b\u003e","enabled":false,"ratio":0,"big":0,"items":null,"labels":null,"extra":null})");

  o.Alias = "x";
  o.Tags = {"t"};
  o.Items = std::vector<Inner>{};
  o.Labels = std::map<std::string, std::string>{{"zeta", "1"}, {"alpha", "2"}};
  o.Ratio = 0.5;
  EXPECT_EQ(base::json::Marshal(o),
            R"({"title":"\u003ca \u0026 b\u003e","enabled":false,"ratio":0.5,"big":0,"items":[],)"
            R"("labels":{"alpha":"2","zeta":"1"},"extra":null,"alias":"x","tags":["t"]})");
}

// Each member goes on its own line with two spaces per level of nesting. An empty map stays {} on
// one line.
TEST(JsonWrite, TwoBlankIndent) {
  Outer o;
  o.Items = std::vector<Inner>{{"n", 1}};
  o.Labels = std::map<std::string, std::string>{};
  EXPECT_EQ(base::json::MarshalIndent(o),
            "{\n"
            "  \"title\": \"\",\n"
            "  \"enabled\": false,\n"
            "  \"ratio\": 0,\n"
            "  \"big\": 0,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"n\",\n"
            "      \"count\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"labels\": {},\n"
            "  \"extra\": null\n"
            "}");
}

// Each invalid UTF-8 byte becomes U+FFFD, so an encoded surrogate yields three of them, while
// valid U+2028 is still escaped. Numbers take exponent form only below 1e-6 or from 1e21 up, and
// the exponent has no leading zero.
TEST(JsonWrite, TextEscapesAndNumbers) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case texts[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xff", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // nor is an overlong form
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"Привет", "\"Привет\""},
  };
  for (const auto& c : texts) EXPECT_EQ(base::json::Marshal(c.in), c.out);
  EXPECT_EQ(base::json::Marshal(1e21), "1e+21");
  EXPECT_EQ(base::json::Marshal(1e-7), "1e-7");
  EXPECT_EQ(base::json::Marshal(123456789.0), "123456789");
  EXPECT_EQ(base::json::Marshal(0.1), "0.1");
}

// Object keys are written sorted at every level, whatever order the input had.
TEST(JsonAny, GenericValuesSortKeys) {
  auto r = base::json::Unmarshal<base::json::Any>(R"({"b":1,"a":[true,null,"x"],"c":{"z":1.5,"y":-2}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(base::json::Marshal(*r), R"({"a":[true,null,"x"],"b":1,"c":{"y":-2,"z":1.5}})");
}

}  // namespace
