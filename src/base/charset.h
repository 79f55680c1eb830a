// Text in another character set converted to UTF-8: UTF-8 itself (checked) and the UTF-16 forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// `text` converted from `charset` to UTF-8, or nullopt when the character set is unknown or the text
// holds an invalid or truncated sequence. Known: "UTF-8", "UTF-16" (a byte-order mark picks the order
// and is dropped; little-endian
// without one, as on Windows), "UTF-16BE" and "UTF-16LE" (a leading U+FEFF is kept as
// text), in any letter case.
std::optional<std::string> ConvertToUTF8(std::string_view text, const char* charset);

}  // namespace base
