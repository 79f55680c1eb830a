// Text in another character set converted to UTF-8 (iconv).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// `text` converted from `charset` (an iconv name such as "UTF-16LE") to UTF-8, or nullopt when the
// character set is unknown or the text holds an invalid or truncated sequence.
std::optional<std::string> ConvertToUTF8(std::string_view text, const char* charset);

}  // namespace base
