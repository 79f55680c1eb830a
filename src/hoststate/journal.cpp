/*
 * Keeps the tunnel's journal as a line-based text file and undoes its entries after a crash.
 * Record and Done change the in-memory list under mu_, then WriteLocked rewrites the whole file.
 * WriteLocked takes the flock on the lock file when the first entry appears, and removes the file
 * and drops the lock when the last entry goes. Replay, when this process holds no entries, takes
 * that lock to make sure no live process owns the file. It then re-reads and parses the file and
 * calls Undo on each entry newest first, filtered by boot id and the replay policy. String fields
 * are written as hex, so the space-separated format needs no escaping.
 */
#include "hoststate/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "hoststate/dns.h"

namespace hoststate {
namespace nl = platform::netlink;
namespace {

// Must be the exact first line; ParseJournal rejects any other first line as an unknown format.
constexpr std::string_view kMagic = "brenvo-tunnel-journal 1";

// Writes two lowercase digits per byte, so "ab" becomes "6162". An empty string becomes "-", which
// keeps every field non-empty.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2 + 1);
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// The inverse of Hex: "-" gives an empty string, while an odd length or a non-hex digit gives
// nullopt.
std::optional<std::string> Unhex(std::string_view s) {
  if (s == "-") return std::string();
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = base::HexDigitValue(s[i]), lo = base::HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The 20-character cap (UINT64_MAX has 20 digits) rejects long input before parsing. max bounds
// each field to its type, for example 255 for the protocol and 1 for flags.
std::optional<uint64_t> Number(std::string_view s, uint64_t max) {
  if (s.size() > 20) return std::nullopt;
  auto v = base::ParseUint(s, 64);
  if (!v || *v > max) return std::nullopt;
  return *v;
}

// Splits on single spaces and keeps empty fields: "a  b" gives "a", "", "b", and "a " gives "a",
// "". An empty line gives one empty field.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= line.size()) {
    size_t sp = line.find(' ', i);
    if (sp == std::string_view::npos) sp = line.size();
    out.push_back(line.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
}

std::mutex policy_mu;
std::function<bool(const JournalEntry&)> replay_policy;  // guarded by policy_mu

// With no policy installed, every entry may be replayed.
bool ReplayAllowed(const JournalEntry& e) {
  std::lock_guard lk(policy_mu);
  return !replay_policy || replay_policy(e);
}

// Replay compares kernel entries against this. It reads "unknown" when the file cannot be read.
std::string BootId() {
  auto id = platform::ReadFile("/proc/sys/kernel/random/boot_id");
  return id ? std::string(base::TrimSpace(*id)) : "unknown";
}

// Writes one line per entry in the exact layout ParseJournal expects. A route has nine fields: id,
// kind, interface, destination, gateway or "-", table, metric, protocol and blackhole 0 or 1.
std::string Line(uint64_t id, const JournalEntry& e) {
  using K = JournalEntry::Kind;
  std::string head = std::to_string(id) + " ";
  switch (e.kind) {
    case K::kLink: return head + "link " + Hex(e.ifname);
    case K::kAddress: return head + "addr " + Hex(e.ifname) + " " + e.prefix.String();
    case K::kRoute:
      return head + base::Format("route %s %s %s %d %d %d %d", Hex(e.ifname), e.route.dst.String(),
                                 e.route.gateway.IsValid() ? e.route.gateway.String() : "-", e.route.table, e.route.metric,
                                 e.route.protocol, e.route.blackhole ? 1 : 0);
    case K::kDnsFile: return head + base::Format("dnsfile %d %s %s", e.existed ? 1 : 0, Hex(e.path), Hex(e.content));
    case K::kResolvedLink: return head + "resolved " + Hex(e.ifname);
  }
  return head;
}

// Root-only state folder: created 0700 when missing; refused when it is a symlink, not a folder,
// owned by another user or open to others.
base::Result<void> CheckFolder(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a symlink, so a link in place of the folder is seen and refused.
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::MakeFileError("lstat", dir, errno);
    // A folder created here is checked again like an existing one.
    if (auto err = platform::MakeDirs(dir, 0700)) return err;
    if (lstat(dir.c_str(), &st) != 0) return platform::MakeFileError("lstat", dir, errno);
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return base::Errorf("journal folder %s is not a folder", dir);
  if (st.st_uid != geteuid()) return base::Errorf("journal folder %s is owned by another user", dir);
  // 022 covers the group-write and other-write bits.
  if (st.st_mode & 022) return base::Errorf("journal folder %s is writable by others", dir);
  return base::Ok();
}

}  // namespace

void SetReplayPolicy(std::function<bool(const JournalEntry&)> allowed) {
  std::lock_guard lk(policy_mu);
  replay_policy = std::move(allowed);
}

// Writes the magic first, then the hex boot id, then one entry per line. Each ends in a newline,
// which ParseJournal requires.
std::string SerializeJournal(const std::string& boot_id, const std::vector<std::pair<uint64_t, JournalEntry>>& entries) {
  std::string out(kMagic);
  out += "\nboot " + Hex(boot_id) + "\n";
  for (const auto& [id, e] : entries) out += Line(id, e) + "\n";
  return out;
}

base::Result<ParsedJournal> ParseJournal(std::string_view text) {
  using K = JournalEntry::Kind;
  ParsedJournal out;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t nl_pos = text.find('\n', pos);
    // A last line without its newline is taken as a torn write, and the whole file is rejected.
    if (nl_pos == std::string_view::npos) return base::Errorf("journal line %d: no line end", line_no + 1);
    std::string_view line = text.substr(pos, nl_pos - pos);
    pos = nl_pos + 1;
    ++line_no;
    auto bad = [&] { return base::Errorf("journal line %d: malformed", line_no); };
    if (line_no == 1) {
      if (line != kMagic) return base::Errorf("journal: unknown format");
      continue;
    }
    auto f = Fields(line);
    if (line_no == 2) {
      if (f.size() != 2 || f[0] != "boot") return bad();
      auto b = Unhex(f[1]);
      if (!b) return bad();
      out.boot_id = *b;
      continue;
    }
    // Every entry has at least an id, a kind and one more field; each kind then checks its exact
    // count.
    if (f.size() < 3) return bad();
    auto id = Number(f[0], UINT64_MAX);
    if (!id) return bad();
    JournalEntry e;
    std::string_view kind = f[1];
    if (kind == "link" || kind == "resolved") {
      if (f.size() != 3) return bad();
      auto n = Unhex(f[2]);
      if (!n) return bad();
      e.kind = kind == "link" ? K::kLink : K::kResolvedLink;
      e.ifname = *n;
    } else if (kind == "addr") {
      if (f.size() != 4) return bad();
      auto n = Unhex(f[2]);
      auto p = base::IpPrefix::Parse(f[3]);
      if (!n || !p.ok()) return bad();
      e.kind = K::kAddress;
      e.ifname = *n;
      e.prefix = *p;
    } else if (kind == "route") {
      if (f.size() != 9) return bad();
      auto n = Unhex(f[2]);
      auto dst = base::IpPrefix::Parse(f[3]);
      // "-" becomes an unset address, mirroring how Line writes a route without a gateway.
      std::optional<base::IpAddr> gw = f[4] == "-" ? std::optional<base::IpAddr>(base::IpAddr{}) : base::IpAddr::Parse(f[4]);
      auto table = Number(f[5], UINT32_MAX), metric = Number(f[6], UINT32_MAX), proto = Number(f[7], 255),
           hole = Number(f[8], 1);
      if (!n || !dst.ok() || !gw || !table || !metric || !proto || !hole) return bad();
      // A gateway must be of the same address family as the destination.
      if (gw->IsValid() && gw->len != dst->addr.len) return bad();
      e.kind = K::kRoute;
      e.ifname = *n;
      // The destination is stored masked, so host bits in the file are dropped.
      e.route.dst = dst->Masked();
      e.route.gateway = *gw;
      e.route.table = static_cast<uint32_t>(*table);
      e.route.metric = static_cast<uint32_t>(*metric);
      e.route.protocol = static_cast<uint8_t>(*proto);
      e.route.blackhole = *hole == 1;
    } else if (kind == "dnsfile") {
      if (f.size() != 5) return bad();
      auto existed = Number(f[2], 1);
      auto path = Unhex(f[3]);
      auto content = Unhex(f[4]);
      // An empty or relative path is rejected, so only absolute paths are ever restored.
      if (!existed || !path || !content || path->empty() || (*path)[0] != '/') return bad();
      e.kind = K::kDnsFile;
      e.existed = *existed == 1;
      e.path = *path;
      e.content = *content;
    } else {
      return bad();
    }
    out.entries.emplace_back(*id, std::move(e));
  }
  // The boot line is required, so an empty file or one holding only the magic fails.
  if (line_no < 2) return base::Errorf("journal: truncated");
  return out;
}

std::string Journal::DefaultPath() {
  return platform::EnvValueOr("BRENVO_TUNNEL_JOURNAL", "/var/lib/brenvo/tunnel.journal");
}

// The boot id is read once here, and both the writer and Replay use it.
Journal::Journal(std::string path) : path_(std::move(path)), boot_id_(BootId()) {}

Journal::~Journal() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

base::Result<int> Journal::TakeLock() {
  size_t slash = path_.rfind('/');
  // A path with no folder part, or one directly under /, skips the folder check.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = CheckFolder(path_.substr(0, slash)); !r) return r.error();
  }
  std::string lock_path = path_ + ".lock";
  // O_NOFOLLOW refuses a symlink in place of the lock file; O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return platform::MakeFileError("open", lock_path, errno);
  // LOCK_NB fails at once instead of waiting; EWOULDBLOCK means another process holds the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return base::Errorf("the tunnel journal %s is in use by a running tunnel", path_);
    return platform::MakeFileError("flock", lock_path, err);
  }
  return fd;
}

base::Result<void> Journal::WriteLocked(bool flush) {
  // With no entries left, the file is removed and the lock released, so another process may replay
  // or record.
  if (entries_.empty()) {
    auto err = platform::RemoveFile(path_);
    if (lock_fd_ >= 0) {
      close(lock_fd_);
      lock_fd_ = -1;
    }
    if (err && !platform::IsNotExist(err)) return err;
    return base::Ok();
  }
  // The lock is taken with the first entry and kept until the list empties.
  if (lock_fd_ < 0) {
    auto fd = TakeLock();
    if (!fd) return fd.error();
    lock_fd_ = *fd;
  }
  if (auto err = platform::WriteFileAtomic(path_, SerializeJournal(boot_id_, entries_), 0600, flush)) return err;
  return base::Ok();
}

base::Result<uint64_t> Journal::Record(const std::vector<JournalEntry>& entries) {
  base::MutexLock lock(mu_);
  // Ids are consecutive from next_id_, so the caller's first id plus an offset names each entry.
  uint64_t first = next_id_;
  for (const auto& e : entries) entries_.emplace_back(next_id_++, e);
  // Only a DNS file backup must outlast a power cut (resolv.conf keeps the tunnel's servers across
  // a reboot, interfaces and routes do not); the rest needs to outlast the process only.
  bool flush = std::any_of(entries.begin(), entries.end(), [](const JournalEntry& e) { return e.kind == JournalEntry::Kind::kDnsFile; });
  if (auto r = WriteLocked(flush); !r) {
    // Rolls back the new entries and ids, so memory matches the file as last written.
    entries_.resize(entries_.size() - entries.size());
    next_id_ = first;
    return base::Error::Wrapping("unable to write the tunnel journal: " + r.error().message(), r.error());
  }
  return first;
}

base::Result<void> Journal::Done(const std::vector<uint64_t>& ids) {
  base::MutexLock lock(mu_);
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& s) { return std::find(ids.begin(), ids.end(), s.first) != ids.end(); });
  // When no id matched, the file is not rewritten.
  if (entries_.size() == before) return base::Ok();
  return WriteLocked(false);
}

base::Result<void> Journal::Clear() {
  base::MutexLock lock(mu_);
  entries_.clear();
  return WriteLocked(false);
}

base::Result<void> Journal::Replay() {
  base::MutexLock lock(mu_);
  if (!entries_.empty()) return base::Ok();  // a tunnel of this process is up and undoes its own changes
  // Reads first without the lock, so a missing file returns before the folder or lock file is
  // created.
  auto text = platform::ReadFile(path_);
  if (!text) {
    if (platform::IsNotExist(text.error())) return base::Ok();
    return text.error();
  }
  // The writer holds the lock while its tunnel is up; it is released when the writer dies.
  auto fd = TakeLock();
  // A held lock means another process's tunnel is up; a folder that fails its checks ends the same
  // way. Both are logged and count as success.
  if (!fd) {
    base::log::Printf("Warning: not restoring from the tunnel journal: %v", fd.error());
    return base::Ok();
  }
  // Closing the descriptor on every return releases the lock; lock_fd_ is never set here.
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{*fd};
  text = platform::ReadFile(path_);  // as it is now that nobody else writes it
  if (!text) return platform::IsNotExist(text.error()) ? base::Ok() : base::Result<void>(text.error());
  auto parsed = ParseJournal(*text);
  if (!parsed) {
    // An unparseable file is logged and removed without undoing anything.
    base::log::Printf("Warning: discarding unreadable tunnel journal %s: %v", path_, parsed.error());
  } else {
    bool same_boot = parsed->boot_id == boot_id_;
    base::log::Printf("Restoring the network after an unclean tunnel stop (%d changes)", parsed->entries.size());
    // Newest first, so an entry recorded later, such as a route on a created interface, is undone
    // before an earlier one.
    for (auto it = parsed->entries.rbegin(); it != parsed->entries.rend(); ++it) {
      // From another boot, only DNS file entries are undone.
      if (!same_boot && it->second.kind != JournalEntry::Kind::kDnsFile) continue;
      if (!ReplayAllowed(it->second)) {
        base::log::Printf("Warning: not undoing a journalled change outside the tunnel's reach: %s", Line(it->first, it->second));
        continue;
      }
      Undo(it->second);
    }
  }
  // The file is removed even when single undos failed; those failures are only logged.
  entries_.clear();
  auto err = platform::RemoveFile(path_);
  if (err && !platform::IsNotExist(err)) return err;
  return base::Ok();
}

namespace {
// The kernel name's current index; 0 when no link has it.
uint32_t IndexOf(const std::string& ifname) {
  auto links = nl::ListLinks();
  if (!links) return 0;
  for (const auto& l : *links)
    if (l.name == ifname) return l.index;
  return 0;
}
}  // namespace

void Journal::Undo(const JournalEntry& e) {
  using K = JournalEntry::Kind;
  base::Result<void> r;
  switch (e.kind) {
    case K::kLink:
      // A zero index skips the delete, leaving r as success.
      if (uint32_t idx = IndexOf(e.ifname)) r = nl::DeleteLink(idx);
      break;
    case K::kAddress:
      if (uint32_t idx = IndexOf(e.ifname)) r = nl::DeleteAddress({idx, e.prefix});
      break;
    case K::kRoute: {
      nl::Route route = e.route;
      // A route recorded without an interface name is deleted as stored.
      if (!e.ifname.empty()) {
        route.ifindex = IndexOf(e.ifname);
        if (!route.ifindex) break;  // gone with its interface
      }
      r = nl::DeleteRoute(route);
      break;
    }
    // nullopt restores the backup without comparing against any written text.
    case K::kDnsFile: r = RestoreDnsFile(e.path, e.existed, e.content, std::nullopt); break;
    case K::kResolvedLink:
      if (uint32_t idx = IndexOf(e.ifname)) r = RevertResolvedLink(idx);
      break;
  }
  // A not-found error means the change is already gone, so it is not logged.
  if (!r && !nl::IsNotFound(r.error())) base::log::Printf("Warning: unable to undo a journalled change: %v", r.error());
}

}  // namespace hoststate
