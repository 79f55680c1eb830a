// Countries, help content, device identity, support information and the clipboard of SharedApp.
#include "base/format.h"
#include "base/log.h"
#include "core/app.h"
#include "core/countries/countries.h"
#include "core/system/system.h"

namespace core {

std::optional<std::vector<models::Country>> SharedApp::GetCountries() {
  if (ApiClient) {
    auto list = ApiClient->GetCountries(context());
    if (list) return std::move(*list);
    base::log::Printf("[ui] GetCountries API failed, falling back: %v", list.error());
  }
  return countries::LoadCountries(context(), productName);
}

faq::Config SharedApp::GetFAQConfig() { return faq::LoadFAQConfig(context(), productName); }

std::string SharedApp::GenerateHWID() { return system::GenerateHWID(productName); }

std::map<std::string, std::string> SharedApp::GetSystemInfo() {
  return system::GetSystemInfo(storage.get(), productName, ApiClient ? ApiClient->LastClientIP() : "",
                               ApiClient ? ApiClient->LastServerIP() : "");
}

std::string SharedApp::GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID,
                                           const std::string& clientIP, const std::string& serverIP) {
  return system::GenerateSupportInfo(publicRequestID, deviceID, clientIP, serverIP);
}

base::Error SharedApp::SetClipboardText(const std::string& text) {
  auto ctx = shellCtx();
  if (!ctx) return base::errors::New("context is nil");
  return ctx->ClipboardSetText(text);
}

}  // namespace core
