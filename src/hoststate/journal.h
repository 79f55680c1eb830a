// The crash journal: every change a tunnel makes to the machine (interface created, routes and
// addresses added, endpoint exclusion routes, a DNS file backup, per-link DNS through
// systemd-resolved) is written here BEFORE it is made, and struck off once undone. A process
// killed while connected leaves the journal behind; Replay at the next start undoes what it lists.
//
// The file lives in a root-only folder (0700, owned by root, not a symlink): $BRENVO_TUNNEL_JOURNAL
// when set (tests), else /var/lib/brenvo/tunnel.journal. /var/lib rather than /run because the DNS
// backup must survive a reboot: /etc/resolv.conf keeps the tunnel's servers across one, while
// interfaces and routes do not; entries of kernel state are therefore replayed only within the
// boot that wrote them (the boot id is in the file), file entries always.
//
// Every write replaces the file atomically (temp file, rename; flushed to disk when it adds a DNS
// file backup, the one entry that must outlast a power cut). While a process has entries
// recorded it holds an exclusive flock on "<path>.lock", so no other process replays (or records
// into) a journal whose tunnel is up. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/netlink.h"

namespace hoststate {

struct JournalEntry {
  enum class Kind {
    kLink,         // interface `ifname` created (replay: delete it when it still exists)
    kAddress,      // `prefix` added to `ifname`
    kRoute,        // `route` added (its interface named by `ifname`)
    kDnsFile,      // `path` rewritten; `content` is its previous bytes, `existed` false when it was absent
    kResolvedLink  // per-link DNS set through systemd-resolved on `ifname` (replay: revert the link)
  } kind = Kind::kLink;
  std::string ifname;
  base::IpPrefix prefix;
  platform::netlink::Route route;
  std::string path;
  std::string content;
  bool existed = false;
};

class Journal {
 public:
  // $BRENVO_TUNNEL_JOURNAL or /var/lib/brenvo/tunnel.journal.
  static std::string DefaultPath();
  explicit Journal(std::string path = DefaultPath());
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the entries and writes the file before returning; returns the id of the first entry
  // (ids are consecutive). Fails when the file cannot be written: the change must then not be made.
  base::Result<uint64_t> Record(const std::vector<JournalEntry>& entries);
  // Strikes entries off after they were undone (unknown ids are ignored).
  base::Result<void> Done(const std::vector<uint64_t>& ids);
  // Removes the file (after a clean shutdown; missing is no error).
  base::Result<void> Clear();

  // Undoes every entry of a leftover journal, newest first, then removes it. A missing file is
  // nothing to do; failures of single entries are logged and skipped; an unreadable or malformed
  // file is logged and removed. Kernel entries of another boot are skipped. A journal whose tunnel
  // is still up (entries recorded here, or its lock held by a live process) is left alone.
  base::Result<void> Replay();

  const std::string& path() const { return path_; }

 private:
  // Writes (or, with no entries left, removes) the file; `flush`: to the disk, not just the page cache.
  base::Result<void> WriteLocked(bool flush) REQUIRES(mu_);
  // Takes "<path>.lock" (flock, exclusive); fails when a live process holds it.
  base::Result<int> TakeLock();
  static void Undo(const JournalEntry& e);

  const std::string path_;
  const std::string boot_id_;
  base::Mutex mu_;
  std::vector<std::pair<uint64_t, JournalEntry>> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  int lock_fd_ GUARDED_BY(mu_) = -1;  // held while entries_ is not empty
};

// Which entries Replay may undo in this process (all when never set). The tunnel helper keeps its
// journal where its user can write, so it undoes only what a tunnel of its own could have made.
void SetReplayPolicy(std::function<bool(const JournalEntry&)> allowed);

// Journal file text (exposed for tests and the fuzz target): the parser rejects anything but
// what Serialize writes, never crashing.
std::string SerializeJournal(const std::string& boot_id, const std::vector<std::pair<uint64_t, JournalEntry>>& entries);
struct ParsedJournal {
  std::string boot_id;
  std::vector<std::pair<uint64_t, JournalEntry>> entries;  // (id, entry) in recording order
};
base::Result<ParsedJournal> ParseJournal(std::string_view text);

}  // namespace hoststate
