// The AmneziaWG tunnel manager: connects, disconnects and reports the tunnel, run in this process
// when it holds CAP_NET_ADMIN and in the tunnel helper otherwise. It owns one tunnel runner per
// connection, a copy of the configuration in a temporary file while the
// tunnel is up, and a generation counter so that late background results of an old connection
// never touch a newer one.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/manager.h"
#include "tunnelservice/tunnel_manager.h"

namespace awg {

// The product name trimmed, lower-cased and reduced to a-z, 0-9, "-" and "_" ("awg" when nothing
// is left), plus "-tunnel".
std::string sanitizeTunnelName(std::string_view product);

// Whether a start failure may pass once leftover interfaces are cleared away.
bool isTransientAdapterError(const base::Error& err);

// The folder of the configuration copy: "awg-velmora" in the user's own runtime folder
// ($XDG_RUNTIME_DIR, else the user's cache folder), never a shared one; made 0700 and refused
// when it is a link or another user's.
std::string ConfigDirectory();

class Manager : public tunnel::Manager, public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(std::string tunnel_name);
  ~Manager() override;

  base::Error Connect(const base::Context& ctx, const std::string& config) override;
  base::Error Disconnect(const base::Context& ctx) override;
  base::Result<tunnel::Status> GetStatus(const base::Context& ctx) override;
  base::Result<bool> IsConnected(const base::Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override;

  const std::string& tunnel_name() const { return tunnelName_; }

 private:
  // The caller holds mu for writing.
  void stopTunnelLocked(const base::Context* ctx);
  std::string CleanupName() const;
  void IndexTask(std::shared_ptr<tunnelservice::Runner> runner, uint64_t gen);
  void ExitWatcher(std::shared_ptr<tunnelservice::Runner> tm);

  std::shared_mutex mu;
  tunnel::Status currentState = tunnel::Status::kDisconnected;  // guarded by mu
  std::string tunnelName_;                                       // guarded by mu
  std::string configPath;                                        // guarded by mu
  std::shared_ptr<tunnelservice::Runner> tm;                     // guarded by mu
  std::atomic<uint32_t> ownIfindex{0};
  std::atomic<uint64_t> connectGen{0};
  // Makes the index task's generation check and store one step against a stop's reset.
  std::mutex indexMu;
};

// Checks that the TUN device is usable (only logged when not) and makes the
// manager for the product's tunnel.
std::shared_ptr<tunnel::Manager> NewManager(std::string_view product_name);

}  // namespace awg
