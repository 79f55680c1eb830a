// Base64 (RFC 4648): line breaks (CR, LF) inside the text are skipped, bits left over past the
// last whole byte are not checked, and a failure names the offset of the offending byte
// ("illegal base64 data at input byte N").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

enum class Base64 {
  kStd,     // "+/" with "=" padding, which must be complete
  kRawURL,  // "-_" without padding; "=" is an illegal byte
};

Result<std::string> DecodeBase64(std::string_view text, Base64 encoding);
std::string EncodeBase64(std::string_view data, Base64 encoding);

}  // namespace base
