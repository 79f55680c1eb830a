// A stand-in for the VPN service on loopback, for the connect, watcher and account tests:
// subscriptions by id, a tunnel configuration download whose answer the test sets, the server
// change, e-mail sign-in and the country list. Every request is recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/loopback_server.h"

namespace core::testing_support {

inline constexpr const char* kTunnelConfig =
    "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAddress = 10.8.0.2/32\n\n"
    "[Peer]\nPublicKey = BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.9:51820\n";

// The subscription record the service answers for `id`.
inline std::string SubscriptionJSON(const std::string& id, const std::string& status) {
  return R"({"public_request_id":")" + id + R"(","simplified_status":")" + status +
         R"(","paid_until":"2026-05-01T00:00:00Z","payment_link":"https://service/pay","alias":null,"is_brand_new":false,)"
         R"("number_of_available_keys":1,"key_limit":3,"user":{"email":"anna@example.com"},"auto_renewal":null})";
}

class ServiceStandIn {
 public:
  ServiceStandIn() {
    auto& s = server_.server();
    // Subscriptions: "pr-deleted" and "pr-limit" answer service errors, "pr-broken" fails with 500,
    // "pr-envelope" is an error inside a 200 answer, "pr-empty" has no record, "pr-gone" is deleted,
    // "pr-expired" is an expired trial; every other id is paid.
    s.Get("/client-api/v1/get-request", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::string id = req.get_param_value("public_request_id");
      if (id == "pr-deleted") return Error(res, 404, "request_deleted");
      if (id == "pr-limit") return Error(res, 403, "key_limit_exceeded");
      if (id == "pr-broken") {
        res.status = 500;
        return res.set_content("boom", "text/plain");
      }
      if (id == "pr-envelope")
        return res.set_content(R"({"data":null,"error":{"code":"not_found","localized_message":"Нет такой подписки"}})",
                               "application/json");
      if (id == "pr-empty") return res.set_content(R"({"data":{"request":null}})", "application/json");
      std::string status = id == "pr-gone" ? "deleted" : id == "pr-expired" ? "trial_expired" : "paid";
      res.set_content(R"({"data":{"request":)" + SubscriptionJSON(id, status) + "}}", "application/json");
    });
    // Downloads: "pr-gone" is deleted; otherwise the configuration the test set, or its error.
    for (const char* path : {"/awg/path", "/vless/path", "/custom/awg", "/client-api/v1/download-awg-key"})
      s.Get(path, [this](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        if (req.get_param_value("public_request_id") == "pr-gone") return Error(res, 404, "request_deleted");
        if (download_gate_) download_gate_->Wait();
        std::lock_guard lk(mu_);
        if (download_error_) return Error(res, 403, *download_error_);
        res.set_content(config_, "text/plain");
      });
    s.Get("/client-api/v1/check-change-server", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(R"({"data":{"is_change_server_available":true}})", "application/json");
    });
    s.Post("/client-api/v1/change-server", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lk(mu_);
      if (change_server_fails_) {
        res.status = 500;
        return res.set_content("change failed", "text/plain");
      }
      res.set_content(R"({"data":{"success":false}})", "application/json");
    });
    // E-mail sign-in: any address gets a code; "1234" is the right one.
    s.Post("/client-api/v1/request-email-verification", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(R"({"data":"sent"})", "application/json");
    });
    s.Post("/client-api/v1/check-email-otp", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      if (req.body.find(R"("otp_code":"1234")") == std::string::npos) return Error(res, 400, "invalid_otp_code");
      res.set_content(R"({"data":{"request":)" + SubscriptionJSON("pr-mail", "trial") + "}}", "application/json");
    });
    s.Get("/client-api/v1/countries", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lk(mu_);
      res.set_content(countries_, "application/json");
    });
    server_.Start();
  }
  ~ServiceStandIn() {
    if (download_gate_) download_gate_->Open();
    http::DefaultClient()->CloseIdleConnections();
  }

  std::string url() const { return server_.url(); }

  // The configuration text every download answers.
  void SetConfig(std::string text) {
    std::lock_guard lk(mu_);
    config_ = std::move(text);
    download_error_.reset();
  }
  // Downloads answer the service error with this code.
  void FailDownloads(std::string code) {
    std::lock_guard lk(mu_);
    download_error_ = std::move(code);
  }
  // The country list's answer.
  void SetCountries(std::string json) {
    std::lock_guard lk(mu_);
    countries_ = std::move(json);
  }
  void FailChangeServer() {
    std::lock_guard lk(mu_);
    change_server_fails_ = true;
  }
  // Downloads wait at this gate (set before the first download).
  void HoldDownloads(testing_http::Gate* gate) { download_gate_ = gate; }

  // "METHOD path?query" of each request, in order.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }
  // The number of configuration downloads so far.
  int Downloads() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& r : requests_)
      if (r.find("/path") != std::string::npos || r.find("download-awg-key") != std::string::npos) ++n;
    return n;
  }

 private:
  static void Error(httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    res.set_content(R"({"error":{"code":")" + code + R"(","localized_message":"m"}})", "application/json");
  }
  void Record(const httplib::Request& req) {
    std::string line = req.method + " " + req.path;
    std::string sep = "?";
    for (const auto& [k, v] : req.params) {
      line += sep + k + "=" + v;
      sep = "&";
    }
    std::lock_guard lk(mu_);
    requests_.push_back(line);
  }

  testing_http::LoopbackServer server_;
  std::mutex mu_;
  std::string config_ = kTunnelConfig;
  std::optional<std::string> download_error_;
  std::string countries_ = R"({"data":{"countries":[]}})";
  bool change_server_fails_ = false;
  testing_http::Gate* download_gate_ = nullptr;
  std::vector<std::string> requests_;
};

}  // namespace core::testing_support
