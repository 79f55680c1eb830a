// Decimal integer parsing; errors name the function and the quoted text
// ("strconv.Atoi: parsing \"x\": invalid syntax", "...: value out of range").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace base {

// Decimal digits only, no sign, at most `bits` bits (1..64); errors named "ParseUint".
Result<uint64_t> ParseUint(std::string_view s, int bits);

// An optional sign, then decimal digits, within `bits` bits (1..64); errors named "ParseInt".
Result<int64_t> ParseInt(std::string_view s, int bits);

// ParseInt(s, 64) with its errors named "Atoi".
Result<int64_t> Atoi(std::string_view s);

}  // namespace base
