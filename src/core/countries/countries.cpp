/*
 * Supplies the exit-country list. Each mirror's country document is tried in order, and if none
 * loads, the product's built-in list is used. Built-in entries get a flag label made of two
 * regional-indicator symbols encoded as UTF-8, followed by the country name.
 */
#include "core/countries/countries.h"

#include "core/config/mirror.h"

namespace core::countries {

namespace {

struct Entry {
  const char* code;
  const char* name;
};

// Codes are upper-case two-letter ISO codes; FlagLabel depends on that.
constexpr Entry kOlvenraCountries[] = {
    {"AE", "ОАЭ"},        {"AM", "Армения"},   {"AT", "Австрия"},        {"AU", "Австралия"}, {"BE", "Бельгия"},
    {"BG", "Болгария"},   {"BR", "Бразилия"},  {"CA", "Канада"},         {"CH", "Швейцария"}, {"CZ", "Чехия"},
    {"DE", "Германия"},   {"DK", "Дания"},     {"EE", "Эстония"},        {"ES", "Испания"},   {"FI", "Финляндия"},
    {"FR", "Франция"},    {"GB", "Великобритания"}, {"GE", "Грузия"},    {"HK", "Гонконг"},   {"HU", "Венгрия"},
    {"IE", "Ирландия"},   {"IL", "Израиль"},   {"IT", "Италия"},         {"JP", "Япония"},    {"KZ", "Казахстан"},
    {"LV", "Латвия"},     {"NL", "Нидерланды"}, {"NO", "Норвегия"},      {"PL", "Польша"},    {"RO", "Румыния"},
    {"RS", "Сербия"},     {"SG", "Сингапур"},  {"TR", "Турция"},         {"UA", "Украина"},   {"US", "США"},
};

// UTF-8 of a code point in the supplementary planes (four bytes).
void AppendUTF8(std::string& out, char32_t cp) {
  // Example: U+1F1E9 gives F0 9F 87 A9, because the code point is below 2^18 and the first byte is
  // just 0xF0.
  out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

std::string FlagLabel(std::string_view iso_code, std::string_view name) {
  std::string out;
  // Each character is offset from 'A', so "DE" gives U+1F1E9 and U+1F1EA; lower-case or other
  // characters land outside the regional-indicator range.
  for (char c : iso_code) AppendUTF8(out, U'\U0001F1E6' + static_cast<char32_t>(c - 'A'));
  out += ' ';
  out += name;
  return out;
}

CountryList BuiltInCountries(std::string_view product) {
  if (product == "olvenra") {
    std::vector<models::Country> list;
    for (const auto& e : kOlvenraCountries) list.push_back({FlagLabel(e.code, e.name), e.code});
    return list;
  }
  // An empty list, as opposed to no list, for these two products.
  if (product == "ferrow" || product == "tarvix") return std::vector<models::Country>{};
  return std::nullopt;
}

CountryList LoadCountries(const base::Context& ctx, std::string_view product, const std::vector<std::string>& mirror_bases) {
  for (const auto& url : config::MirrorURLs(product, kCountryListSuffix, mirror_bases)) {
    auto doc = config::FetchDocument<wireFormat>(ctx, url);
    // The first document that decodes wins, even when its "countries" is null; later mirrors are
    // not consulted.
    if (doc) return std::move(doc->Countries);
  }
  return BuiltInCountries(product);
}

}  // namespace core::countries
