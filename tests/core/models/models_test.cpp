/*
 * Tests JSON reading and writing of the service records through base::json Unmarshal and Marshal.
 * This fixes the key names and omission rules the service sees. FlexFloat64 takes either a number
 * or a numeric text, and ParseFloat's accepted syntax is checked on its own. Request is read
 * through its wrapper, with case-insensitive keys and unknown keys skipped, and the writing tests
 * show which records omit empty fields and which write null. APIError's text is checked, along
 * with how it is found again inside a wrapped error, and so is Setting::IsValidValue for toggle
 * and select types.
 */
#include "core/models/models.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace {

using namespace core::models;
namespace json = base::json;

// Null and an absent key both leave PriceRub empty. An empty text, a non-number, a leading blank
// or a boolean fails the whole document with a strconv.ParseFloat-style message quoting the raw
// value. An overflow such as 1e999 reports "value out of range" instead of becoming infinity.
TEST(FlexFloat64, ReadsNumbersAndNumericTexts) {
  struct Case {
    const char* doc;
    std::optional<double> want;  // nullopt: no value
    const char* error;           // non-empty: decoding fails with this text
  };
  const Case cases[] = {
      {R"({"price_rub":199})", 199, ""},
      {R"({"price_rub":"199.5"})", 199.5, ""},
      {R"({"price_rub":"-1e3"})", -1000, ""},
      {R"({"price_rub":null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"({"price_rub":""})", std::nullopt, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {R"({"price_rub":"abc"})", std::nullopt, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {R"({"price_rub":" 199"})", std::nullopt, R"(strconv.ParseFloat: parsing " 199": invalid syntax)"},
      {R"({"price_rub":true})", std::nullopt, R"(strconv.ParseFloat: parsing "true": invalid syntax)"},
      {R"({"price_rub":"1e999"})", std::nullopt, R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = json::Unmarshal<Request>(c.doc);
    // A non-empty error text marks a case that must fail; an empty one marks a case that must
    // decode.
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error().message(), c.error) << c.doc;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().message();
    ASSERT_EQ(r->PriceRub.has_value(), c.want.has_value()) << c.doc;
    if (c.want) {
      EXPECT_EQ(r->PriceRub->value, *c.want) << c.doc;
    }
  }
  // Writing uses the shortest form: 199.5 keeps its fraction, and 199 is written with no decimal
  // point. The trailing comma shows that more fields follow price_rub.
  Request req;
  req.PriceRub = FlexFloat64{199.5};
  EXPECT_NE(json::Marshal(req).find(R"("price_rub":199.5,)"), std::string::npos);
  req.PriceRub = FlexFloat64{199};
  EXPECT_NE(json::Marshal(req).find(R"("price_rub":199,)"), std::string::npos);
}

// Accepted are signs, a bare leading or trailing point, E exponents and hexadecimal with a p
// exponent. Rejected are a double sign, underscores, hex without a p exponent, two points and a
// trailing blank. Underflow such as 1e-400 succeeds as zero, unlike the overflow case above.
TEST(FlexFloat64, ParseFloatFollowsGoSyntax) {
  struct Case {
    const char* in;
    double want;
    bool ok;
  };
  const Case cases[] = {
      {"1", 1, true},     {"+5", 5, true},       {".5", 0.5, true},     {"5.", 5, true},     {"1E2", 100, true},
      {"0x1p-2", 0.25, true}, {"1e-400", 0, true}, {"", 0, false},      {"+-1", 0, false},   {"1_000", 0, false},
      {"0x10", 0, false}, {"1.2.3", 0, false},   {"12 ", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // The value is compared only when both sides agree the parse succeeded; a failed result has no
    // value to read.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // "-Inf" written out in letters parses to infinity.
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
}

// Unknown keys, including a nested object, are skipped. A null alias leaves Alias empty, and the
// text "299" becomes the number 299. The top-level null error leaves Error empty.
TEST(Records, RequestReadsTheServiceRecord) {
  auto r = json::Unmarshal<DefaultResponse>(R"({
    "data": {"request": {
      "public_request_id": "pr-1", "Simplified_Status": "paid", "paid_until": "2026-01-01T00:00:00Z",
      "payment_link": "https://pay", "alias": null, "is_brand_new": true, "number_of_available_keys": 2,
      "key_limit": 5, "user": {"email": "a@b.c"}, "auto_renewal": false, "price_rub": "299",
      "period": 30, "period_name": "month", "unknown": {"x": [1, 2]}}},
    "error": null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->Data && r->Data->Request);
  const Request& q = *r->Data->Request;
  EXPECT_EQ(q.PublicRequestID, "pr-1");
  EXPECT_EQ(q.SimplifiedStatus, "paid");  // key matched without regard to case
  EXPECT_FALSE(q.Alias);
  EXPECT_TRUE(q.IsBrandNew);
  EXPECT_EQ(q.NumberOfAvailableKeys, 2);
  EXPECT_EQ(q.KeyLimit, 5);
  EXPECT_EQ(q.User.Email, "a@b.c");
  EXPECT_EQ(q.AutoRenewal, std::optional<bool>(false));
  EXPECT_EQ(q.PriceRub->value, 299);
  EXPECT_EQ(q.Period, std::optional<int64_t>(30));
  EXPECT_EQ(q.PeriodName, std::optional<std::string>("month"));
  EXPECT_FALSE(r->Error);

  // A value of the wrong type fails the whole document.
  EXPECT_FALSE(json::Unmarshal<DefaultResponse>(R"({"data":{"request":{"is_brand_new":"yes"}}})").ok());
  // A missing user leaves an empty nested record.
  auto bare = json::Unmarshal<Request>(R"({"public_request_id":"x"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->User.Email, "");
}

TEST(Records, WritingRules) {
  // Nullable fields of UserData are left out when empty; those of Request are written as null.
  UserData ud;
  ud.Email = "a@b.c";
  EXPECT_EQ(json::Marshal(ud),
            R"({"email":"a@b.c","public_request_id":"","simplified_status":"","paid_until":"","payment_link":"","is_brand_new":false})");
  // Request writes every field, the zero ones included, and always writes a nested user object
  // that holds just its email.
  Request rq;
  EXPECT_EQ(json::Marshal(rq),
            R"({"public_request_id":"","simplified_status":"","paid_until":"","payment_link":"","alias":null,)"
            R"("is_brand_new":false,"number_of_available_keys":0,"key_limit":0,"user":{"email":""},"auto_renewal":null,)"
            R"("price_rub":null,"period":null,"period_name":null})");
  EXPECT_EQ(json::Marshal(Preferences{}), "{}");
  Preferences p;
  // Map keys are written sorted: notifications comes before vpn_type, whatever the insertion
  // order.
  p.SettingValues = {{"vpn_type", "vless"}, {"notifications", "true"}};
  EXPECT_EQ(json::Marshal(p), R"({"setting_values":{"notifications":"true","vpn_type":"vless"}})");
  // Empty strings are left out of these request records, as the missing third field shows; an
  // unset optional data field is omitted too.
  EXPECT_EQ(json::Marshal(GetOTPCodeRequest{"a@b.c", "mobile_request", ""}), R"({"email":"a@b.c","reason":"mobile_request"})");
  EXPECT_EQ(json::Marshal(GetOTPCodeResponse{"sent", std::nullopt}), R"({"data":"sent"})");
  EXPECT_EQ(json::Marshal(ChangeServerRequest{"id", "", ""}), R"({"public_request_id":"id"})");
  EXPECT_EQ(json::Marshal(AWGConfig{}), "{}");
  EXPECT_EQ(json::Marshal(ConnectOptions{true, ""}), R"({"local_route":true})");
  // The empty fourth text and the empty option list are both left out.
  Setting s{"vpn_type", "select", "Protocol", "", "awg", {}};
  EXPECT_EQ(json::Marshal(s), R"({"key":"vpn_type","type":"select","title":"Protocol","default_value":"awg"})");

  // Countries: absent and null stay apart from an empty list.
  EXPECT_FALSE(json::Unmarshal<GetCountriesData>(R"({"countries":null})")->Countries);
  EXPECT_TRUE(json::Unmarshal<GetCountriesData>(R"({"countries":[]})")->Countries);
}

// Error() always uses the bracketed form, even when both parts are empty, and ErrorOf(nullptr)
// gives an empty text.
TEST(APIErrorRecord, TextAndWrapping) {
  APIError e{"blocked", "Account blocked"};
  EXPECT_EQ(e.Error(), "API Error [blocked]: Account blocked");
  EXPECT_EQ(APIError{}.Error(), "API Error []: ");
  EXPECT_EQ(APIError::ErrorOf(nullptr), "");

  // %w keeps the APIError inside the wrapped error, so errors::As can find it and read its Code. A
  // plain error yields nullptr.
  base::Error wrapped = base::Errorf("failed to refresh: %w", e.AsError());
  EXPECT_EQ(wrapped.message(), "failed to refresh: API Error [blocked]: Account blocked");
  const APIError* found = base::errors::As<APIError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "blocked");
  EXPECT_EQ(base::errors::As<APIError>(base::Error("plain")), nullptr);
}

// Toggle accepts exactly these twelve spellings. Anything else is refused, including mixed case
// such as "tRUE", surrounding blanks, "yes", "on", the empty text and "2".
TEST(SettingRecord, IsValidValue) {
  Setting toggle{"notifications", "toggle", "", "", "", {}};
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"})
    EXPECT_TRUE(toggle.IsValidValue(v)) << v;
  for (const char* v : {"yes", "on", "tRUE", " true", "", "2"}) EXPECT_FALSE(toggle.IsValidValue(v)) << v;

  // A select value must equal an option's value exactly, not its label and not in another case.
  // With no options, no value is valid.
  Setting select{"vpn_type", "select", "", "", "awg", {{"AWG", "awg"}, {"VLESS", "vless"}}};
  EXPECT_TRUE(select.IsValidValue("vless"));
  EXPECT_FALSE(select.IsValidValue("VLESS"));
  EXPECT_FALSE(select.IsValidValue(""));
  EXPECT_FALSE((Setting{"k", "select", "", "", "", {}}).IsValidValue(""));

  // Any other type rejects every value even when options exist, and "Toggle" with a capital counts
  // as another type, so type matching is case-sensitive.
  for (const char* type : {"", "text", "Toggle"}) {
    Setting other{"k", type, "", "", "", {{"x", "1"}}};
    EXPECT_FALSE(other.IsValidValue("1")) << type;
  }
}

}  // namespace
