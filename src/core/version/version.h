// The build's version.
#pragma once

namespace core::version {

inline constexpr const char* kAppVersion = "1.1.0.75";

}  // namespace core::version
