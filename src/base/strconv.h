// Decimal integer parsing with Go's strconv semantics and error texts
// ("strconv.Atoi: parsing \"x\": invalid syntax", "...: value out of range").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace base {

// Go's strconv.ParseUint(s, 10, bits): decimal digits only, no sign, at most `bits` bits (1..64).
Result<uint64_t> ParseUint(std::string_view s, int bits);

// Go's strconv.ParseInt(s, 10, bits): an optional sign, then decimal digits, within `bits` bits (1..64).
Result<int64_t> ParseInt(std::string_view s, int bits);

// Go's strconv.Atoi on a 64-bit machine: ParseInt(s, 10, 64) with its errors named "Atoi".
Result<int64_t> Atoi(std::string_view s);

}  // namespace base
