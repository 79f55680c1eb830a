/*
 * Serves the client API, the product's mirror documents and an admin API for a demo VPN service,
 * keeping every subscription, one-time code and setting in memory behind the single mutex mu_. A
 * sign-in goes from RequestEmailVerification to CheckEmailOTP, which creates or finds the
 * subscription whose id is derived from the e-mail. Later calls name that id as public_request_id
 * and pass through Refusal, which enforces status and the device limit. Key downloads take their
 * text from Peers when it is given, or else from configured files. Admin handlers change the same
 * state that the client handlers read.
 */
#include "service.h"

#include <sodium.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "core/config/config.h"
#include "core/faq/faq.h"
#include "core/vpnkey/vpnkey.h"

namespace demo {
namespace {

using core::models::APIError;
using core::models::Request;
namespace models = core::models;

// Answers nullopt only when the file cannot be opened; the whole file is read as binary.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// FNV-1a: the same e-mail gives the same subscription id on every run.
std::string IdFor(const std::string& email) {
  // These are the 64-bit FNV-1a offset basis and prime; the multiplication wraps modulo 2^64 by
  // design of unsigned arithmetic.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : email) h = (h ^ c) * 1099511628211ull;
  // Only the low 48 bits are kept, printed as exactly 12 zero-padded hex digits after "pr-".
  return base::Format("pr-%012x", h & 0xFFFFFFFFFFFFull);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC, which matches the literal "Z" suffix in the format.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The statuses a subscription can be put in, and the paid-until date each gets.
std::optional<std::string> PaidUntilFor(const std::string& status) {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Only these five statuses get a date; any other string gives nullopt, and callers use that to
  // reject or fall back.
  if (status == "paid") return Rfc3339(now + hours(24 * 30));
  if (status == "trial") return Rfc3339(now + hours(24 * 3));
  if (status == "trial_expired") return Rfc3339(now - hours(24));
  // Blocked and deleted still get a future date, so refusal comes from the status alone and not
  // from expiry.
  if (status == "blocked" || status == "deleted") return Rfc3339(now + hours(24 * 30));
  return std::nullopt;
}

// The status an e-mail asks for by its local part (before "@" or "+"), e.g. blocked@demo.test.
std::optional<std::string> StatusFromEmail(const std::string& email) {
  std::string local = email.substr(0, email.find_first_of("@+"));
  // "expired" is an alias, since "trial_expired" itself would also be accepted by the next check.
  if (local == "expired") return "trial_expired";
  // PaidUntilFor serves here as the list of known statuses.
  if (PaidUntilFor(local)) return local;
  return std::nullopt;
}

bool ValidEmail(const std::string& email) {
  size_t at = email.find('@');
  // Requires a nonempty part before and after the first "@" and no whitespace: "a@b" passes, while
  // "@b", "a@" and "a b@c" fail.
  return at != std::string::npos && at > 0 && at + 1 < email.size() && email.find_first_of(" \t\r\n") == std::string::npos;
}

// randombytes_uniform(10000) gives 0 to 9999 without modulo bias; zero padding keeps four digits,
// for example 42 becomes "0042".
std::string RandomCode() { return base::Format("%04d", randombytes_uniform(10000)); }

void Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}
void Error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  // Error bodies nest the marshalled APIError under "error", unlike success bodies, which use the
  // models' envelopes.
  Json(res, status, R"({"error":)" + base::json::Marshal(APIError{code, message}) + "}");
}
std::string Envelope(const Request& r) {
  models::DefaultResponse d;
  d.Data = models::DefaultResponseData{r};
  return base::json::Marshal(d);
}

// The function-local static is built once on first call, which C++ makes thread-safe.
const std::vector<models::Country>& Countries() {
  static const std::vector<models::Country> list = {{"🇳🇱 Нидерланды", "NL"}, {"🇩🇪 Германия", "DE"}};
  return list;
}

}  // namespace

// Holding the mutex across the write and endl keeps lines from concurrent handler threads whole.
void Log(const std::string& line) {
  static base::Mutex mu;  // whole lines, never interleaved
  base::MutexLock lk(mu);
  std::cout << "[demo] " << line << std::endl;
}

// The limit, update version and update archive are copied out of opt_ because admin calls change
// them later under mu_, while opt_ stays fixed.
Service::Service(ServiceOptions options, Peers* peers)
    : opt_(std::move(options)),
      peers_(peers),
      change_server_limit_(opt_.change_server_limit),
      update_version_(opt_.update_version),
      update_zip_(opt_.update_zip) {
  // Failure is only logged: the service keeps running, and randombytes_uniform is still called for
  // codes.
  if (sodium_init() < 0) Log("libsodium failed to start: codes are not random");
}

void Service::InstallClientAPI(httplib::Server& s) {
  // Each request is logged with its X-Device-Id header, which is empty when the client sends none.
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Log(base::Format("%s %s -> %d (device %s)", req.method, req.target, res.status, req.get_header_value("X-Device-Id")));
  });
  // Adapts a Service member function pointer to the handler signature httplib expects by capturing
  // this.
  auto bind = [this](void (Service::*f)(const httplib::Request&, httplib::Response&)) {
    return [this, f](const httplib::Request& req, httplib::Response& res) { (this->*f)(req, res); };
  };
  s.Post("/client-api/v1/request-email-verification", bind(&Service::RequestEmailVerification));
  s.Post("/client-api/v1/check-email-otp", bind(&Service::CheckEmailOTP));
  s.Get("/client-api/v1/get-request", bind(&Service::GetRequest));
  s.Get("/client-api/v1/countries", [](const httplib::Request&, httplib::Response& res) {
    models::GetCountriesResponse r;
    r.Data = models::GetCountriesData{Countries()};
    Json(res, 200, base::json::Marshal(r));
  });
  s.Get("/client-api/v1/check-change-server", bind(&Service::CheckChangeServer));
  s.Post("/client-api/v1/change-server", bind(&Service::ChangeServer));
  s.Get("/client-api/v1/download-awg-key", bind(&Service::DownloadAWG));
  s.Get("/vless-api/v1/download-vless-key", bind(&Service::DownloadVLESS));

  // Mirror documents of the product, the route list of split routing, the update archive.
  const std::string prefix = "/" + opt_.product + "/desktop/";
  // The product name from the options forms the path prefix, so these documents exist only under
  // that product.
  s.Get(prefix + "config.json", bind(&Service::ConfigDocument));
  s.Get(prefix + "country-list.json", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"countries":)" + base::json::Marshal(Countries()) + "}");
  });
  s.Get(prefix + "help-config.json", [](const httplib::Request&, httplib::Response& res) {
    core::faq::Config help;
    help.MainDescription = "Справка демонстрационного сервиса. Страница за туннелем: http://demo.brenvo.test/";
    using core::faq::Question;
    std::vector<Question> questions = {
        Question{"q1", "Как подключиться?", "text",
                 "Войдите по e-mail (код печатает демонстрационный сервис) и нажмите кнопку подключения.", std::nullopt},
        Question{"q2", "Как увидеть, что трафик идёт через туннель?", "text",
                 "Откройте http://demo.brenvo.test/ (198.51.100.10): страница покажет адрес, с которого пришёл запрос.", std::nullopt}};
    help.Topics = std::vector<core::faq::Topic>{core::faq::Topic{"start", "Начало работы", questions}};
    Json(res, 200, base::json::Marshal(help));
  });
  s.Get("/routes/local.zone", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("# demo country: goes around the tunnel with split routing on\n") + kLocalRoutePrefix + "\n",
                    "text/plain");
  });
  // The capture is the requested file name, and it must equal the base name of the current
  // update_zip_.
  s.Get(R"(/updates/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string zip;
    {
      // The path is copied under the lock so an admin update cannot change it mid-read, and the
      // file is read after the lock is released.
      base::MutexLock lk(mu_);
      zip = update_zip_;
    }
    // If the path has no "/", rfind gives npos and npos + 1 wraps to 0, so the whole string is the
    // name.
    std::string name = zip.substr(zip.rfind('/') + 1);
    // An empty update_zip_ means no archive is offered, so every name gets 404.
    auto data = zip.empty() || req.matches[1] != name ? std::nullopt : ReadFile(zip);
    if (!data) return Error(res, 404, "not_found", "Нет такого файла");
    res.set_content(*data, "application/zip");
  });
}

void Service::RequestEmailVerification(const httplib::Request& req, httplib::Response& res) {
  auto body = base::json::Unmarshal<models::GetOTPCodeRequest>(req.body);
  if (!body || !ValidEmail(body->Email)) return Error(res, 400, "invalid_email", "Укажите корректный e-mail");
  // A fixed code from the options replaces the random one, so every e-mail gets the same code.
  std::string code = opt_.otp_code.empty() ? RandomCode() : opt_.otp_code;
  {
    base::MutexLock lk(mu_);
    // Asking again replaces any earlier code and resets its failure count to zero.
    codes_[body->Email] = Code{code, 0};
    // sent_codes_ is kept apart from codes_ so /admin/otp and the state still show a code after it
    // has been used or erased.
    sent_codes_[body->Email] = code;
  }
  Log(base::Format("one-time code for %s: %s (reason %q, referral code %q)", body->Email, code, body->Reason, body->ReferralCode));
  models::GetOTPCodeResponse r;
  r.Data = "ok";
  Json(res, 200, base::json::Marshal(r));
}

void Service::CheckEmailOTP(const httplib::Request& req, httplib::Response& res) {
  auto body = base::json::Unmarshal<models::CheckOTPCodeRequest>(req.body);
  if (!body || !ValidEmail(body->Email)) return Error(res, 400, "invalid_email", "Укажите корректный e-mail");
  base::MutexLock lk(mu_);
  auto it = codes_.find(body->Email);
  // The fixed code signs in even when no code was requested for this e-mail.
  bool fixed = !opt_.otp_code.empty() && body->OTPCode == opt_.otp_code;
  if (!fixed) {
    if (it == codes_.end()) return Error(res, 400, "invalid_otp_code", "Запросите код ещё раз");
    if (body->OTPCode != it->second.code) {
      // The fifth wrong code erases the entry, so the next attempt gets "invalid_otp_code" until a
      // new code is requested.
      if (++it->second.failures >= 5) {
        codes_.erase(it);
        return Error(res, 429, "too_many_attempts", "Слишком много попыток: запросите новый код");
      }
      return Error(res, 400, "invalid_otp_code", "Неверный код");
    }
  }
  if (it != codes_.end()) codes_.erase(it);  // a code signs in once
  // SubscriptionFor creates the subscription on the first sign-in, and the same e-mail always maps
  // to the same id.
  Subscription& s = SubscriptionFor(body->Email);
  // The response is marshalled before IsBrandNew is cleared, so only the first successful sign-in
  // reports a brand-new subscription.
  Json(res, 200, Envelope(s.record));
  s.record.IsBrandNew = false;
}

void Service::GetRequest(const httplib::Request& req, httplib::Response& res) {
  base::MutexLock lk(mu_);
  Subscription* s = Find(req.get_param_value("public_request_id"));
  if (!s) return Error(res, 404, "request_not_found", "Подписка не найдена");
  // bind_device is false here: an unknown device under the limit is allowed but not recorded, and
  // a full list refuses it.
  if (auto refusal = Refusal(*s, req.get_header_value("X-Device-Id"), false))
    return Error(res, refusal->first, refusal->second.Code, refusal->second.LocalizedMessage);
  Json(res, 200, Envelope(s->record));
}

void Service::CheckChangeServer(const httplib::Request& req, httplib::Response& res) {
  base::MutexLock lk(mu_);
  Subscription* s = Find(req.get_param_value("public_request_id"));
  if (!s) return Error(res, 404, "request_not_found", "Подписка не найдена");
  if (auto refusal = Refusal(*s, req.get_header_value("X-Device-Id"), false))
    return Error(res, refusal->first, refusal->second.Code, refusal->second.LocalizedMessage);
  models::CheckChangeServerResponse r;
  // The answer reflects both status and remaining changes, so blocked and expired subscriptions
  // report false only when they reach here.
  r.Data = models::CheckChangeServerData{ChangeAvailable(*s)};
  Json(res, 200, base::json::Marshal(r));
}

void Service::ChangeServer(const httplib::Request& req, httplib::Response& res) {
  auto body = base::json::Unmarshal<models::ChangeServerRequest>(req.body);
  if (!body) return Error(res, 400, "invalid_request", "Некорректный запрос");
  base::MutexLock lk(mu_);
  Subscription* s = Find(body->PublicRequestID);
  if (!s) return Error(res, 404, "request_not_found", "Подписка не найдена");
  if (auto refusal = Refusal(*s, req.get_header_value("X-Device-Id"), false))
    return Error(res, refusal->first, refusal->second.Code, refusal->second.LocalizedMessage);
  if (!ChangeAvailable(*s))
    return Error(res, 429, "change_server_limit_exceeded",
                 base::Format("Сменить сервер можно не больше %d раз", change_server_limit_));
  // Without peers, two servers are assumed so the cycling below still alternates between them.
  size_t servers = peers_ ? peers_->servers() : 2;
  // By default the next server in turn: with 2 servers, server 0 goes to 1 and 1 goes back to 0.
  size_t next = (s->server + 1) % servers;
  if (peers_ && !body->ISOCountryCode.empty())
    for (size_t i = 0; i < servers; ++i)
      if (peers_->country(i) == body->ISOCountryCode && i != s->server) next = i;
  s->server = next;
  // The limit is checked above and counted here, so limit 3 allows exactly three successful
  // changes until an admin reset.
  ++s->server_changes;
  Log(base::Format("server change for %s (key type %q, country %q): now server %d, %d of %d changes used", body->PublicRequestID,
                   body->KeyType, body->ISOCountryCode, s->server + 1, s->server_changes, change_server_limit_));
  models::ChangeServerResponse r;
  r.Data = models::ChangeServerData{true};
  Json(res, 200, base::json::Marshal(r));
}

// The subscription a key download is for, with the asking device bound to it; nullptr once `res`
// holds the refusal.
Service::Subscription* Service::DownloadingSubscription(const httplib::Request& req, httplib::Response& res) {
  // Callers hold mu_, since this reads and changes the subscription and its device list.
  Subscription* s = Find(req.get_param_value("public_request_id"));
  if (!s) {
    Error(res, 404, "request_not_found", "Подписка не найдена");
    return nullptr;
  }
  // Clearing devices before Refusal lets the asking device take a free slot even when the list was
  // full, unless KeyLimit is 0.
  if (req.get_param_value("force_update_device") == "true") s->devices.clear();
  // bind_device is true, so a download is what records a new device against the key limit.
  if (auto refusal = Refusal(*s, req.get_header_value("X-Device-Id"), true)) {
    Error(res, refusal->first, refusal->second.Code, refusal->second.LocalizedMessage);
    return nullptr;
  }
  const std::string& status = s->record.SimplifiedStatus;
  // Expired subscriptions, and any status other than paid or trial, can still be read but cannot
  // download keys.
  if (status != "paid" && status != "trial") {
    Error(res, 403, "subscription_inactive", "Подписка неактивна");
    return nullptr;
  }
  return s;
}

void Service::DownloadAWG(const httplib::Request& req, httplib::Response& res) {
  // The id is read before locking because it only parses the request.
  std::string id = req.get_param_value("public_request_id");
  base::MutexLock lk(mu_);
  Subscription* s = DownloadingSubscription(req, res);
  if (!s) return;

  std::string text;
  if (!peers_) {
    if (opt_.awg_config_file.empty())
      return Error(res, 503, "no_config", "demo-service was started without --peers or --awg-config");
    auto file = ReadFile(opt_.awg_config_file);
    if (!file) return Error(res, 500, "no_config", base::Format("cannot read %s", opt_.awg_config_file));
    text = *file;
    // The comment lines make the file text differ per server and revision, so a client can see a
    // change without peers.
    if (s->server != 0) text += base::Format("# server %d\n", s->server + 1);
    if (s->revision != 1) text += base::Format("# revision %d\n", s->revision);
  } else {
    size_t server = s->server;
    std::string country = req.get_param_value("iso_country_code");
    // A country parameter overrides the subscription's chosen server for this download only;
    // s->server is not changed.
    for (size_t i = 0; i < peers_->servers(); ++i)
      if (!country.empty() && peers_->country(i) == country) server = i;
    // Cache key "id/server/revision", for example "pr-0123456789ab/1/2": repeated downloads reuse
    // one client, and a new server or revision makes a new client.
    std::string key = base::Format("%s/%d/%d", id, server, s->revision);
    auto it = awg_texts_.find(key);
    if (it == awg_texts_.end()) {
      // NewAWGClient is called while mu_ is held, so concurrent downloads wait for the peer setup.
      auto made = peers_->NewAWGClient(server);
      if (!made) return Error(res, 500, "no_config", made.error().message());
      it = awg_texts_.emplace(key, *made).first;
      Log(base::Format("new AmneziaWG client for %s on server %s (revision %d)", id, peers_->country(server), s->revision));
    }
    text = it->second;
  }
  res.status = 200;
  res.set_content(text, "text/plain; charset=utf-8");
}

void Service::DownloadVLESS(const httplib::Request& req, httplib::Response& res) {
  base::MutexLock lk(mu_);
  Subscription* s = DownloadingSubscription(req, res);
  if (!s) return;
  std::string text;
  if (!peers_) {
    if (opt_.vless_config_file.empty())
      return Error(res, 503, "no_config", "demo-service was started without --peers or --vless-config");
    auto file = ReadFile(opt_.vless_config_file);
    if (!file) return Error(res, 500, "no_config", base::Format("cannot read %s", opt_.vless_config_file));
    text = *file;
  } else {
    // A transport parameter overrides the admin-set default; any value other than "tcp" selects
    // tls.
    std::string transport = req.has_param("transport") ? req.get_param_value("transport") : vless_transport_;
    // Passing the revision makes the envelope text change after a rotate.
    text = peers_->VLESSEnvelope(transport != "tcp", s->revision);
  }
  res.status = 200;
  res.set_content(text, "application/json");
}

void Service::ConfigDocument(const httplib::Request& req, httplib::Response& res) {
  base::MutexLock lk(mu_);
  // Precedence: a document put through the admin API, then the configured file, then the generated
  // one below.
  if (config_document_) return Json(res, 200, *config_document_);
  if (!opt_.config_document_file.empty()) {
    auto text = ReadFile(opt_.config_document_file);
    if (!text) return Error(res, 500, "no_config", base::Format("cannot read %s", opt_.config_document_file));
    return Json(res, 200, *text);
  }
  // The service address as the program reached this document (a name or an address).
  std::string base = "http://" + req.get_header_value("Host");
  core::config::AppConfig c;
  c.ProductName = opt_.product;
  c.APIBaseURL = base;
  c.SupportLink = "https://t.me/demo_support";
  c.SupportEmail = "support@example.invalid";
  c.IsChangeServerEnabled = true;
  c.SupportChatURL = "https://example.invalid/support";
  c.UpdateInfo.AvailableVersion = update_version_;
  // The download URL uses the archive's base name, which the /updates/ route accepts.
  if (!update_zip_.empty()) c.UpdateInfo.DownloadURL = base + "/updates/" + update_zip_.substr(update_zip_.rfind('/') + 1);
  core::config::Connection awg;
  awg.Title = "Brenvo";
  awg.LocalizedTitle = core::config::LocalizedText{{"ru", "Brenvo"}, {"en", "Brenvo"}};
  awg.RelativePath = "client-api/v1/download-awg-key";
  awg.RelativePathVLESS = "vless-api/v1/download-vless-key";
  awg.KeyType = opt_.product;
  awg.VPNType = "awg";
  awg.IsLocalRoutingAvailable = true;
  awg.LocalRoutingLink = base + "/routes/local.zone";
  c.Connections = std::vector<core::config::Connection>{awg};
  models::Setting vpn_type;
  vpn_type.Key = "vpn_type";
  vpn_type.Type = "select";
  vpn_type.Title = "Протокол";
  vpn_type.DefaultValue = "awg";
  vpn_type.SelectOptions = {{"AmneziaWG", "awg"}, {"VLESS", "vless"}};
  models::Setting notifications;
  notifications.Key = "notifications";
  notifications.Type = "toggle";
  notifications.Title = "Уведомления";
  notifications.DefaultValue = "false";
  c.Settings = std::vector<models::Setting>{vpn_type, notifications};
  c.IsBackgroundConfigRefreshEnabled = true;
  // A non-positive option falls back to 720 minutes.
  c.ConfigRefreshIntervalMinutes = opt_.refresh_minutes > 0 ? opt_.refresh_minutes : 720;
  Json(res, 200, base::json::Marshal(c));
}

// Callers hold mu_; the returned reference stays valid because std::map does not move elements on
// insertion.
Service::Subscription& Service::SubscriptionFor(const std::string& email) {
  std::string id = IdFor(email);
  auto it = subscriptions_.find(id);
  if (it != subscriptions_.end()) return it->second;
  Subscription s;
  Request& r = s.record;
  r.PublicRequestID = id;
  // The e-mail's own status wins; otherwise the configured default status is used.
  r.SimplifiedStatus = StatusFromEmail(email).value_or(opt_.status);
  // A default status outside the five known ones gets the current time as its paid-until date.
  r.PaidUntil = PaidUntilFor(r.SimplifiedStatus).value_or(Rfc3339(std::chrono::system_clock::now()));
  r.PaymentLink = "https://pay.example.invalid/" + id;
  r.IsBrandNew = true;
  r.KeyLimit = opt_.key_limit;
  // A new subscription has no devices yet, so all keys are available.
  r.NumberOfAvailableKeys = opt_.key_limit;
  r.User.Email = email;
  r.AutoRenewal = false;
  r.PriceRub = models::FlexFloat64{299};
  r.Period = 30;
  r.PeriodName = "month";
  Log(base::Format("new subscription %s for %s, status %s", id, email, r.SimplifiedStatus));
  // emplace does not overwrite, and the find above has already ruled out an existing entry.
  return subscriptions_.emplace(id, std::move(s)).first->second;
}

Service::Subscription* Service::Find(const std::string& id) {
  auto it = subscriptions_.find(id);
  return it == subscriptions_.end() ? nullptr : &it->second;
}

std::optional<std::pair<int, APIError>> Service::Refusal(Subscription& s, const std::string& device, bool bind_device) {
  const std::string& status = s.record.SimplifiedStatus;
  // Deleted and blocked are checked before devices, so they refuse even known devices.
  if (status == "deleted") return std::pair{404, APIError{"request_deleted", "Подписка удалена"}};
  if (status == "blocked") return std::pair{403, APIError{"blocked", "Подписка заблокирована"}};
  // A request without X-Device-Id counts as known and is never bound or limited.
  bool known = device.empty() || std::find(s.devices.begin(), s.devices.end(), device) != s.devices.end();
  if (!known) {
    // Only new devices are counted against the limit: with KeyLimit 2 and two bound devices, a
    // third is refused while the first two still work.
    if (static_cast<int64_t>(s.devices.size()) >= s.record.KeyLimit)
      return std::pair{403, APIError{"key_limit_exceeded", "Превышено число устройств для этой подписки"}};
    if (bind_device) s.devices.push_back(device);
  }
  // Recomputed on every check, and clamped at 0 for when an admin has lowered the limit below the
  // bound count.
  s.record.NumberOfAvailableKeys = std::max<int64_t>(0, s.record.KeyLimit - static_cast<int64_t>(s.devices.size()));
  return std::nullopt;
}

bool Service::ChangeAvailable(const Subscription& s) const {
  const std::string& status = s.record.SimplifiedStatus;
  // Both status and the counter must allow it; the limit is the runtime value that the admin API
  // can change.
  return (status == "paid" || status == "trial") && s.server_changes < change_server_limit_;
}

void Service::Rotate(const std::string& public_request_id) {
  base::MutexLock lk(mu_);
  // An empty id bumps every subscription's revision.
  for (auto& [id, s] : subscriptions_)
    if (public_request_id.empty() || id == public_request_id) {
      // The revision is part of the AmneziaWG cache key and of the VLESS text, so bumping it makes
      // the next download produce a new configuration.
      ++s.revision;
      Log(base::Format("configuration of %s changed: revision %d", id, s.revision));
    }
}

void Service::InstallAdmin(httplib::Server& s) {
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Log(base::Format("admin %s %s -> %d", req.method, req.target, res.status));
  });
  s.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) {
    base::MutexLock lk(mu_);
    Json(res, 200, StateJSON());
  });
  s.Get("/admin/otp", [this](const httplib::Request& req, httplib::Response& res) {
    std::string email = req.get_param_value("email");
    base::MutexLock lk(mu_);
    auto it = sent_codes_.find(email);
    // Codes stay here after sign-in, so this finds any code ever sent to the e-mail since start.
    if (it == sent_codes_.end()) return Json(res, 404, R"({"error":"no code was sent to this e-mail"})");
    Json(res, 200, R"({"email":)" + base::json::Marshal(email) + R"(,"code":)" + base::json::Marshal(it->second) + "}");
  });
  s.Post("/admin/subscription", [this](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lk(mu_);
    // With an email parameter, the subscription is created if missing; a public_request_id must
    // already exist.
    Subscription* sub = req.has_param("email") ? &SubscriptionFor(req.get_param_value("email"))
                                               : Find(req.get_param_value("public_request_id"));
    if (!sub) return Json(res, 404, R"({"error":"no such subscription"})");
    if (req.has_param("status")) {
      std::string status = req.get_param_value("status");
      auto until = PaidUntilFor(status);
      // PaidUntilFor doubles as validation: only its five statuses are accepted, and each resets
      // the paid-until date.
      if (!until) return Json(res, 400, R"({"error":"status is one of paid, trial, trial_expired, blocked, deleted"})");
      sub->record.SimplifiedStatus = status;
      sub->record.PaidUntil = *until;
    }
    if (req.has_param("key_limit")) {
      // Parsed as a 32-bit integer; negative values are refused.
      auto n = base::ParseInt(req.get_param_value("key_limit"), 32);
      if (!n || *n < 0) return Json(res, 400, R"({"error":"key_limit is a number"})");
      sub->record.KeyLimit = *n;
      while (static_cast<int64_t>(sub->devices.size()) > *n) sub->devices.erase(sub->devices.begin());
    }
    Log(base::Format("subscription %s: status %s, key limit %d", sub->record.PublicRequestID, sub->record.SimplifiedStatus,
                     sub->record.KeyLimit));
    Json(res, 200, base::json::Marshal(sub->record));
  });
  s.Get("/admin/access-key", [this](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lk(mu_);
    Subscription* sub = Find(req.get_param_value("public_request_id"));
    if (!sub) return Json(res, 404, R"({"error":"no such subscription"})");
    // A key as the service issues it: four zero bytes (no compression), then the JSON object.
    core::vpnkey::DecodedKey key;
    key.APIEndpoint = opt_.public_url;
    // The subscription id is the key's API key, so the client's calls reach this subscription.
    key.APIKey = sub->record.PublicRequestID;
    key.ConfigVersion = 1;
    key.Description = "Brenvo demo";
    key.Protocol = "awg";
    std::string payload = std::string(4, '\0') + base::json::Marshal(key);
    Json(res, 200, R"({"key":)" + base::json::Marshal("vpn://" + base::EncodeBase64(payload, base::Base64::kRawURL)) + "}");
  });
  s.Post("/admin/rotate", [this](const httplib::Request& req, httplib::Response& res) {
    Rotate(req.get_param_value("public_request_id"));
    Json(res, 200, R"({"result":"ok"})");
  });
  s.Post("/admin/change-server-limit", [this](const httplib::Request& req, httplib::Response& res) {
    auto n = base::ParseInt(req.get_param_value("value"), 32);
    // The value is checked before locking, so a bad value changes nothing.
    if (!n || *n < 0) return Json(res, 400, R"({"error":"value is a number"})");
    base::MutexLock lk(mu_);
    change_server_limit_ = static_cast<int>(*n);
    // Every subscription's change counter is reset, so the new limit applies from zero.
    for (auto& [id, sub] : subscriptions_) sub.server_changes = 0;
    Json(res, 200, R"({"result":"ok"})");
  });
  s.Post("/admin/vless-transport", [this](const httplib::Request& req, httplib::Response& res) {
    std::string t = req.get_param_value("value");
    // Only "tcp" or "tls" is stored, matching the override in DownloadVLESS.
    if (t != "tcp" && t != "tls") return Json(res, 400, R"({"error":"value is tcp or tls"})");
    base::MutexLock lk(mu_);
    vless_transport_ = t;
    Json(res, 200, R"({"result":"ok"})");
  });
  s.Post("/admin/update", [this](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lk(mu_);
    update_version_ = req.get_param_value("version");
    // Both values are taken as given; an empty zip stops the update archive being served.
    update_zip_ = req.get_param_value("zip");
    Json(res, 200, R"({"result":"ok"})");
  });
  s.Put("/admin/config-document", [this](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lk(mu_);
    // The body is served as is by ConfigDocument, with no check that it is JSON.
    config_document_ = req.body;
    Json(res, 200, R"({"result":"ok"})");
  });
  s.Delete("/admin/config-document", [this](const httplib::Request&, httplib::Response& res) {
    base::MutexLock lk(mu_);
    // Once reset, ConfigDocument goes back to the file or the generated document.
    config_document_.reset();
    Json(res, 200, R"({"result":"ok"})");
  });
}

// Callers hold mu_, since this reads every subscription, code and setting.
std::string Service::StateJSON() {
  std::string out = R"({"subscriptions":[)";
  bool first = true;
  for (const auto& [id, s] : subscriptions_) {
    // The server is shown 1-based, matching the log lines in ChangeServer.
    out += base::Format(R"(%s{"request":%s,"devices":%s,"server":%d,"server_changes":%d,"revision":%d})", first ? "" : ",",
                        base::json::Marshal(s.record), base::json::Marshal(s.devices), s.server + 1, s.server_changes, s.revision);
    first = false;
  }
  out += R"(],"codes":{)";
  first = true;
  for (const auto& [email, code] : sent_codes_) {
    out += (first ? "" : ",") + base::json::Marshal(email) + ":" + base::json::Marshal(code);
    first = false;
  }
  // Peers' own description is embedded, or null when the service runs without peers.
  out += base::Format(R"(},"change_server_limit":%d,"vless_transport":"%s","peers":%s})", change_server_limit_, vless_transport_,
                      peers_ ? peers_->Describe() : "null");
  return out;
}

}  // namespace demo
