// The VLESS tunnel manager: unwraps the service's envelope, forces the proxy core's TUN mode onto
// this manager's adapter, starts the core and waits for the adapter to appear.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel/manager.h"
#include "vless/proxy_core.h"

namespace vless {

// The adapter operations the manager relies on (provisioning, look-up by name, clean-up).
struct AdapterOps {
  // Makes sure adapters can be created at all.
  std::function<base::Error()> ensure_ready;
  // Index of the adapter known by this name (kernel name or alias); 0 when there is none.
  std::function<uint32_t(const std::string& name)> index_of;
  // Removes leftover adapters of this name.
  std::function<void(const base::Context&, const std::string& name)> cleanup_stale;
  // Waits (at most the time given) until the leftovers are gone.
  std::function<void(const base::Context&, const std::string& name, std::chrono::milliseconds)> wait_removal;
  // Waits until no adapter of this name exists; false when one still does at the end.
  std::function<bool(const base::Context&, const std::string& name, std::chrono::milliseconds)> wait_gone;
};

// The operations on this system's adapters.
AdapterOps SystemAdapterOps();

struct ManagerOptions {
  std::string product;         // gives the adapter name and the home folder
  std::shared_ptr<ProxyCore> core;
  AdapterOps adapters;
  // How often and how far apart the adapter is looked for after a start.
  int ifindex_polls = 40;
  std::chrono::milliseconds ifindex_interval{150};
};

class Manager : public tunnel::Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager() override;

  base::Error Connect(const base::Context& ctx, const std::string& config) override;
  base::Error Disconnect(const base::Context& ctx) override;
  base::Result<tunnel::Status> GetStatus(const base::Context& ctx) override;
  base::Result<bool> IsConnected(const base::Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override;

  const std::string& tunnel_name() const { return tunnel_name_; }
  const std::string& home_dir() const { return home_dir_; }
  // Text of the most recent error event of the core that mentioned "TUN"; empty when none.
  std::string LastTunError() const;

 private:
  base::Result<uint32_t> StartLocked(const base::Context& ctx, const std::string& config);
  base::Result<uint32_t> WaitForIfindex(const base::Context& ctx);
  void ForwardLogs();

  ManagerOptions opts_;
  std::mutex mu_;  // serialises Connect and Disconnect
  std::string tunnel_name_;
  std::string home_dir_;
  std::atomic<tunnel::Status> status_{tunnel::Status::kDisconnected};
  std::atomic<uint32_t> own_ifindex_{0};

  mutable std::mutex tun_error_mu_;
  std::condition_variable tun_error_cv_;  // signalled when last_tun_error_ is set
  std::string last_tun_error_;  // guarded by tun_error_mu_

  std::unique_ptr<LogSubscription> logs_;
  std::thread forwarder_;
};

// The home folder of the proxy core for a product: LOCALAPPDATA (or this system's local data
// folder; the temporary folder's "mihomo-home" when neither is known), then the product, then "mihomo".
std::string MihomoHomeDir(const std::string& product);

// The manager over our own proxy core, as the application builds it at start-up (one per process).
std::unique_ptr<tunnel::Manager> NewManager(const std::string& product);

}  // namespace vless
