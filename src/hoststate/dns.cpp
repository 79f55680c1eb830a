/*
 * Points the tunnel's DNS at its servers, and undoes that again, in one of two ways: per-link
 * settings sent over the system bus to systemd-resolved, or a rewritten resolv.conf.
 * DnsConfigurator::Set picks the mode on its first call and keeps it until Clear. Each Set
 * re-applies the whole accumulated state of servers, domains and default route. Before the first
 * change in either mode it records a journal entry, so Journal::Replay can undo a crashed process
 * with the same RestoreDnsFile and RevertResolvedLink that Clear uses. Clear strikes that entry
 * off only when its undo succeeded.
 */
#include "hoststate/dns.h"

#include <systemd/sd-bus.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace hoststate {
namespace {

// When set to a non-empty value, this variable names the file and also forces file mode in Set.
constexpr char kResolvConfEnv[] = "BRENVO_RESOLV_CONF";
constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";

// Flushes queued outgoing messages before closing and dropping the connection.
struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MsgDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Msg = std::unique_ptr<sd_bus_message, MsgDeleter>;

// Prefers the D-Bus error the peer replied with (its message, else its name). Otherwise it renders
// the negative errno-style return code, hence -rc.
base::Error BusError(std::string_view what, int rc, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e)) return base::Errorf("systemd-resolved %s: %s", what, e->message ? e->message : e->name);
  return base::Errorf("systemd-resolved %s: %s", what, platform::ErrnoText(-rc));
}

// Opens a fresh connection for each call; the returned Bus flushes and closes it when it goes out
// of scope.
base::Result<Bus> OpenBus() {
  sd_bus* b = nullptr;
  int rc = sd_bus_open_system(&b);
  if (rc < 0) return BusError("connect to the system bus", rc, nullptr);
  return Bus(b);
}

// Whether systemd-resolved owns its bus name now.
bool ResolvedRunning() {
  // Any failure to reach the bus counts as not running, which sends Set to file mode.
  auto bus = OpenBus();
  if (!bus) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", &err, &reply, "s", kResolve);
  int has = 0;
  // When the call failed, reply is still null and has stays 0, so the result is false; unref
  // accepts a null message.
  if (rc >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return rc >= 0 && has;
}

// Calls a resolve1 manager method whose message `fill` completes after the method name.
template <class F>
base::Result<void> CallResolved(const char* method, F fill) {
  // The message is built on the same connection that sends it, and Msg releases it on every return
  // path.
  auto bus = OpenBus();
  if (!bus) return bus.error();
  sd_bus_message* raw = nullptr;
  int rc = sd_bus_message_new_method_call(bus->get(), &raw, kResolve, kResolvePath, kResolveManager, method);
  if (rc < 0) return BusError(method, rc, nullptr);
  Msg m(raw);
  // fill returns an sd-bus style code; a negative one stops before anything is sent.
  rc = fill(m.get());
  if (rc < 0) return BusError(method, rc, nullptr);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // A timeout of 0 selects the library's default. Only success matters, so no reply is kept.
  rc = sd_bus_call(bus->get(), m.get(), 0, &err, nullptr);
  base::Result<void> out = rc < 0 ? base::Result<void>(BusError(method, rc, &err)) : base::Ok();
  sd_bus_error_free(&err);
  return out;
}

// The real file behind `path` (resolv.conf is often a symlink); `path` itself when it is missing.
std::string RealPath(const std::string& path) {
  // realpath writes at most PATH_MAX bytes into buf. On any failure, such as a missing target, the
  // unresolved path is returned.
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

std::string ResolvConfPath() {
  return platform::EnvValueOr(kResolvConfEnv, "/etc/resolv.conf");
}

base::Result<void> RestoreDnsFile(const std::string& path, bool existed, const std::string& previous,
                                  const std::optional<std::string>& ours) {
  // With ours given, a read failure or any difference means the file is no longer ours. Success is
  // still returned, so Clear strikes its journal entry off.
  if (ours) {
    auto now = platform::ReadFile(path);
    if (!now || *now != *ours) {
      base::log::Printf("Warning: %s was rewritten while the tunnel was up; leaving it as it is", path);
      return base::Ok();
    }
  }
  // A file that did not exist before is removed, and finding it already gone counts as success.
  if (!existed) {
    auto err = platform::RemoveFile(path);
    if (err && !platform::IsNotExist(err)) return err;
    return base::Ok();
  }
  // The previous bytes are written back with mode 0644, whatever mode the file had.
  if (auto err = platform::WriteFileAtomic(path, previous, 0644)) return err;
  return base::Ok();
}

base::Result<void> RevertResolvedLink(uint32_t ifindex) {
  // The resolve1 methods take a signed 32-bit index ("i"), hence the narrowing to int.
  return CallResolved("RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", static_cast<int>(ifindex)); });
}

std::string ResolvConfText(const std::vector<base::IpAddr>& servers, const std::vector<std::string>& search,
                           const std::string& previous) {
  std::string out = "# Written by the Brenvo tunnel; the previous file returns when the tunnel stops.\n";
  for (const auto& s : servers) out += "nameserver " + s.String() + "\n";
  if (!search.empty()) {
    out += "search";
    for (const auto& d : search) out += " " + d;
    out += "\n";
  }
  size_t pos = 0;
  while (pos < previous.size()) {
    size_t end = previous.find('\n', pos);
    if (end == std::string::npos) end = previous.size();
    std::string_view line = base::TrimSpace(std::string_view(previous).substr(pos, end - pos));
    if (line.starts_with("options")) out += std::string(line) + "\n";
    pos = end + 1;
  }
  return out;
}

DnsConfigurator::DnsConfigurator(Journal* journal, uint32_t ifindex, std::string ifname)
    : journal_(journal), ifindex_(ifindex), ifname_(std::move(ifname)) {}

DnsConfigurator::~DnsConfigurator() { Clear(); }

base::Result<void> DnsConfigurator::Set(int family, const std::vector<base::IpAddr>& servers,
                                        const std::vector<std::string>& search, bool default_route) {
  (family == AF_INET ? servers4_ : servers6_) = servers;
  search_ = search;
  // default_route only accumulates: once any call passed true, it stays true until Clear.
  default_route_ = default_route_ || default_route;
  // The mode is chosen once per Set-to-Clear cycle, so later calls never switch between resolved
  // and the file midway.
  if (mode_ == Mode::kNone) {
    bool forced_file = !platform::EnvValueOr(kResolvConfEnv, "").empty();
    mode_ = !forced_file && ResolvedRunning() ? Mode::kResolved : Mode::kFile;
  }
  return mode_ == Mode::kResolved ? ApplyResolved() : ApplyFile();
}

base::Result<void> DnsConfigurator::ApplyResolved() {
  // Records the entry once, before the first bus call, so any change made afterwards can be
  // replayed. A journal failure returns before anything is changed. The entry stores the name
  // because replay looks the index up again.
  if (!journal_id_ && journal_) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::kResolvedLink;
    e.ifname = ifname_;
    auto id = journal_->Record({e});
    if (!id) return id.error();
    journal_id_ = *id;
  }
  // Sends the link index and an array of (family, address bytes) structs, IPv4 servers first. rc
  // is threaded through, so the first failure skips every later append and is returned.
  auto r = CallResolved("SetLinkDNS", [&](sd_bus_message* m) {
    int rc = sd_bus_message_append(m, "i", static_cast<int>(ifindex_));
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto* list : {&servers4_, &servers6_}) {
      for (const auto& a : *list) {
        if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "iay");
        if (rc >= 0) rc = sd_bus_message_append(m, "i", a.Is4() ? AF_INET : AF_INET6);
        if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', a.bytes.data(), a.Size());
        if (rc >= 0) rc = sd_bus_message_close_container(m);
      }
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    return rc;
  });
  if (!r) return r;
  // Search domains go with routing-only flag 0. With default_route_ set, "." is added with flag 1,
  // so the link also gets names matching no other domain.
  r = CallResolved("SetLinkDomains", [&](sd_bus_message* m) {
    int rc = sd_bus_message_append(m, "i", static_cast<int>(ifindex_));
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const auto& d : search_)
      if (rc >= 0) rc = sd_bus_message_append(m, "(sb)", d.c_str(), 0);
    if (rc >= 0 && default_route_) rc = sd_bus_message_append(m, "(sb)", ".", 1);
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    return rc;
  });
  if (!r) return r;
  // The last of the three calls; an earlier failure returns before it, leaving the earlier
  // settings applied.
  return CallResolved("SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", static_cast<int>(ifindex_), default_route_ ? 1 : 0);
  });
}

base::Result<void> DnsConfigurator::ApplyFile() {
  // The backup is taken only on the first write. Later Sets rewrite from the same previous_, so
  // options come from the original file, not from the tunnel's own text.
  if (path_.empty()) {
    // Works on the symlink's target, so the journal, the write and the restore all name the real
    // file.
    std::string path = RealPath(ResolvConfPath());
    auto prev = platform::ReadFile(path);
    // A missing file is allowed (existed_ false, empty previous_). Any other read error stops
    // before anything is changed.
    if (!prev && !platform::IsNotExist(prev.error())) return prev.error();
    existed_ = prev.ok();
    previous_ = prev.value_or("");
    // path_ is set only after the journal entry succeeded, so after a failure the next Set takes
    // the backup again.
    if (journal_) {
      JournalEntry e;
      e.kind = JournalEntry::Kind::kDnsFile;
      e.path = path;
      e.existed = existed_;
      e.content = previous_;
      auto id = journal_->Record({e});
      if (!id) return id.error();
      journal_id_ = *id;
    }
    path_ = path;
  }
  std::vector<base::IpAddr> all = servers4_;
  all.insert(all.end(), servers6_.begin(), servers6_.end());
  std::string text = ResolvConfText(all, search_, previous_);
  if (auto err = platform::WriteFileAtomic(path_, text, 0644)) return err;
  // Lets Clear tell whether the file still holds this exact text.
  written_ = text;
  return base::Ok();
}

void DnsConfigurator::Clear() {
  // Nothing to undo leaves r as success, so the journal entry is struck off and the fields are
  // reset.
  base::Result<void> r;
  if (mode_ == Mode::kResolved) {
    r = RevertResolvedLink(ifindex_);
  } else if (mode_ == Mode::kFile && !path_.empty()) {
    // An empty written_ means no write succeeded, so nullopt restores the file without comparing.
    r = RestoreDnsFile(path_, existed_, previous_, written_.empty() ? std::nullopt : std::optional<std::string>(written_));
  }
  if (!r) base::log::Printf("Warning: unable to restore DNS settings: %v", r.error());
  // The entry is struck off only after a successful undo; after a failure it stays for Replay at
  // the next start.
  if (journal_id_ && journal_ && r) (void)journal_->Done({*journal_id_});
  // Resetting every field makes a later Clear, for example from the destructor, do nothing.
  mode_ = Mode::kNone;
  path_.clear();
  written_.clear();
  journal_id_.reset();
  servers4_.clear();
  servers6_.clear();
  search_.clear();
  default_route_ = false;
}

}  // namespace hoststate
