// Reading the tunnel configuration text (wg-quick INI with the AmneziaWG keys and ObfsPsk).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "conf/config.h"

namespace conf {

// A syntax or value error: a reason and the offending text. The error's message is "%s: %q".
// Found on a parse failure with base::errors::As<ParseError>(err); numbers that are not numbers at
// all fail with the number parser's own plain error instead.
struct ParseError {
  std::string Reason;
  std::string Offender;
  std::string Message() const;
};

// At most 32 characters of a-z A-Z 0-9 _ = + . -, and none of the reserved device names.
bool TunnelNameIsValid(std::string_view name);

base::Result<Config> FromWgQuick(std::string_view text, std::string_view name);

// Parses the text as it is; when that fails, tries it decoded as UTF-8, as UTF-16 big-endian
// honouring a byte-order mark, as UTF-16 big-endian and as UTF-16 little-endian (both ignoring
// one). The first parse that succeeds wins; when none does, the error of the first attempt.
base::Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, std::string_view name);

}  // namespace conf
