#include "core/app.h"

#include "core/logger/logger.h"
#include "core/version/version.h"

namespace core {

std::shared_ptr<SharedApp> NewSharedApp(const std::string& product) {
  auto app = std::make_shared<SharedApp>(product);
  if (auto storage = storage::NewFileStorage(product)) app->storage = *storage;
  app->appConfig = config::LoadAppConfig(base::Context::Background(), product);
  return app;
}

std::string SharedApp::GetAppVersion() { return version::kAppVersion; }

void SharedApp::LogUI(const std::string& text) { logger::LogUI(text); }

void SharedApp::applyAPIBaseURL(const std::string& url) {
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (ApiClient) ApiClient->SetBaseURL(base);
  if (bypassApiClient) bypassApiClient->SetBaseURL(base);
}

void SharedApp::setActiveMgr(std::shared_ptr<tunnel::Manager> mgr) {
  std::unique_lock lk(activeMu);
  activeMgr = std::move(mgr);
}

std::shared_ptr<tunnel::Manager> SharedApp::getActiveMgr() {
  std::shared_lock lk(activeMu);
  return activeMgr ? activeMgr : awgMgr;
}

std::shared_ptr<tunnel::Manager> SharedApp::activeMgrSnapshot() {
  std::shared_lock lk(activeMu);
  return activeMgr;
}

void SharedApp::focusWindow() {
  auto ctx = shellCtx();
  if (!ctx) return;
  ctx->WindowUnminimise();
  ctx->WindowShow();
  // On top and back again: brings the window in front without leaving it topmost.
  ctx->WindowSetAlwaysOnTop(true);
  ctx->WindowSetAlwaysOnTop(false);
}

}  // namespace core
