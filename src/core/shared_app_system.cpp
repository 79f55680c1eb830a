// Countries, help content, device identity, support information and the clipboard of SharedApp.
#include "base/format.h"
#include "base/log.h"
#include "core/app.h"
#include "core/countries/countries.h"
#include "core/system/system.h"

namespace core {

// The API's list is tried first. If that call fails, the error is logged and the result of
// countries::LoadCountries for product_name_ is returned instead.
std::optional<std::vector<models::Country>> SharedApp::GetCountries() {
  if (api_client_) {
    auto list = api_client_->GetCountries(context());
    if (list) return std::move(*list);
    base::log::Printf("[ui] GetCountries API failed, falling back: %v", list.error());
  }
  return countries::LoadCountries(context(), product_name_);
}

faq::Config SharedApp::GetFAQConfig() { return faq::LoadFAQConfig(context(), product_name_); }

std::string SharedApp::GenerateHWID() { return system::GenerateHWID(product_name_); }

// Without an API client, both IP addresses are passed as empty strings.
std::map<std::string, std::string> SharedApp::GetSystemInfo() {
  return system::GetSystemInfo(storage_.get(), product_name_, api_client_ ? api_client_->LastClientIP() : "",
                               api_client_ ? api_client_->LastServerIP() : "");
}

std::string SharedApp::GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID,
                                           const std::string& clientIP, const std::string& serverIP) {
  return system::GenerateSupportInfo(publicRequestID, deviceID, clientIP, serverIP);
}

base::Error SharedApp::SetClipboardText(const std::string& text) {
  auto ctx = runtime();
  // A null runtime gives an error and the clipboard is not touched.
  if (!ctx) return base::errors::New("context is nil");
  return ctx->ClipboardSetText(text);
}

}  // namespace core
