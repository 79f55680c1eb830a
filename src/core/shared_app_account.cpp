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

// True only when err holds a models::APIError whose Code equals code; any other kind of error
// gives false.
bool HasCode(const base::Error& err, std::string_view code) {
  const auto* api_err = base::errors::As<models::APIError>(err);
  return api_err && api_err->Code == code;
}

}  // namespace

bool IsKeyLimitExceeded(const base::Error& err) { return HasCode(err, "key_limit_exceeded"); }
bool IsRequestDeleted(const base::Error& err) { return HasCode(err, "request_deleted"); }

// Turns the two service codes the page handles into plain errors whose message is the code itself,
// so the page matches on text. Every other error passes through unchanged.
base::Error MapServiceError(const base::Error& err) {
  if (IsKeyLimitExceeded(err)) return base::errors::New("key_limit_exceeded");
  if (IsRequestDeleted(err)) return base::errors::New("request_deleted");
  return err;
}

// Rewrites the link only when a replacement is configured and the reply carries a subscription;
// otherwise the reply stays as received.
void ApplyPaymentLinkOverride(models::DefaultResponse& resp, const config::AppConfig& cfg) {
  if (cfg.ReplacedPaymentLink.empty() || !resp.Data || !resp.Data->Request) return;
  resp.Data->Request->PaymentLink = cfg.ReplacedPaymentLink;
}

base::Result<models::DefaultResponse> SharedApp::GetRequest(const std::string& publicRequestID) {
  if (!api_client_) return base::errors::New(kNoAPIClient);
  base::log::Printf("[ui] GetRequest publicRequestID=%s", publicRequestID);
  auto resp = api_client_->GetRequest(context(), publicRequestID);
  // Service errors are mapped before they reach the page, and the payment link is rewritten only
  // on success.
  if (!resp) return MapServiceError(resp.error());
  ApplyPaymentLinkOverride(*resp, app_config_);
  return resp;
}

base::Result<models::AWGConfig> SharedApp::DownloadAWGKey(const std::string& publicRequestID, const std::string& isoCountryCode,
                                                          bool forceUpdateDevice) {
  if (!api_client_) return base::errors::New(kNoAPIClient);
  base::log::Printf("[ui] DownloadAWGKey publicRequestID=%s isoCountryCode=%s forceUpdateDevice=%v", publicRequestID,
                    isoCountryCode, forceUpdateDevice);
  // The download path comes from the app configuration, and forceUpdateDevice goes to the service
  // unchanged.
  auto cfg = api_client_->DownloadAWGKey(context(), publicRequestID, app_config_.AWGRelativePath(), isoCountryCode, forceUpdateDevice);
  if (!cfg) return MapServiceError(cfg.error());
  return cfg;
}

base::Result<models::GetOTPCodeResponse> SharedApp::GetOTPCode(const std::string& email, const std::string& reason,
                                                               const std::string& referralCode) {
  if (!api_client_) return base::errors::New(kNoAPIClient);
  // Unlike the look-up calls, one-time code replies go back without error mapping or payment-link
  // rewriting.
  return api_client_->GetOTPCode(context(), email, reason, referralCode);
}

base::Result<models::DefaultResponse> SharedApp::CheckOTPCode(const std::string& email, const std::string& otpCode) {
  if (!api_client_) return base::errors::New(kNoAPIClient);
  return api_client_->CheckOTPCode(context(), email, otpCode);
}

base::Error SharedApp::SaveUserData(const std::optional<models::Request>& request) {
  // A missing subscription is checked before storage, so it wins over missing storage.
  if (!request) return base::errors::New("request is nil");
  if (!storage_) return base::errors::New(kNoStorage);
  // Only these fields of the subscription are stored; nothing else from the request is kept.
  models::UserData data;
  data.Email = request->User.Email;
  data.PublicRequestID = request->PublicRequestID;
  data.SimplifiedStatus = request->SimplifiedStatus;
  data.PaidUntil = request->PaidUntil;
  data.PaymentLink = request->PaymentLink;
  data.Alias = request->Alias;
  data.IsBrandNew = request->IsBrandNew;
  data.AutoRenewal = request->AutoRenewal;
  return storage_->Save(&data);
}

base::Result<std::optional<models::UserData>> SharedApp::LoadUserData() {
  if (!storage_) return base::errors::New(kNoStorage);
  // A successful load may still carry no record.
  return storage_->Load();
}

base::Error SharedApp::ClearUserData() {
  if (!storage_) return base::errors::New(kNoStorage);
  return storage_->Clear();
}

base::Result<models::DefaultResponse> SharedApp::LoginWithVPNKey(const std::string& key) {
  if (!api_client_) return base::errors::New(kNoAPIClient);
  // Decoding comes first, so a malformed key changes nothing, not even the service address.
  auto decoded = vpnkey::Decode(key);
  if (!decoded) return base::Errorf("invalid VPN key: %w", decoded.error());
  // The key's service serves every later call of both clients until the program ends.
  if (!decoded->APIEndpoint.empty()) ApplyAPIBaseURL(decoded->APIEndpoint);
  // The key text itself is never logged: only what it names.
  base::log::Printf("[ui] LoginWithVPNKey api_endpoint=%q api_key=%s config_base_url=%s", decoded->APIEndpoint, decoded->APIKey,
                    app_config_.APIBaseURL);

  // The decoded API key serves as the public request id of the look-up.
  auto resp = api_client_->GetRequest(context(), decoded->APIKey);
  if (!resp) {
    base::log::Printf("[ui] LoginWithVPNKey error: %v", resp.error());
    // Unlike MapServiceError, this limit error carries the key's id after a colon, as in
    // key_limit_exceeded:abc.
    if (IsKeyLimitExceeded(resp.error())) return base::Errorf("key_limit_exceeded:%s", decoded->APIKey);
    if (IsRequestDeleted(resp.error())) return base::errors::New("request_deleted");
    return resp.error();
  }
  // An error inside an otherwise successful reply is only logged; the reply is still returned with
  // the link override applied.
  if (resp->Error) {
    base::log::Printf("[ui] LoginWithVPNKey API error: code=%s msg=%s", resp->Error->Code, resp->Error->LocalizedMessage);
  } else {
    // A reply without a subscription is handed on as it came; the line then shows an empty status.
    std::string status = resp->Data && resp->Data->Request ? resp->Data->Request->SimplifiedStatus : "";
    base::log::Printf("[ui] LoginWithVPNKey success: status=%s", status);
  }
  ApplyPaymentLinkOverride(*resp, app_config_);
  return resp;
}

base::Result<models::DefaultResponse> SharedApp::ForceBindPublicRequest(const std::string& publicRequestID) {
  if (!api_client_) return base::errors::New(kNoAPIClient);
  // The empty-id check follows the client check, so a missing client wins.
  if (publicRequestID.empty()) return base::errors::New("public_request_id is required");
  base::log::Printf("[ui] ForceBindPublicRequest publicRequestID=%s", publicRequestID);

  // The forced download binds the subscription to this device; the configuration is not kept.
  auto cfg = api_client_->DownloadAWGKey(context(), publicRequestID, app_config_.AWGRelativePath(), "", true);
  // Only a deleted subscription is mapped here; a key-limit error passes through as received.
  if (!cfg) {
    base::log::Printf("[ui] ForceBindPublicRequest DownloadAWGKey error: %v", cfg.error());
    if (IsRequestDeleted(cfg.error())) return base::errors::New("request_deleted");
    return cfg.error();
  }
  // The subscription is looked up again after the binding, and errors from that look-up pass
  // through unmapped.
  auto resp = api_client_->GetRequest(context(), publicRequestID);
  if (!resp) {
    base::log::Printf("[ui] ForceBindPublicRequest GetRequest error: %v", resp.error());
    return resp.error();
  }
  ApplyPaymentLinkOverride(*resp, app_config_);
  return resp;
}

}  // namespace core
