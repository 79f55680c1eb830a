/*
 * Builds the single application object and implements its small shared helpers: the version, UI
 * logging, the service base address and window focus. NewSharedApp loads the configuration and
 * tries file storage first; if storage cannot be created, the pointer stays empty. Helpers that
 * need the shell runtime or a client check for it first.
 */
#include "core/app.h"

#include "core/logger/logger.h"
#include "core/version/version.h"

namespace core {

SharedApp::SharedApp(std::string product, config::AppConfig app_config, std::shared_ptr<storage::Storage> storage)
    : app_config_(std::move(app_config)), storage_(std::move(storage)), product_name_(std::move(product)) {}

// The watcher is stopped in the body, before any member is destroyed, because its callback calls
// into orchestrator_.
SharedApp::~SharedApp() { watcher_.Stop(); }

std::shared_ptr<SharedApp> NewSharedApp(const std::string& product) {
  std::shared_ptr<storage::Storage> storage;
  if (auto created = storage::NewFileStorage(product)) storage = *created;
  return std::make_shared<SharedApp>(product, config::LoadAppConfig(base::Context::Background(), product), std::move(storage));
}

std::string SharedApp::GetAppVersion() { return version::kAppVersion; }

void SharedApp::LogUI(const std::string& text) { logger::LogUI(text); }

void SharedApp::ApplyAPIBaseURL(const std::string& url) {
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (api_client_) api_client_->SetBaseURL(base);
  if (bypass_api_client_) bypass_api_client_->SetBaseURL(base);
}

void SharedApp::FocusWindow() {
  auto rt = runtime();
  if (!rt) return;
  rt->WindowUnminimise();
  rt->WindowShow();
  // On top and back again: brings the window in front without leaving it topmost.
  rt->WindowSetAlwaysOnTop(true);
  rt->WindowSetAlwaysOnTop(false);
}

}  // namespace core
