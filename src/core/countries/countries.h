// The list of exit countries: from the configuration mirrors, else the product's built-in list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "core/config/config.h"
#include "core/models/models.h"

namespace core::countries {

using CountryList = std::optional<std::vector<models::Country>>;  // none stays apart from []

inline constexpr std::string_view kCountryListSuffix = "/desktop/country-list.json";

// The mirror document: {"countries": [...]}.
struct wireFormat {
  CountryList Countries;
  BRENVO_RECORD(wireFormat, BRENVO_FIELD(Countries, "countries"))
};

// The built-in list of `product`: 35 countries for olvenra, an empty list for ferrow and tarvix,
// none for every other product.
CountryList BuiltInCountries(std::string_view product);

// The label of a built-in entry: the flag of `iso_code` (two regional-indicator symbols), a
// blank and `name`.
std::string FlagLabel(std::string_view iso_code, std::string_view name);

// The first mirror document that loads gives the list (none when its "countries" is absent or
// null, even when later mirrors have one); when none loads, the built-in list. Never fails.
CountryList LoadCountries(const base::Context& ctx, std::string_view product,
                          const std::vector<std::string>& mirror_bases = config::MirrorBases());

}  // namespace core::countries
