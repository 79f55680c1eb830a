// Everything read from the service, the mirrors and a tunnel configuration text: configuration
// and reply documents, error bodies, display addresses, version texts. None may crash; a decoded
// document must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "core/api/client.h"
#include "core/config/config.h"
#include "core/models/models.h"
#include "core/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  if (auto cfg = base::json::Unmarshal<core::config::AppConfig>(in); cfg.ok()) {
    (void)base::json::Marshal(*cfg);
    (void)cfg->AWGRelativePath();
    (void)cfg->HasVPNType("vless");
  }
  if (auto r = base::json::Unmarshal<core::models::DefaultResponse>(in); r.ok()) (void)base::json::Marshal(*r);
  if (auto r = base::json::Unmarshal<core::models::GetCountriesResponse>(in); r.ok()) (void)base::json::Marshal(*r);
  if (core::api::ParseAPIError(in, 500).message().empty()) std::abort();
  (void)core::models::ParseFloat(in);
  (void)core::api::SplitHostPort(in);

  static auto client = core::api::Client::NewClient("http://127.0.0.1", "fuzz", "", "2.1", std::chrono::milliseconds(0), "");
  client->UpdateDisplayIPs(in);

  int c = core::version::compareVersions(in, "1.1.0.75");
  if (c < -1 || c > 1 || core::version::compareVersions("1.1.0.75", in) != -c) std::abort();
  return 0;
}
