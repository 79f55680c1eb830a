/*
 * Compares the configuration's offered and required versions with the running one through Newer,
 * and picks announcement text by language.
 */
#include "core/updater/check.h"

#include "base/strings.h"

namespace core::updater {

namespace {

// The offered version when it is newer than this build.
std::string Newer(std::string_view offered, std::string_view local) {
  // Development builds get empty text, so neither check ever reports an update.
  if (version::IsDevVersion(local)) return {};
  std::string_view v = base::TrimSpace(offered);
  // Only a strictly newer version counts; an equal one gives empty text.
  if (v.empty() || version::compareVersions(v, version::LocalVersion(local)) <= 0) return {};
  return std::string(v);
}

}  // namespace

std::string CheckForUpdate(const config::UpdateInfo& info, std::string_view local) { return Newer(info.AvailableVersion, local); }

bool IsRequiredUpdate(const config::UpdateInfo& info, std::string_view local) { return !Newer(info.RequiredVersion, local).empty(); }

std::string LocalizedLookup(const config::LocalizedText& texts, std::string_view lang) {
  if (auto it = texts.find(std::string(lang)); it != texts.end() && !it->second.empty()) return it->second;
  if (auto en = texts.find("en"); en != texts.end()) return en->second;
  return {};
}

}  // namespace core::updater
