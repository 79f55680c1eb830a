// UTF-8 decoding shared by the text and JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::utf8 {

// Decodes the rune at s[i]: answers the sequence's length, or 0 when the bytes there are not valid
// UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, int32_t& rune);

}  // namespace base::utf8
