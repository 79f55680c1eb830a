// SharedApp: the one application object. It lives for the whole process, owns the service
// clients, the storage, the configuration and the tunnel managers, and is the object bound to the
// page (its operations are listed in operations.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "core/api/client.h"
#include "core/config/config.h"
#include "core/faq/faq.h"
#include "core/orchestrator.h"
#include "core/storage/storage.h"
#include "core/watcher.h"
#include "shell/runtime.h"
#include "tunnel/manager.h"

namespace core {

class SharedApp {
 public:
  explicit SharedApp(std::string product, config::AppConfig app_config = {}, std::shared_ptr<storage::Storage> storage = nullptr);
  SharedApp(const SharedApp&) = delete;
  SharedApp& operator=(const SharedApp&) = delete;
  ~SharedApp();

  // ---- Bound operations (one line each in operations.cpp) ----

  std::string GetAppVersion();
  void LogUI(const std::string& text);

  // The loaded configuration, read-only (app_config.cpp).
  std::string GetSupportLink();
  std::string GetSupportEmail();
  std::string GetSupportChatURL();
  std::string GetTelegramChannelLink();
  std::string GetProfileBotLink();
  bool IsChangeServerEnabled();
  bool IsInviteCodeOnLoginEnabled();
  bool IsBackgroundConfigRefreshEnabled();
  int64_t GetConfigRefreshIntervalMinutes();
  std::optional<std::vector<config::Connection>> GetConnections();
  std::optional<std::vector<models::Setting>> GetSettings();
  // The update offer against this build (app_config.cpp).
  std::string CheckForUpdate();
  bool IsRequiredUpdate();
  config::UpdateInfo GetUpdateInfo();
  std::string GetAvailableUpdateText(const std::string& lang);
  std::string GetRequiredUpdateText(const std::string& lang);

  // Account: subscription look-up, download, e-mail sign-in, user data (shared_app_account.cpp).
  base::Result<models::DefaultResponse> GetRequest(const std::string& publicRequestID);
  base::Result<models::AWGConfig> DownloadAWGKey(const std::string& publicRequestID, const std::string& isoCountryCode,
                                                 bool forceUpdateDevice);
  base::Result<models::GetOTPCodeResponse> GetOTPCode(const std::string& email, const std::string& reason,
                                                      const std::string& referralCode);
  base::Result<models::DefaultResponse> CheckOTPCode(const std::string& email, const std::string& otpCode);
  base::Error SaveUserData(const std::optional<models::Request>& request);
  base::Result<std::optional<models::UserData>> LoadUserData();
  base::Error ClearUserData();
  // Access keys (shared_app_account.cpp).
  base::Result<models::DefaultResponse> LoginWithVPNKey(const std::string& key);
  base::Result<models::DefaultResponse> ForceBindPublicRequest(const std::string& publicRequestID);
  // Preferences and settings (shared_app_settings.cpp).
  base::Result<std::optional<models::Preferences>> LoadPreferences();
  base::Error SavePreferences(const std::optional<models::Preferences>& prefs);
  std::map<std::string, std::string> GetSettingValues();
  std::string GetSettingValue(const std::string& key);
  base::Error UpdateSetting(const std::string& key, const std::string& value);
  // Countries, help content, device identity, support (shared_app_system.cpp).
  std::optional<std::vector<models::Country>> GetCountries();
  faq::Config GetFAQConfig();
  std::string GenerateHWID();
  std::map<std::string, std::string> GetSystemInfo();
  std::string GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID, const std::string& clientIP,
                                  const std::string& serverIP);
  base::Error SetClipboardText(const std::string& text);
  // Self-install and updates (shared_app_install.cpp).
  bool StartInstallIfNeeded();
  base::Result<std::string> ApplyUpdate();
  base::Result<std::string> ApplyRequiredUpdate();
  // The tunnel: connect, disconnect, status, server change (shared_app_connection.cpp; the work is
  // the orchestrator's).
  base::Error ConnectAWG(const std::string& publicRequestID, const std::string& keyType, const std::string& isoCountryCode);
  base::Error ConnectAWGWithOptions(const std::string& publicRequestID, const std::string& keyType,
                                    const std::string& isoCountryCode, const models::ConnectOptions& options);
  base::Error DisconnectAWG();
  base::Result<tunnel::Status> GetAWGStatus();
  base::Result<bool> IsAWGConnected();
  base::Result<models::CheckChangeServerResponse> CheckChangeServer(const std::string& publicRequestID, const std::string& keyType,
                                                                    const std::string& isoCountryCode);
  base::Result<models::ChangeServerResponse> ChangeServer(const std::string& publicRequestID, const std::string& keyType,
                                                          const std::string& isoCountryCode);

  // ---- Start-up and shutdown, called once each by the shell ----

  void Startup(std::shared_ptr<shell::Runtime> runtime);
  // Ends the watcher and takes the tunnel down.
  void Shutdown();

  // ---- Shared by the parts of the core ----

  // Sets the base address of each service client that exists, without trailing slashes.
  void ApplyAPIBaseURL(const std::string& url);
  // Brings the window to the front; does nothing before Startup.
  void FocusWindow();
  // The installation sequence; runs on its own task, started by StartInstallIfNeeded.
  void RunInstall();
  // Downloads, checks and hands over `remoteVersion` from `specificURL` (else the common address).
  base::Result<std::string> RunUpdate(const std::string& remoteVersion, const std::string& specificURL);

  // The shell's context, or the background context before Startup.
  base::Context context() const {
    auto rt = runtime();
    return rt ? rt->Context() : base::Context::Background();
  }
  // The shell's runtime; none before Startup.
  std::shared_ptr<shell::Runtime> runtime() const EXCLUDES(runtime_mu_) {
    base::MutexLock lk(runtime_mu_);
    return runtime_;
  }

  // Sends event `name` with the payload values to the page. Every event goes through here;
  // before Startup there is no page and the event is dropped.
  template <class... A>
  void EmitEvent(std::string_view name, const A&... args) {
    auto rt = runtime();
    if (!rt) return;
    base::json::Writer w;
    w.BeginArray();
    (base::json::Write(w, args), ...);
    w.EndArray();
    rt->EventsEmit(std::string(name), w.Take());
  }

  // The clients are made by Startup and only read afterwards; none before it.
  const std::shared_ptr<api::Client>& api_client() const { return api_client_; }
  const std::shared_ptr<api::Client>& bypass_api_client() const { return bypass_api_client_; }
  const config::AppConfig& app_config() const { return app_config_; }
  // None when it could not be created.
  const std::shared_ptr<storage::Storage>& storage() const { return storage_; }
  const std::string& product_name() const { return product_name_; }
  Orchestrator& orchestrator() { return orchestrator_; }
  std::atomic<bool>& installing() { return installing_; }

 private:
  friend class SharedAppTestPeer;

  mutable base::Mutex runtime_mu_;  // the second-instance handler may ask while Startup writes
  std::shared_ptr<shell::Runtime> runtime_ GUARDED_BY(runtime_mu_);
  std::shared_ptr<api::Client> api_client_;         // ordinary requests
  std::shared_ptr<api::Client> bypass_api_client_;  // requests that leave over the physical interface
  config::AppConfig app_config_;                    // loaded once by NewSharedApp, never reloaded
  std::shared_ptr<storage::Storage> storage_;
  std::string product_name_;
  std::atomic<bool> installing_{false};  // a self-install is under way
  Orchestrator orchestrator_{*this};     // the managers, the active one, the last connect
  ConfigWatcher watcher_{[this] { orchestrator_.CheckAWGConfigOnce(); }};
};

// Builds the application object for product `product`.
std::shared_ptr<SharedApp> NewSharedApp(const std::string& product);

// The mode arguments of this process (--headless, --bridge-listen ADDR, --automation) that a
// successor started by the install or an update runs with as well.
std::vector<std::string> SuccessorModeArgs();

// The update script name that start-up removes when it is left beside the executable.
inline constexpr const char* kUpdateScriptName = "apply-update.sh";

}  // namespace core
