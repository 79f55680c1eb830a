// Account operations of SharedApp: the subscription look-up, the configuration download, the
// e-mail sign-in, the stored user data, and the sign-in with an access key.
#include "base/format.h"
#include "base/log.h"
#include "core/account.h"
#include "core/app.h"
#include "core/vpnkey/vpnkey.h"

namespace core {

namespace {

const char* kNoAPIClient = "API client is not initialized";
const char* kNoStorage = "storage is not initialized";

bool hasCode(const base::Error& err, std::string_view code) {
  const auto* api_err = base::errors::As<models::APIError>(err);
  return api_err && api_err->Code == code;
}

}  // namespace

bool isKeyLimitExceeded(const base::Error& err) { return hasCode(err, "key_limit_exceeded"); }
bool isRequestDeleted(const base::Error& err) { return hasCode(err, "request_deleted"); }

base::Error mapServiceError(const base::Error& err) {
  if (isKeyLimitExceeded(err)) return base::errors::New("key_limit_exceeded");
  if (isRequestDeleted(err)) return base::errors::New("request_deleted");
  return err;
}

void applyPaymentLinkOverride(models::DefaultResponse& resp, const config::AppConfig& cfg) {
  if (cfg.ReplacedPaymentLink.empty() || !resp.Data || !resp.Data->Request) return;
  resp.Data->Request->PaymentLink = cfg.ReplacedPaymentLink;
}

base::Result<models::DefaultResponse> SharedApp::GetRequest(const std::string& publicRequestID) {
  if (!ApiClient) return base::errors::New(kNoAPIClient);
  base::log::Printf("[ui] GetRequest publicRequestID=%s", publicRequestID);
  auto resp = ApiClient->GetRequest(context(), publicRequestID);
  if (!resp) return mapServiceError(resp.error());
  applyPaymentLinkOverride(*resp, appConfig);
  return resp;
}

base::Result<models::AWGConfig> SharedApp::DownloadAWGKey(const std::string& publicRequestID, const std::string& isoCountryCode,
                                                          bool forceUpdateDevice) {
  if (!ApiClient) return base::errors::New(kNoAPIClient);
  base::log::Printf("[ui] DownloadAWGKey publicRequestID=%s isoCountryCode=%s forceUpdateDevice=%v", publicRequestID,
                    isoCountryCode, forceUpdateDevice);
  auto cfg = ApiClient->DownloadAWGKey(context(), publicRequestID, appConfig.AWGRelativePath(), isoCountryCode, forceUpdateDevice);
  if (!cfg) return mapServiceError(cfg.error());
  return cfg;
}

base::Result<models::GetOTPCodeResponse> SharedApp::GetOTPCode(const std::string& email, const std::string& reason,
                                                               const std::string& referralCode) {
  if (!ApiClient) return base::errors::New(kNoAPIClient);
  return ApiClient->GetOTPCode(context(), email, reason, referralCode);
}

base::Result<models::DefaultResponse> SharedApp::CheckOTPCode(const std::string& email, const std::string& otpCode) {
  if (!ApiClient) return base::errors::New(kNoAPIClient);
  return ApiClient->CheckOTPCode(context(), email, otpCode);
}

base::Error SharedApp::SaveUserData(const std::optional<models::Request>& request) {
  if (!request) return base::errors::New("request is nil");
  if (!storage) return base::errors::New(kNoStorage);
  models::UserData data;
  data.Email = request->User.Email;
  data.PublicRequestID = request->PublicRequestID;
  data.SimplifiedStatus = request->SimplifiedStatus;
  data.PaidUntil = request->PaidUntil;
  data.PaymentLink = request->PaymentLink;
  data.Alias = request->Alias;
  data.IsBrandNew = request->IsBrandNew;
  data.AutoRenewal = request->AutoRenewal;
  return storage->Save(&data);
}

base::Result<std::optional<models::UserData>> SharedApp::LoadUserData() {
  if (!storage) return base::errors::New(kNoStorage);
  return storage->Load();
}

base::Error SharedApp::ClearUserData() {
  if (!storage) return base::errors::New(kNoStorage);
  return storage->Clear();
}

base::Result<models::DefaultResponse> SharedApp::LoginWithVPNKey(const std::string& key) {
  if (!ApiClient) return base::errors::New(kNoAPIClient);
  auto decoded = vpnkey::Decode(key);
  if (!decoded) return base::Errorf("invalid VPN key: %w", decoded.error());
  // The key's service serves every later call of both clients until the program ends.
  if (!decoded->APIEndpoint.empty()) applyAPIBaseURL(decoded->APIEndpoint);
  // The key text itself is never logged: only what it names.
  base::log::Printf("[ui] LoginWithVPNKey api_endpoint=%q api_key=%s config_base_url=%s", decoded->APIEndpoint, decoded->APIKey,
                    appConfig.APIBaseURL);

  auto resp = ApiClient->GetRequest(context(), decoded->APIKey);
  if (!resp) {
    base::log::Printf("[ui] LoginWithVPNKey error: %v", resp.error());
    if (isKeyLimitExceeded(resp.error())) return base::Errorf("key_limit_exceeded:%s", decoded->APIKey);
    if (isRequestDeleted(resp.error())) return base::errors::New("request_deleted");
    return resp.error();
  }
  if (resp->Error) {
    base::log::Printf("[ui] LoginWithVPNKey API error: code=%s msg=%s", resp->Error->Code, resp->Error->LocalizedMessage);
  } else {
    // A reply without a subscription is handed on as it came; the line then shows an empty status.
    std::string status = resp->Data && resp->Data->Request ? resp->Data->Request->SimplifiedStatus : "";
    base::log::Printf("[ui] LoginWithVPNKey success: status=%s", status);
  }
  applyPaymentLinkOverride(*resp, appConfig);
  return resp;
}

base::Result<models::DefaultResponse> SharedApp::ForceBindPublicRequest(const std::string& publicRequestID) {
  if (!ApiClient) return base::errors::New(kNoAPIClient);
  if (publicRequestID.empty()) return base::errors::New("public_request_id is required");
  base::log::Printf("[ui] ForceBindPublicRequest publicRequestID=%s", publicRequestID);

  // The forced download binds the subscription to this device; the configuration is not kept.
  auto cfg = ApiClient->DownloadAWGKey(context(), publicRequestID, appConfig.AWGRelativePath(), "", true);
  if (!cfg) {
    base::log::Printf("[ui] ForceBindPublicRequest DownloadAWGKey error: %v", cfg.error());
    if (isRequestDeleted(cfg.error())) return base::errors::New("request_deleted");
    return cfg.error();
  }
  auto resp = ApiClient->GetRequest(context(), publicRequestID);
  if (!resp) {
    base::log::Printf("[ui] ForceBindPublicRequest GetRequest error: %v", resp.error());
    return resp.error();
  }
  applyPaymentLinkOverride(*resp, appConfig);
  return resp;
}

}  // namespace core
