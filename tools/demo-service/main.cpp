// demo-service: a small local stand-in for the VPN service, for running the program end to end on
// one machine. It speaks the client-api/v1 endpoints (e-mail code sign-in with a fixed code,
// subscription look-up, countries, server change, tunnel configuration download) and serves the
// per-product mirror documents (config.json with the service address filled in, country list,
// help content). Everything is kept in memory; see README.md.
#include <signal.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "core/models/models.h"

namespace {

using core::models::APIError;
using core::models::Request;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string product = "brenvoapp";
  std::string otp_code = "1234";
  std::string status = "paid";
  std::string awg_config_file;
  std::string vless_config_file;
  std::string config_file;  // a mirror document served instead of the generated one
};

const char kUsage[] =
    "usage: demo-service [--listen HOST:PORT] [--awg-config FILE] [--vless-config FILE] [--otp-code CODE]\n"
    "                    [--status STATUS] [--product NAME] [--config-document FILE]\n"
    "\n"
    "  --listen HOST:PORT      address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --awg-config FILE       text handed out by the AmneziaWG configuration download\n"
    "  --vless-config FILE     text handed out by the VLESS download (paths under vless-api/)\n"
    "  --otp-code CODE         the one-time code every e-mail sign-in accepts (default 1234)\n"
    "  --status STATUS         status of new subscriptions: trial, paid, trial_expired, blocked... (default paid)\n"
    "  --product NAME          product whose mirror documents are served (default brenvoapp)\n"
    "  --config-document FILE  serve this file as /NAME/desktop/config.json instead of the generated one\n";

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "-h" || a == "--help") return std::nullopt;
    if (!(v = value())) return std::nullopt;
    if (a == "--listen") {
      size_t colon = v->rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      o.host = v->substr(0, colon);
      auto port = base::ParseUint(v->substr(colon + 1), 16);
      if (!port) return std::nullopt;
      o.port = static_cast<int>(*port);
    } else if (a == "--awg-config") {
      o.awg_config_file = *v;
    } else if (a == "--vless-config") {
      o.vless_config_file = *v;
    } else if (a == "--otp-code") {
      o.otp_code = *v;
    } else if (a == "--status") {
      o.status = *v;
    } else if (a == "--product") {
      o.product = *v;
    } else if (a == "--config-document") {
      o.config_file = *v;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Log(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::cout << "[demo] " << line << std::endl;
}

// FNV-1a: the same e-mail gives the same subscription id on every run.
std::string IdFor(const std::string& email) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : email) h = (h ^ c) * 1099511628211ull;
  return base::Format("pr-%012x", h & 0xFFFFFFFFFFFFull);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class DemoService {
 public:
  explicit DemoService(Options o) : opt_(std::move(o)) {}

  void Install(httplib::Server& s) {
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      Log(base::Format("%s %s -> %d (device %s)", req.method, req.target, res.status, req.get_header_value("X-Device-Id")));
    });
    s.Post("/client-api/v1/request-email-verification", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = base::json::Unmarshal<core::models::GetOTPCodeRequest>(req.body);
      if (!body || body->Email.empty()) return Error(res, 400, "invalid_email", "Укажите e-mail");
      Log(base::Format("one-time code for %s: %s (reason %q, referral code %q)", body->Email, opt_.otp_code, body->Reason,
                       body->ReferralCode));
      Json(res, 200, R"({"data":"ok"})");
    });
    s.Post("/client-api/v1/check-email-otp", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = base::json::Unmarshal<core::models::CheckOTPCodeRequest>(req.body);
      if (!body || body->Email.empty()) return Error(res, 400, "invalid_email", "Укажите e-mail");
      if (body->OTPCode != opt_.otp_code) return Error(res, 400, "invalid_otp_code", "Неверный код");
      Request r = SubscriptionFor(body->Email);
      Json(res, 200, Envelope(r));
    });
    s.Get("/client-api/v1/get-request", [this](const httplib::Request& req, httplib::Response& res) {
      auto r = Find(req.get_param_value("public_request_id"));
      if (!r) return Error(res, 404, "request_not_found", "Подписка не найдена");
      if (r->SimplifiedStatus == "deleted") return Error(res, 404, "request_deleted", "Подписка удалена");
      Json(res, 200, Envelope(*r));
    });
    s.Get("/client-api/v1/countries", [](const httplib::Request&, httplib::Response& res) {
      Json(res, 200, std::string(R"({"data":{"countries":)") + kCountries + "}}");
    });
    s.Get("/client-api/v1/check-change-server", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Find(req.get_param_value("public_request_id"))) return Error(res, 404, "request_not_found", "Подписка не найдена");
      Json(res, 200, R"({"data":{"is_change_server_available":true}})");
    });
    s.Post("/client-api/v1/change-server", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = base::json::Unmarshal<core::models::ChangeServerRequest>(req.body);
      if (!body || !Find(body->PublicRequestID)) return Error(res, 404, "request_not_found", "Подписка не найдена");
      Log(base::Format("server change for %s (key type %q, country %q)", body->PublicRequestID, body->KeyType, body->ISOCountryCode));
      Json(res, 200, R"({"data":{"success":true}})");
    });
    auto download = [this](const std::string& file, const char* kind) {
      return [this, file, kind](const httplib::Request& req, httplib::Response& res) {
        auto r = Find(req.get_param_value("public_request_id"));
        if (!r) return Error(res, 404, "request_not_found", "Подписка не найдена");
        if (r->SimplifiedStatus == "deleted") return Error(res, 404, "request_deleted", "Подписка удалена");
        if (r->SimplifiedStatus == "blocked") return Error(res, 403, "blocked", "Подписка заблокирована");
        if (file.empty()) return Error(res, 503, "no_config", base::Format("demo-service was started without --%s-config", kind));
        auto text = ReadFile(file);
        if (!text) return Error(res, 500, "no_config", base::Format("cannot read %s", file));
        res.status = 200;
        res.set_content(*text, "text/plain; charset=utf-8");
      };
    };
    s.Get("/client-api/v1/download-awg-key", download(opt_.awg_config_file, "awg"));
    s.Get("/vless-api/v1/download-vless-key", download(opt_.vless_config_file, "vless"));

    // Mirror documents of the product.
    const std::string prefix = "/" + opt_.product + "/desktop/";
    s.Get(prefix + "config.json", [this](const httplib::Request& req, httplib::Response& res) {
      if (!opt_.config_file.empty()) {
        auto text = ReadFile(opt_.config_file);
        if (!text) return Error(res, 500, "no_config", base::Format("cannot read %s", opt_.config_file));
        return Json(res, 200, *text);
      }
      Json(res, 200, ConfigDocument(req));
    });
    s.Get(prefix + "country-list.json", [](const httplib::Request&, httplib::Response& res) {
      Json(res, 200, std::string(R"({"countries":)") + kCountries + "}");
    });
    s.Get(prefix + "help-config.json", [](const httplib::Request&, httplib::Response& res) {
      Json(res, 200, R"({"main_description":"Справка демонстрационного сервиса.","topics":[{"id":"start","title":"Начало работы",)"
                     R"("questions":[{"id":"q1","title":"Как подключиться?","type":"text",)"
                     R"("text":"Войдите по e-mail и нажмите кнопку подключения.","link":null}]}]})");
    });
  }

 private:
  static constexpr const char* kCountries =
      R"([{"country_label":"🇳🇱 Нидерланды","iso_country_code":"NL"},{"country_label":"🇩🇪 Германия","iso_country_code":"DE"},)"
      R"({"country_label":"🇫🇮 Финляндия","iso_country_code":"FI"}])";

  static void Json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  static void Error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    Json(res, status, R"({"error":)" + base::json::Marshal(APIError{code, message}) + "}");
  }
  static std::string Envelope(const Request& r) { return R"({"data":{"request":)" + base::json::Marshal(r) + "}}"; }

  Request SubscriptionFor(const std::string& email) {
    std::lock_guard lk(mu_);
    std::string id = IdFor(email);
    auto it = requests_.find(id);
    if (it != requests_.end()) return it->second;
    Request r;
    r.PublicRequestID = id;
    r.SimplifiedStatus = opt_.status;
    r.PaidUntil = Rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
    r.PaymentLink = "https://pay.example.invalid/" + id;
    r.IsBrandNew = true;
    r.NumberOfAvailableKeys = 3;
    r.KeyLimit = 5;
    r.User.Email = email;
    r.PriceRub = core::models::FlexFloat64{299};
    r.Period = 30;
    r.PeriodName = "month";
    requests_[id] = r;
    Log(base::Format("new subscription %s for %s, status %s", id, email, r.SimplifiedStatus));
    return r;
  }
  std::optional<Request> Find(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
  }

  // The application configuration, pointing the program at this service.
  std::string ConfigDocument(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = opt_.host + ":" + std::to_string(opt_.port);
    std::string base = "http://" + host;
    return R"({"product_name":")" + opt_.product + R"(","api_base_url":")" + base +
           R"(","support_link":"https://t.me/demo_support","support_email":"support@example.invalid",)"
           R"("is_change_server_enabled":true,"is_invite_code_on_login_enabled":false,)"
           R"("support_chat_url":"https://example.invalid/support",)"
           R"("update_info":{"available_version":"","download_url":""},)"
           R"("connections":[{"title":"AmneziaWG","localized_title":{"ru":"AmneziaWG","en":"AmneziaWG"},)"
           R"("relative_path":"client-api/v1/download-awg-key","relative_path_vless":"vless-api/v1/download-vless-key",)"
           R"("key_type":")" + opt_.product + R"(","vpn_type":"awg","is_local_routing_available":false,"local_routing_link":null}],)"
           R"("settings":[{"key":"vpn_type","type":"select","title":"Протокол","default_value":"awg",)"
           R"("select_options":[{"label":"AmneziaWG","value":"awg"},{"label":"VLESS","value":"vless"}]},)"
           R"({"key":"notifications","type":"toggle","title":"Уведомления","default_value":"false"}],)"
           R"("is_background_config_refresh_enabled":true,"config_refresh_interval_minutes":720})";
  }

  Options opt_;
  std::mutex mu_;
  std::map<std::string, Request> requests_;
};

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseArgs(argc, argv);
  if (!opt) {
    std::cerr << kUsage;
    return 2;
  }
  // SIGINT and SIGTERM end the service through a thread of its own.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  httplib::Server server;
  DemoService service(*opt);
  service.Install(server);
  int port = opt->port;
  if (port == 0) port = server.bind_to_any_port(opt->host);
  else if (!server.bind_to_port(opt->host, port)) port = -1;
  if (port < 0) {
    std::cerr << "demo-service: cannot listen on " << opt->host << ":" << opt->port << "\n";
    return 1;
  }
  std::string url = "http://" + opt->host + ":" + std::to_string(port);
  Log("listening on " + url);
  Log("service base address: " + url + "  (sign-in code " + opt->otp_code + ")");
  Log("configuration document: " + url + "/" + opt->product + "/desktop/config.json");
  if (opt->awg_config_file.empty()) Log("no --awg-config given: configuration downloads answer an error");

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    Log("stopping");
    server.stop();
  });
  server.listen_after_bind();
  // listen_after_bind also ends on a listening failure; wake the stopper then.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
