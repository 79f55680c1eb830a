// The client of the VPN service's HTTP interface ("client-api/v1" under a base address). Every
// request carries the same identifying headers; a non-200 reply becomes an error, the service's
// APIError when the body holds one (found through wrapping with base::errors::As<models::APIError>).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/error.h"
#include "base/result.h"
#include "core/models/models.h"
#include "http/client.h"

namespace core::api {

inline constexpr std::string_view kDefaultDownloadPath = "client-api/v1/download-awg-key";
inline constexpr std::string_view kVLESSDevConfigEnv = "VLESS_DEV_CONFIG_PATH";
inline constexpr std::chrono::seconds kDefaultTimeout{30};

class Client {
 public:
  // Trailing "/" of the base address and leading "/" of the download path are removed (an empty
  // path becomes the default one). Without an HTTP client, a new one is made whose overall limit per
  // request is `timeout` (30 seconds when zero).
  static std::shared_ptr<Client> NewClient(std::string_view base_url, std::string user_agent, std::string device_id,
                                           std::string supported_awg_version, std::chrono::milliseconds timeout,
                                           std::string_view download_path, std::shared_ptr<http::Client> http_client = nullptr);

  void SetBaseURL(std::string_view url);
  std::string BaseURL() const;

  base::Result<models::DefaultResponse> GetRequest(const base::Context& ctx, const std::string& public_request_id) const;
  base::Result<models::GetOTPCodeResponse> GetOTPCode(const base::Context& ctx, const std::string& email, const std::string& reason,
                                                      const std::string& referral_code) const;
  base::Result<models::DefaultResponse> CheckOTPCode(const base::Context& ctx, const std::string& email,
                                                     const std::string& otp_code) const;
  // The service's list; no list (nullopt) when the reply's "countries" is missing or null.
  base::Result<std::optional<std::vector<models::Country>>> GetCountries(const base::Context& ctx) const;
  base::Result<models::CheckChangeServerResponse> CheckChangeServer(const base::Context& ctx, const std::string& public_request_id,
                                                                    const std::string& key_type,
                                                                    const std::string& iso_country_code) const;
  base::Result<models::ChangeServerResponse> ChangeServer(const base::Context& ctx, const std::string& public_request_id,
                                                          const std::string& key_type, const std::string& iso_country_code) const;
  // Checks the subscription first (unless `force_update_device`), then downloads the tunnel
  // configuration from `path` (the default download path when empty).
  base::Result<models::AWGConfig> DownloadAWGKey(const base::Context& ctx, const std::string& public_request_id,
                                                 const std::string& path, const std::string& iso_country_code,
                                                 bool force_update_device) const;

  // Remembers the addresses of a configuration that has just been brought up.
  void UpdateDisplayIPs(std::string_view config);
  std::string LastClientIP() const;
  std::string LastServerIP() const;

  const std::string& user_agent() const { return user_agent_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& supported_awg_version() const { return supported_awg_version_; }
  const std::string& awg_download_path() const { return awg_download_path_; }

 private:
  Client() = default;
  base::Result<std::string> DoRequest(const base::Context& ctx, const char* method, const std::string& url,
                                      std::optional<std::string> body) const;
  base::Result<std::string> DoGet(const base::Context& ctx, const std::string& url) const;
  template <class T>
  base::Result<std::string> DoPost(const base::Context& ctx, const std::string& url, const T& payload) const;
  void SetHeaders(http::Request& req, bool has_body) const;

  std::shared_ptr<http::Client> http_;
  std::string user_agent_;
  std::string device_id_;
  std::string supported_awg_version_;
  std::string awg_download_path_;

  mutable base::Mutex mu_;
  std::string base_url_ GUARDED_BY(mu_);
  std::string last_client_ip_ GUARDED_BY(mu_);
  std::string last_server_ip_ GUARDED_BY(mu_);
};

// The error of a non-200 reply: the body's "error" record when it has one, else
// "API error (status N): BODY".
base::Error ParseAPIError(std::string_view body, int status);

// Splits "host:port" or "[host]:port" at the last colon; a missing port, a colon in an unbracketed
// host or a stray bracket answers `address HOSTPORT: REASON`.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace core::api
