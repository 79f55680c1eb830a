// The stand-in's service: the client-api/v1 endpoints, the mirror documents and the route list on
// one listener, the admin endpoints on another. Subscriptions, codes and configurations live in
// memory; the tunnel configurations come from real peers (Peers) or from files.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/models/models.h"
#include "peers.h"

namespace demo {

struct ServiceOptions {
  std::string product = "brenvoapp";
  std::string otp_code;  // empty: a random code per request
  std::string status = "paid";
  std::string awg_config_file;
  std::string vless_config_file;
  std::string config_document_file;
  int refresh_minutes = 0;  // 0: the watcher's default interval
  int change_server_limit = 3;
  int key_limit = 5;
  std::string update_version;
  std::string update_zip;
  std::string public_url;  // the client API's address, for access keys
};

class Service {
 public:
  // `peers` may be null: configurations then come from the files of the options.
  Service(ServiceOptions options, Peers* peers);

  void InstallClientAPI(httplib::Server& s);
  void InstallAdmin(httplib::Server& s);

  // A new revision of every subscription's configurations (SIGHUP, POST /admin/rotate).
  void Rotate(const std::string& public_request_id = "");

 private:
  struct Subscription {
    core::models::Request record;
    std::vector<std::string> devices;  // X-Device-Id values bound to it, oldest first
    size_t server = 0;                 // the AWG server it is assigned to
    int server_changes = 0;
    int revision = 1;
  };
  struct Code {
    std::string code;
    int failures = 0;
  };

  void RequestEmailVerification(const httplib::Request& req, httplib::Response& res);
  void CheckEmailOTP(const httplib::Request& req, httplib::Response& res);
  void GetRequest(const httplib::Request& req, httplib::Response& res);
  void CheckChangeServer(const httplib::Request& req, httplib::Response& res);
  void ChangeServer(const httplib::Request& req, httplib::Response& res);
  void DownloadAWG(const httplib::Request& req, httplib::Response& res);
  void DownloadVLESS(const httplib::Request& req, httplib::Response& res);
  void ConfigDocument(const httplib::Request& req, httplib::Response& res);

  // The subscription of an e-mail, made on first use.
  Subscription& SubscriptionFor(const std::string& email) REQUIRES(mu_);
  Subscription* Find(const std::string& id) REQUIRES(mu_);
  Subscription* DownloadingSubscription(const httplib::Request& req, httplib::Response& res) REQUIRES(mu_);
  // A service error for this subscription and device, if any: deleted, blocked, key limit.
  std::optional<std::pair<int, core::models::APIError>> Refusal(Subscription& s, const std::string& device, bool bind_device)
      REQUIRES(mu_);
  bool ChangeAvailable(const Subscription& s) const REQUIRES(mu_);
  std::string StateJSON() REQUIRES(mu_);

  const ServiceOptions opt_;
  Peers* const peers_;
  base::Mutex mu_;
  std::map<std::string, Subscription> subscriptions_ GUARDED_BY(mu_);
  std::map<std::string, Code> codes_ GUARDED_BY(mu_);             // by e-mail: the code that signs in now
  std::map<std::string, std::string> sent_codes_ GUARDED_BY(mu_);  // by e-mail: the last code sent
  // Configuration texts already handed out, by "id/server/revision": a subscription keeps its key.
  std::map<std::string, std::string> awg_texts_ GUARDED_BY(mu_);
  std::string vless_transport_ GUARDED_BY(mu_) = "tls";
  int change_server_limit_ GUARDED_BY(mu_);
  std::string update_version_ GUARDED_BY(mu_);
  std::string update_zip_ GUARDED_BY(mu_);
  std::optional<std::string> config_document_ GUARDED_BY(mu_);  // served instead of the generated one
};

// Lines of the stand-in's console: "[demo] " and the text.
void Log(const std::string& line);

}  // namespace demo
