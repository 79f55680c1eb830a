// The build's version and the version comparison of the update check.
#pragma once

#include <string>
#include <string_view>

namespace core::version {

// The build version; also written into the executable as an ELF note (owner "Brenvo", type 1), so
// that another copy can read it without running this one (platform::ExecutableVersion).
#define BRENVO_APP_VERSION "1.1.0.75"
inline constexpr const char* kAppVersion = BRENVO_APP_VERSION;
// Compared in place of an empty build version.
inline constexpr const char* kFallbackVersion = "0.0.0-dev";

// A development build: the version is empty or contains "dev" or "snapshot" (any letter case).
// Such a build never reports an update and is never self-installed.
bool IsDevVersion(std::string_view version = kAppVersion);

// The build version, trimmed, or "0.0.0-dev" when that is empty.
std::string LocalVersion(std::string_view version = kAppVersion);

// Compares two version texts number by number ("1.1.0.75", "V2.0", "1.2-rc3"): 1 when a is
// newer, -1 when older, 0 when equal (missing numbers count as 0).
int compareVersions(std::string_view a, std::string_view b);

}  // namespace core::version
