// The tunnel operations of SharedApp: connect, disconnect and status forward to the orchestrator;
// the server change asks the service and then takes the tunnel down.
#include "base/log.h"
#include "core/app.h"

namespace core {

base::Error SharedApp::ConnectAWG(const std::string& publicRequestID, const std::string& keyType, const std::string& isoCountryCode) {
  // Passes empty options, so the transport comes from the saved preference or, failing that, from
  // the connection kind.
  return orchestrator_.ConnectAWGWithOptions(publicRequestID, keyType, isoCountryCode, {});
}
base::Error SharedApp::ConnectAWGWithOptions(const std::string& publicRequestID, const std::string& keyType,
                                             const std::string& isoCountryCode, const models::ConnectOptions& options) {
  return orchestrator_.ConnectAWGWithOptions(publicRequestID, keyType, isoCountryCode, options);
}
// The application's own context bounds the tear-down.
base::Error SharedApp::DisconnectAWG() { return orchestrator_.DisconnectAWG(context()); }
base::Result<tunnel::Status> SharedApp::GetAWGStatus() { return orchestrator_.GetAWGStatus(); }
base::Result<bool> SharedApp::IsAWGConnected() { return orchestrator_.IsAWGConnected(); }

base::Result<models::CheckChangeServerResponse> SharedApp::CheckChangeServer(const std::string& publicRequestID,
                                                                             const std::string& keyType,
                                                                             const std::string& isoCountryCode) {
  // Only asks the service; unlike ChangeServer, it leaves the tunnel and the recorded last connect
  // untouched.
  if (!api_client_) return base::errors::New("API client is not initialized");
  base::log::Printf("[ui] CheckChangeServer publicRequestID=%s keyType=%s isoCountryCode=%s", publicRequestID, keyType,
                    isoCountryCode);
  return api_client_->CheckChangeServer(context(), publicRequestID, keyType, isoCountryCode);
}

base::Result<models::ChangeServerResponse> SharedApp::ChangeServer(const std::string& publicRequestID, const std::string& keyType,
                                                                   const std::string& isoCountryCode) {
  if (!api_client_) return base::errors::New("API client is not initialized");
  base::log::Printf("[ui] ChangeServer publicRequestID=%s keyType=%s isoCountryCode=%s", publicRequestID, keyType, isoCountryCode);
  auto resp = api_client_->ChangeServer(context(), publicRequestID, keyType, isoCountryCode);
  // A failed request leaves the tunnel up and the last connect still recorded for the watcher.
  if (!resp) return resp.error();
  // Whatever the answer's success says: the page connects again on its own.
  orchestrator_.DisconnectForServerChange();
  return resp;
}

}  // namespace core
