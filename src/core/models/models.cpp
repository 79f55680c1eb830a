/*
 * Parses floating-point text the way the service's Go-style errors expect, with its own handling
 * of signs, infinities, NaN, hexadecimal input and out-of-range values around std::from_chars.
 * FlexFloat64 values are read from JSON through the Codec specialisation, which sends strings, and
 * the text of any other non-number value, through ParseFloat. Setting::IsValidValue checks a
 * candidate value against the setting's own options or the fixed boolean spellings.
 */
#include "core/models/models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"

namespace core::models {

namespace {

base::Error NumError(std::string_view s, std::string_view why) {
  return base::Errorf("strconv.ParseFloat: parsing %q: %s", s, why);
}

}  // namespace

base::Result<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // std::from_chars does not accept a leading '+', so the sign is stripped here; a second sign
  // such as "+-1" is rejected.
  if (t.empty() || t[0] == '+' || t[0] == '-') return NumError(s, "invalid syntax");
  if (base::EqualFoldASCII(t, "inf") || base::EqualFoldASCII(t, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  // No sign is applied to NaN: "-nan" also gives a positive NaN.
  if (base::EqualFoldASCII(t, "nan")) return std::nan("");
  auto fmt = std::chars_format::general;
  // from_chars in hex mode does not take the "0x" prefix, so it is removed; "0x" alone is too
  // short and fails later as trailing text.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    // A hexadecimal number needs a 'p' exponent.
    if (t.find_first_of("pP") == std::string_view::npos) return NumError(s, "invalid syntax");
    t.remove_prefix(2);
    fmt = std::chars_format::hex;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, fmt);
  // Any text left unparsed is rejected, so "1.5x" is invalid syntax rather than 1.5.
  if (end != t.data() + t.size() || ec == std::errc::invalid_argument) return NumError(s, "invalid syntax");
  // from_chars reports both overflow and underflow this way; strtod tells them apart: "1e400"
  // gives infinity and an error, "1e-400" gives zero or a tiny value that is kept.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds towards zero.
    std::string copy(t);
    double approx = fmt == std::chars_format::hex ? std::strtod(("0x" + copy).c_str(), nullptr) : std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) return NumError(s, "value out of range");
    v = approx;
  }
  return negative ? -v : v;
}

std::string FlexFloat64::GoString() const { return base::FormatFloat(value); }

std::string APIError::Error() const { return base::Format("API Error [%s]: %s", Code, LocalizedMessage); }

bool Setting::IsValidValue(std::string_view value) const {
  if (Type == kSettingTypeSelect) {
    // Options match only exactly and case-sensitively.
    return std::any_of(SelectOptions.begin(), SelectOptions.end(), [&](const SelectOption& o) { return o.Value == value; });
  }
  if (Type == kSettingTypeToggle) {
    static constexpr std::string_view kBools[] = {"1", "t", "T", "TRUE", "true", "True",
                                                  "0", "f", "F", "FALSE", "false", "False"};
    return std::find(std::begin(kBools), std::end(kBools), value) != std::end(kBools);
  }
  return false;
}

}  // namespace core::models

namespace base::json {

Error Codec<core::models::FlexFloat64>::Read(const Dom& in, core::models::FlexFloat64& out, const ReadPath&) {
  // A null leaves `out` unchanged.
  if (in.is_null()) return {};  // nothing to decode (a nullable field never gets here)
  if (in.is_number()) {
    double d = in.get<double>();
    if (std::isinf(d)) return Errorf("strconv.ParseFloat: parsing %q: value out of range", in.dump());
    out.value = d;
    return {};
  }
  // A value that is neither a number nor a string, such as true, is parsed from its JSON text and
  // so fails as invalid syntax.
  auto v = core::models::ParseFloat(in.is_string() ? in.get_ref<const std::string&>() : in.dump());
  if (!v) return v.error();
  out.value = *v;
  return {};
}

}  // namespace base::json
