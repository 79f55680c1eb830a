// The tunnel's DNS servers and search domains: per link through systemd-resolved when it runs,
// otherwise by rewriting resolv.conf with a backup that is restored byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/ip.h"
#include "hoststate/journal.h"

namespace hoststate {

// $BRENVO_RESOLV_CONF when set (then systemd-resolved is never used), else /etc/resolv.conf.
std::string ResolvConfPath();

// Puts a rewritten DNS file back: `previous` (or removes the file when it did not exist). When
// `ours` is given and the file no longer holds it, someone rewrote the file since (a DHCP client,
// the administrator): that newer file is left alone.
base::Result<void> RestoreDnsFile(const std::string& path, bool existed, const std::string& previous,
                                  const std::optional<std::string>& ours);
// Drops the per-link DNS settings systemd-resolved holds for the link.
base::Result<void> RevertResolvedLink(uint32_t ifindex);

// The resolv.conf text for `servers` and `search`, keeping the "options" lines of `previous`.
std::string ResolvConfText(const std::vector<base::IpAddr>& servers, const std::vector<std::string>& search,
                           const std::string& previous);

class DnsConfigurator {
 public:
  // `journal` may be null.
  DnsConfigurator(Journal* journal, uint32_t ifindex, std::string ifname);
  ~DnsConfigurator();  // Clear()

  // Adds the family's servers (and the search domains) to the tunnel's DNS and applies the whole
  // set. `default_route`: the tunnel carries this family's default route, so all names resolve
  // through it (systemd-resolved's "~." routing domain and default-route flag).
  base::Result<void> Set(int family, const std::vector<base::IpAddr>& servers,
                         const std::vector<std::string>& search, bool default_route);
  // Undoes everything Set did. Idempotent.
  void Clear();

 private:
  base::Result<void> ApplyResolved();
  base::Result<void> ApplyFile();

  Journal* const journal_;
  const uint32_t ifindex_;
  const std::string ifname_;
  std::vector<base::IpAddr> servers4_, servers6_;
  std::vector<std::string> search_;
  bool default_route_ = false;
  enum class Mode { kNone, kResolved, kFile } mode_ = Mode::kNone;
  // File mode: the real path, its previous bytes (or absence), the text written.
  std::string path_, previous_, written_;
  bool existed_ = false;
  std::optional<uint64_t> journal_id_;
};

}  // namespace hoststate
