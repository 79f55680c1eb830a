// Preferences and settings of SharedApp: the stored choices of the page and the values of the
// settings that the configuration offers.
#include "base/format.h"
#include "core/app.h"

namespace core {

namespace {
const char* kNoStorage = "storage is not initialized";
}  // namespace

base::Result<std::optional<models::Preferences>> SharedApp::LoadPreferences() {
  if (!storage_) return base::errors::New(kNoStorage);
  return storage_->LoadPreferences();
}

base::Error SharedApp::SavePreferences(const std::optional<models::Preferences>& prefs) {
  if (!storage_) return base::errors::New(kNoStorage);
  if (!prefs) return base::errors::New("preferences is nil");
  models::Preferences record = *prefs;
  auto lock = storage_->Lock();
  // Setting values change only through UpdateSetting: the stored ones win. When the stored file
  // cannot be read, the given record's values stand (and replace the damaged file).
  if (auto stored = storage_->LoadPreferences())
    record.SettingValues = *stored ? (*stored)->SettingValues : std::map<std::string, std::string>{};
  return storage_->SavePreferences(&record);
}

std::map<std::string, std::string> SharedApp::GetSettingValues() {
  std::map<std::string, std::string> values;
  const std::vector<models::Setting> settings = app_config_.StoredSettings();
  for (const auto& s : settings) values[s.Key] = s.DefaultValue;
  if (!storage_) return values;
  auto stored = storage_->LoadPreferences();
  if (!stored || !*stored) return values;
  for (const auto& s : settings) {
    auto it = (*stored)->SettingValues.find(s.Key);
    if (it != (*stored)->SettingValues.end()) values[s.Key] = it->second;
  }
  return values;
}

std::string SharedApp::GetSettingValue(const std::string& key) {
  if (storage_) {
    auto stored = storage_->LoadPreferences();
    if (stored && *stored) {
      auto it = (*stored)->SettingValues.find(key);
      if (it != (*stored)->SettingValues.end()) return it->second;
    }
  }
  if (auto setting = app_config_.FindStoredSetting(key)) return setting->DefaultValue;
  return "";
}

base::Error SharedApp::UpdateSetting(const std::string& key, const std::string& value) {
  if (!storage_) return base::errors::New(kNoStorage);
  auto setting = app_config_.FindStoredSetting(key);
  if (!setting) return base::Errorf("setting %q not enabled for this product", key);
  if (!setting->IsValidValue(value)) return base::Errorf("invalid value %q for setting %q", value, key);
  auto lock = storage_->Lock();
  auto stored = storage_->LoadPreferences();
  if (!stored) return stored.error();
  models::Preferences prefs = *stored ? std::move(**stored) : models::Preferences{};
  prefs.SettingValues[key] = value;
  return storage_->SavePreferences(&prefs);
}

}  // namespace core
