// Our proxy core: reads a configuration, and in TUN mode creates the adapter, routes the system's
// traffic into it and carries each TCP connection and UDP flow to where the rules send it (a VLESS
// proxy, directly, or nowhere). Implements the manager's seam.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hoststate/journal.h"
#include "vless/core/log_hub.h"
#include "vless/proxy_core.h"

namespace vless::core {

class Engine : public ProxyCore {
 public:
  // `journal_path`: the crash journal of the changes to the machine.
  explicit Engine(std::string journal_path);
  ~Engine() override;

  void SetHomeDir(const std::string& dir) override;
  base::Error ParseAndApply(std::string_view config) override;
  void Shutdown() override;
  void ResetTunSettings() override;
  std::unique_ptr<LogSubscription> SubscribeLogs() override { return logs_.Subscribe(); }

  // $BRENVO_TUNNEL_JOURNAL with "-vless" appended, or the default journal's path so.
  static std::string DefaultJournalPath();

 private:
  class Run;
  void Log(int level, std::string text);

  LogHub logs_;
  hoststate::Journal journal_;
  std::mutex mu_;  // serialises apply and shut-down
  std::string home_;
  std::unique_ptr<Run> run_;
};

}  // namespace vless::core
