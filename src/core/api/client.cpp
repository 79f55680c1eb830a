/*
 * Wraps the service's HTTP interface: each call builds a URL from the current base address and
 * sends it through DoRequest, which sets the identity headers and turns transport failures,
 * unreadable bodies and non-200 replies into errors; decode then reads the body as the reply
 * record. The base address and the last displayed addresses sit under mu_ and may change between
 * requests; the other fields are written only by NewClient before the client is shared.
 */
#include "core/api/client.h"


#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace core::api {

namespace {

// Leading slashes are ignored, so "/vless-api/x" and "vless-api/x" both count as VLESS paths.
bool IsVLESSPath(std::string_view path) { return base::TrimLeftChar(path, '/').starts_with("vless-api/"); }

// A reply body read as record T (a failed request stays as it is).
template <class T>
base::Result<T> decode(base::Result<std::string> body) {
  // A transport or status error passes through unwrapped so callers can still find a service
  // APIError in it; only a JSON failure gets the decode prefix.
  if (!body) return body.error();
  auto v = base::json::Unmarshal<T>(*body);
  if (!v) return base::Errorf("failed to decode response: %w", v.error());
  return std::move(*v);
}

// The parts of a VLESS envelope that name the server.
struct VLESSProxy {
  std::string Server;
  BRENVO_RECORD(VLESSProxy, BRENVO_FIELD(Server, "server"))
};
struct VLESSMihomoConfig {
  std::vector<VLESSProxy> Proxies;
  BRENVO_RECORD(VLESSMihomoConfig, BRENVO_FIELD(Proxies, "proxies"))
};
struct VLESSData {
  VLESSMihomoConfig MihomoConfig;
  BRENVO_RECORD(VLESSData, BRENVO_FIELD(MihomoConfig, "mihomo_config"))
};
// Data is optional so a reply without "data" still decodes, and UpdateDisplayIPs then leaves the
// addresses alone.
struct VLESSEnvelope {
  std::optional<VLESSData> Data;
  BRENVO_RECORD(VLESSEnvelope, BRENVO_FIELD(Data, "data"))
};

struct ErrorEnvelope {
  std::optional<models::APIError> Error;
  BRENVO_RECORD(ErrorEnvelope, BRENVO_FIELD(Error, "error"))
};

}  // namespace

// Traces: "[::1]:80" splits at the colon after the bracket into "::1" and "80"; "a:b:80" leaves a
// colon in the host and fails; "[::1]x:80" fails as a missing port because the bracket is not
// followed by the last colon. An empty port, as in "host:", is accepted.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto AddrErr = [&](const char* why) { return base::Errorf("address %s: %s", hp, why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrErr("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrErr("missing ']' in address");
    if (end + 1 == hp.size()) return AddrErr("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return AddrErr("too many colons in address");
      return AddrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrErr("too many colons in address");
  }
  // j and k skip the bracket pair already accounted for, so any other bracket anywhere is
  // rejected.
  if (hp.substr(j).find('[') != std::string_view::npos) return AddrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return AddrErr("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

base::Error ParseAPIError(std::string_view body, int status) {
  auto env = base::json::Unmarshal<ErrorEnvelope>(body);
  // A body that is not JSON, or has no "error" record, falls back to the status and raw body text.
  if (env.ok() && env->Error) return env->Error->AsError();
  return base::Errorf("API error (status %d): %s", status, body);
}

std::shared_ptr<Client> Client::NewClient(std::string_view base_url, std::string user_agent, std::string device_id,
                                          std::string supported_awg_version, std::chrono::milliseconds timeout,
                                          std::string_view download_path, std::shared_ptr<http::Client> http_client) {
  std::shared_ptr<Client> c(new Client());
  c->SetBaseURL(base_url);
  c->user_agent_ = std::move(user_agent);
  c->device_id_ = std::move(device_id);
  c->supported_awg_version_ = std::move(supported_awg_version);
  std::string_view path = base::TrimLeftChar(download_path, '/');
  // Example: "/custom/dl" is stored as "custom/dl"; "" and "/" both become kDefaultDownloadPath.
  c->awg_download_path_ = std::string(path.empty() ? kDefaultDownloadPath : path);
  if (!http_client) {
    http::Options o;
    // A zero or negative timeout falls back to kDefaultTimeout; a supplied http_client keeps its
    // own settings and `timeout` is not used.
    o.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout);
    http_client = std::make_shared<http::Client>(o);
  }
  c->http_ = std::move(http_client);
  return c;
}

void Client::SetBaseURL(std::string_view url) {
  // Every request URL is built by appending "/..." to this value, so a stored trailing slash would
  // double it.
  std::string trimmed(base::TrimRightChar(url, '/'));
  base::MutexLock lk(mu_);
  base_url_ = std::move(trimmed);
}

std::string Client::BaseURL() const {
  base::MutexLock lk(mu_);
  return base_url_;
}

std::string Client::LastClientIP() const {
  base::MutexLock lk(mu_);
  return last_client_ip_;
}

std::string Client::LastServerIP() const {
  base::MutexLock lk(mu_);
  return last_server_ip_;
}

void Client::SetHeaders(http::Request& req, bool has_body) const {
  req.header.Set("User-Agent", user_agent_);
  req.header.Set("X-Device-Id", device_id_);
  req.header.Set("X-Supported-Awg-Version", supported_awg_version_);
  if (has_body) req.header.Set("Content-Type", "application/json");
}

base::Result<std::string> Client::DoRequest(const base::Context& ctx, const char* method, const std::string& url,
                                            std::optional<std::string> body) const {
  // Recorded before body is moved into the request, since the Content-Type header depends on it.
  bool has_body = body.has_value();
  auto req = http::NewRequest(method, url, std::move(body));
  if (!req) return base::Errorf("failed to create request: %w", req.error());
  SetHeaders(*req, has_body);
  auto resp = http_->Do(ctx, *req);
  if (!resp) return base::Errorf("failed to execute request: %w", resp.error());
  if (resp->body_error) return base::Errorf("failed to read response body: %w", resp->body_error);
  // Any status other than exactly 200, other 2xx codes included, is a failure; transport and
  // body-read errors are checked first, so a failed read never reaches ParseAPIError.
  if (resp->status_code != 200) return ParseAPIError(resp->body, resp->status_code);
  return std::move(resp->body);
}

base::Result<std::string> Client::DoGet(const base::Context& ctx, const std::string& url) const {
  return DoRequest(ctx, "GET", url, std::nullopt);
}

template <class T>
base::Result<std::string> Client::DoPost(const base::Context& ctx, const std::string& url, const T& payload) const {
  // Encoding a record cannot fail here, so "failed to marshal payload" has no way to arise.
  return DoRequest(ctx, "POST", url, base::json::Marshal(payload));
}

base::Result<models::DefaultResponse> Client::GetRequest(const base::Context& ctx, const std::string& public_request_id) const {
  std::string url = base::Format("%s/client-api/v1/get-request?public_request_id=%s", BaseURL(), public_request_id);
  return decode<models::DefaultResponse>(DoGet(ctx, url));
}

base::Result<models::GetOTPCodeResponse> Client::GetOTPCode(const base::Context& ctx, const std::string& email,
                                                            const std::string& reason, const std::string& referral_code) const {
  models::GetOTPCodeRequest payload{email, reason, referral_code};
  std::string url = base::Format("%s/client-api/v1/request-email-verification", BaseURL());
  return decode<models::GetOTPCodeResponse>(DoPost(ctx, url, payload));
}

base::Result<models::DefaultResponse> Client::CheckOTPCode(const base::Context& ctx, const std::string& email,
                                                           const std::string& otp_code) const {
  models::CheckOTPCodeRequest payload{email, otp_code};
  return decode<models::DefaultResponse>(DoPost(ctx, base::Format("%s/client-api/v1/check-email-otp", BaseURL()), payload));
}

base::Result<std::optional<std::vector<models::Country>>> Client::GetCountries(const base::Context& ctx) const {
  auto resp = decode<models::GetCountriesResponse>(DoGet(ctx, base::Format("%s/client-api/v1/countries", BaseURL())));
  if (!resp) return resp.error();
  // An error record inside a 200 reply takes precedence over any data it carries.
  if (resp->Error) return resp->Error->AsError();
  if (!resp->Data) return base::Error("empty countries response");
  return std::move(resp->Data->Countries);
}

base::Result<models::CheckChangeServerResponse> Client::CheckChangeServer(const base::Context& ctx,
                                                                          const std::string& public_request_id,
                                                                          const std::string& key_type,
                                                                          const std::string& iso_country_code) const {
  std::string url = base::Format("%s/client-api/v1/check-change-server?public_request_id=%s", BaseURL(), public_request_id);
  if (!key_type.empty()) url += "&key_type=" + key_type;
  if (!iso_country_code.empty()) url += "&iso_country_code=" + iso_country_code;
  return decode<models::CheckChangeServerResponse>(DoGet(ctx, url));
}

base::Result<models::ChangeServerResponse> Client::ChangeServer(const base::Context& ctx, const std::string& public_request_id,
                                                                const std::string& key_type,
                                                                const std::string& iso_country_code) const {
  models::ChangeServerRequest payload{public_request_id, key_type, iso_country_code};
  return decode<models::ChangeServerResponse>(DoPost(ctx, base::Format("%s/client-api/v1/change-server", BaseURL()), payload));
}

base::Result<models::AWGConfig> Client::DownloadAWGKey(const base::Context& ctx, const std::string& public_request_id,
                                                       const std::string& path, const std::string& iso_country_code,
                                                       bool force_update_device) const {
  // A non-blank VLESS_DEV_CONFIG_PATH makes VLESS paths return that file's content verbatim,
  // skipping both the subscription check and the network.
  std::string dev_path(base::TrimSpace(platform::EnvValue(std::string(kVLESSDevConfigEnv)).value_or("")));
  if (!dev_path.empty() && IsVLESSPath(path)) {
    auto content = platform::ReadFile(dev_path);
    if (!content) return base::Errorf("read %s=%s: %w", kVLESSDevConfigEnv, dev_path, content.error());
    base::log::Printf("[api] DownloadAWGKey mocked from %s (%d bytes)", dev_path, content->size());
    return models::AWGConfig{std::move(*content)};
  }

  // Without force_update_device the subscription must exist and be "trial" or "paid"; "deleted"
  // becomes the request_deleted APIError, the same error a service reply with that code gives.
  if (!force_update_device) {
    auto resp = GetRequest(ctx, public_request_id);
    if (!resp) return resp.error();
    if (!resp->Data || !resp->Data->Request) {
      // No subscription to test: never download without one. A service error in the envelope is
      // passed on so its code stays recognisable.
      if (resp->Error) return resp->Error->AsError();
      return base::Error("request not found in get-request response");
    }
    const std::string& status = resp->Data->Request->SimplifiedStatus;
    if (status == "deleted") return models::APIError{"request_deleted", ""}.AsError();
    if (status != "trial" && status != "paid") return base::Error("request is not a trial or paid");
  }

  std::string p = path.empty() ? awg_download_path_ : path;
  std::string url = base::Format(p.find('?') == std::string::npos ? "%s/%s?public_request_id=%s" : "%s/%s&public_request_id=%s",
                                 BaseURL(), p, public_request_id);
  if (!iso_country_code.empty()) url += "&iso_country_code=" + iso_country_code;
  if (force_update_device) url += "&force_update_device=true";
  base::log::Printf("[api] DownloadAWGKey url=%s", url);
  auto body = DoGet(ctx, url);
  if (!body) return body.error();
  return models::AWGConfig{std::move(*body)};
}

void Client::UpdateDisplayIPs(std::string_view config) {
  std::string_view trimmed = base::TrimSpace(config);
  // A text starting with "{" is a VLESS JSON envelope: its first proxy's server becomes the server
  // address and the client address is cleared; if it fails to decode or has no usable server, both
  // stay unchanged.
  if (trimmed.starts_with("{")) {
    auto env = base::json::Unmarshal<VLESSEnvelope>(trimmed);
    if (!env || !env->Data) return;
    const auto& proxies = env->Data->MihomoConfig.Proxies;
    if (proxies.empty() || proxies[0].Server.empty()) return;
    base::MutexLock lk(mu_);
    last_server_ip_ = proxies[0].Server;
    last_client_ip_.clear();
    return;
  }

  std::optional<std::string> client_ip, server_ip;
  size_t start = 0;
  // Using <= with start set past the end after the final piece makes the last line count even
  // without a trailing newline.
  while (start <= config.size()) {
    size_t nl = config.find('\n', start);
    std::string_view raw = config.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? config.size() + 1 : nl + 1;
    std::string_view line = base::TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    std::string lower = base::AsciiLower(line);
    // Keys are matched by prefix on the lowered line, and a later Address or Endpoint line
    // overwrites an earlier one.
    if (lower.starts_with("address")) {
      client_ip = std::string(value.substr(0, value.find('/')));
    } else if (lower.starts_with("endpoint")) {
      auto hp = SplitHostPort(value);
      // "[2001:db8::1]:51820" gives "2001:db8::1"; a value SplitHostPort rejects is kept whole.
      server_ip = hp ? hp->first : std::string(value);
    }
  }
  base::MutexLock lk(mu_);
  // An empty client address does not replace the stored one, while the server address is replaced
  // whenever an Endpoint line was seen.
  if (client_ip && !client_ip->empty()) last_client_ip_ = *client_ip;
  if (server_ip) last_server_ip_ = *server_ip;
}

}  // namespace core::api
