// SharedApp: the one application object. It lives for the whole process, owns the service
// clients, the storage, the configuration and the tunnel managers, and is the object bound to the
// page (its operations are listed in operations.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "core/api/client.h"
#include "core/config/config.h"
#include "core/faq/faq.h"
#include "core/storage/storage.h"
#include "shell/runtime.h"
#include "tunnel/manager.h"

namespace core {

class SharedApp {
 public:
  explicit SharedApp(std::string product) : productName(std::move(product)) {}
  SharedApp(const SharedApp&) = delete;
  SharedApp& operator=(const SharedApp&) = delete;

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

  // ---- Start-up, called once by the shell when it runs ----

  void Startup(std::shared_ptr<shell::Runtime> ctx);

  // ---- Shared by the parts of the core ----

  // Sets the base address of each service client that exists, without trailing slashes.
  void applyAPIBaseURL(const std::string& url);
  // The active manager: set under the write lock of activeMu.
  void setActiveMgr(std::shared_ptr<tunnel::Manager> mgr);
  // The active manager, else the AmneziaWG manager (absent before Startup).
  std::shared_ptr<tunnel::Manager> getActiveMgr();
  // The active manager or none; no fallback.
  std::shared_ptr<tunnel::Manager> activeMgrSnapshot();
  // Brings the window to the front; does nothing before Startup.
  void focusWindow();
  // The installation sequence; runs on its own task, started by StartInstallIfNeeded.
  void runInstall();

  // The shell's context, or the background context before Startup.
  base::Context context() const {
    auto ctx = shellCtx();
    return ctx ? ctx->Context() : base::Context::Background();
  }
  // Ctx read under its lock: the second-instance handler may ask for it while Startup writes it.
  std::shared_ptr<shell::Runtime> shellCtx() const {
    std::lock_guard lk(ctxMu);
    return Ctx;
  }

  // Sends event `name` with the payload values to the page. Every event goes through here;
  // before Startup there is no page and the event is dropped.
  template <class... A>
  void emitEvent(std::string_view name, const A&... args) {
    auto ctx = shellCtx();
    if (!ctx) return;
    base::json::Writer w;
    w.BeginArray();
    (base::json::Write(w, args), ...);
    w.EndArray();
    ctx->EventsEmit(std::string(name), w.Take());
  }

  // ---- Fields ----

  // The shell's runtime; written once by Startup before any background work starts.
  std::shared_ptr<shell::Runtime> Ctx;
  mutable std::mutex ctxMu;  // guards the write of Ctx against early readers
  std::shared_ptr<api::Client> ApiClient;  // ordinary requests; made by Startup
  config::AppConfig appConfig;             // loaded once by NewSharedApp, never reloaded
  std::shared_ptr<storage::Storage> storage;  // none when it could not be created
  std::string productName;
  std::atomic<bool> installing{false};
  std::shared_ptr<tunnel::Manager> awgMgr;
  std::shared_ptr<tunnel::Manager> vlessMgr;
  std::shared_mutex activeMu;  // guards activeMgr only; taken inside reconnectMu, never around it
  std::shared_ptr<tunnel::Manager> activeMgr;
  std::shared_ptr<api::Client> bypassApiClient;  // requests that leave over the physical interface
  std::mutex reconnectMu;      // serialises connect, disconnect and the silent reconnect
  std::string lastConfigHash;  // written only under reconnectMu
};

// Builds the application object for product `product`.
std::shared_ptr<SharedApp> NewSharedApp(const std::string& product);

// The mode arguments of this process (--headless, --bridge-listen ADDR, --automation) that a
// successor started by the install or an update runs with as well.
std::vector<std::string> successorModeArgs();

// The update script name that start-up removes when it is left beside the executable.
inline constexpr const char* kUpdateScriptName = "apply-update.sh";

}  // namespace core
