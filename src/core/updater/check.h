// The read-only half of updates: whether the configuration's update offer is newer than this
// build, and its announcement texts.
#pragma once

#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/version/version.h"

namespace core::updater {

// The offered version (trimmed) when it is newer than `local`, else empty text. A development
// build never has an update.
std::string CheckForUpdate(const config::UpdateInfo& info, std::string_view local = version::kAppVersion);

// Whether the required version (trimmed) is set and newer than `local` (never for a development build).
bool IsRequiredUpdate(const config::UpdateInfo& info, std::string_view local = version::kAppVersion);

// The non-empty text for `lang`, else the "en" text when that key exists (even if empty), else empty.
std::string LocalizedLookup(const config::LocalizedText& texts, std::string_view lang);

inline std::string GetAvailableUpdateText(const config::UpdateInfo& info, std::string_view lang) {
  return LocalizedLookup(info.AvailableUpdateLocalizedText, lang);
}
inline std::string GetRequiredUpdateText(const config::UpdateInfo& info, std::string_view lang) {
  return LocalizedLookup(info.RequiredUpdateLocalizedText, lang);
}

}  // namespace core::updater
