// The tunnel's DNS: resolv.conf rewritten and restored byte for byte, and the systemd-resolved calls
// against a stand-in on a private bus.
#include "hoststate/dns.h"

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "platform/files.h"

namespace hoststate {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to parse.
base::IpAddr A(const char* s) { return *base::IpAddr::Parse(s); }

class ResolvConf : public ::testing::Test {
 protected:
  // Each test gets its own folder named by the process id, and BRENVO_RESOLV_CONF names the
  // resolv.conf inside it.
  void SetUp() override {
    dir_ = "/tmp/brenvo-dns-test-" + std::to_string(getpid());
    ASSERT_FALSE(platform::MakeDirs(dir_, 0700));
    path_ = dir_ + "/resolv.conf";
    setenv("BRENVO_RESOLV_CONF", path_.c_str(), 1);
  }
  // Unsets the variable so later tests in the process do not inherit it, then removes the folder
  // with everything written in it.
  void TearDown() override {
    unsetenv("BRENVO_RESOLV_CONF");
    (void)!system(("rm -rf " + dir_).c_str());
  }
  std::string dir_, path_;
};

// Previous content with a CRLF line, an options line and a trailing blank line, so a restore that
// is not exact byte for byte shows up.
constexpr const char* kPrevious = "# from DHCP\r\nnameserver 192.0.2.53\nsearch lan\noptions edns0 trust-ad\n\n";

TEST_F(ResolvConf, BothFamiliesAreWrittenAndThePreviousBytesComeBack) {
  ASSERT_FALSE(platform::WriteFileAtomic(path_, kPrevious));
  {
    // No journal is given; interface index 7 and name tun7.
    DnsConfigurator dns(nullptr, 7, "tun7");
    ASSERT_TRUE(dns.Set(AF_INET, {A("10.9.0.1")}, {"corp.test"}, true).ok());
    ASSERT_TRUE(dns.Set(AF_INET6, {A("fd09::1")}, {"corp.test"}, true).ok());
    auto now = platform::ReadFile(path_);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(*now, ResolvConfText({A("10.9.0.1"), A("fd09::1")}, {"corp.test"}, kPrevious));
    // The previous file's options line follows the tunnel's servers and search domain, while its
    // nameserver is dropped (next check).
    EXPECT_NE(now->find("nameserver 10.9.0.1\nnameserver fd09::1\nsearch corp.test\noptions edns0 trust-ad\n"),
              std::string::npos)
        << *now;
    EXPECT_EQ(now->find("192.0.2.53"), std::string::npos);
  }  // Clear at destruction
  // After destruction the file holds the previous bytes exactly, including the CRLF and the
  // trailing blank line.
  EXPECT_EQ(platform::ReadFile(path_).value_or(""), kPrevious);
}

TEST_F(ResolvConf, ASymlinkedFileIsWrittenThroughAndAMissingOneRemovedAgain) {
  std::string target = dir_ + "/stub-resolv.conf";
  ASSERT_FALSE(platform::WriteFileAtomic(target, kPrevious));
  // The configured path is a symlink to target.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  {
    DnsConfigurator dns(nullptr, 7, "tun7");
    ASSERT_TRUE(dns.Set(AF_INET, {A("10.9.0.1")}, {}, false).ok());
    // The link itself must survive: the new text goes into target instead of a regular file
    // replacing the link.
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(platform::ReadFile(target).value_or("").find("nameserver 10.9.0.1"), std::string::npos);
  }
  EXPECT_EQ(platform::ReadFile(target).value_or(""), kPrevious);

  // Second case, with no file at the path at all: the configurator creates one and removes it
  // again on destruction.
  unlink(path_.c_str());
  {
    DnsConfigurator dns(nullptr, 7, "tun7");
    ASSERT_TRUE(dns.Set(AF_INET, {A("10.9.0.1")}, {}, false).ok());
    EXPECT_TRUE(platform::ReadFile(path_).ok());
  }
  EXPECT_FALSE(platform::ReadFile(path_).ok());
}

TEST_F(ResolvConf, AFileRewrittenByAnotherProgramMeanwhileIsLeftAlone) {
  ASSERT_FALSE(platform::WriteFileAtomic(path_, kPrevious));
  DnsConfigurator dns(nullptr, 7, "tun7");
  ASSERT_TRUE(dns.Set(AF_INET, {A("10.9.0.1")}, {}, false).ok());
  ASSERT_FALSE(platform::WriteFileAtomic(path_, "nameserver 192.0.2.99\n"));  // a new DHCP lease
  // Clear finds bytes other than the ones it wrote and keeps the other program's version.
  dns.Clear();
  EXPECT_EQ(platform::ReadFile(path_).value_or(""), "nameserver 192.0.2.99\n");
}

// Stands in for systemd-resolved (not running on this machine): owns its bus name on a private
// bus given as the system bus, and records the calls of its manager object.
class ResolvedTestDouble {
 public:
  // Starts a private dbus-daemon and reads its address and pid from the first two output lines. It
  // publishes the address as DBUS_SYSTEM_BUS_ADDRESS, connects as a bus client, exports the
  // Manager methods and takes the resolve1 name. Any failing step returns early with ready_ false.
  ResolvedTestDouble() {
    FILE* f = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!f) return;
    char line[512];
    if (fgets(line, sizeof line, f)) address_ = std::string(base::TrimSpace(line));
    // A missing second line leaves the pid at -1, so the destructor kills nothing.
    if (fgets(line, sizeof line, f)) daemon_pid_ = std::atoi(line);
    pclose(f);
    if (address_.empty()) return;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0) return;
    bus_ = b;
    sd_bus_set_address(bus_, address_.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", kVtable,
                                 this) < 0)
      return;
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    // The bus runs on its own thread: sd_bus_process dispatches handlers, and when it reports
    // nothing done the thread waits up to 50 ms (50000 µs). The thread therefore sees stop_ within
    // about that time.
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  // The thread is joined before the bus it uses is closed, and the daemon is stopped after the
  // connection is gone.
  ~ResolvedTestDouble() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (daemon_pid_ > 0) kill(daemon_pid_, SIGTERM);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  bool ready() const { return ready_; }
  // Returns a copy under the lock, because the bus thread appends to calls_ while the test reads
  // it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Records the call as the ifindex followed by family:address pairs; for example, index 42 with
  // one IPv4 server gives SetLinkDNS 42 2:10.9.0.1.
  static int SetLinkDns(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = base::Format("SetLinkDNS %d", ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    // Each array element is a struct of family and address bytes; entering the next struct returns
    // 0 at the array's end, which ends the loop.
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* p = nullptr;
      size_t n = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &p, &n);
      sd_bus_message_exit_container(m);
      call += base::Format(" %d:%s", family, base::IpAddr::FromBytes(static_cast<const uint8_t*>(p), n).String());
    }
    sd_bus_message_exit_container(m);
    static_cast<ResolvedTestDouble*>(self)->Add(call);
    return sd_bus_reply_method_return(m, "");
  }
  // Records each domain with its routing flag; for example, SetLinkDomains 42 corp.test:0 .:1.
  static int SetLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = base::Format("SetLinkDomains %d", ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) call += base::Format(" %s:%d", name, routing);
    sd_bus_message_exit_container(m);
    static_cast<ResolvedTestDouble*>(self)->Add(call);
    return sd_bus_reply_method_return(m, "");
  }
  static int SetLinkDefaultRoute(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0, on = 0;
    sd_bus_message_read(m, "ib", &ifindex, &on);
    static_cast<ResolvedTestDouble*>(self)->Add(base::Format("SetLinkDefaultRoute %d %d", ifindex, on));
    return sd_bus_reply_method_return(m, "");
  }
  static int RevertLink(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    static_cast<ResolvedTestDouble*>(self)->Add(base::Format("RevertLink %d", ifindex));
    return sd_bus_reply_method_return(m, "");
  }
  // Method table for the Manager interface: the four link methods with their D-Bus signatures.
  // They are marked unprivileged so a peer on the private bus can call them.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDns, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", RevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  std::string address_;
  int daemon_pid_ = -1;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(ResolvedLinkDns, ServersDomainsAndDefaultRouteGoToTheLinkAndAreRevertedAfter) {
  // Unset so no resolv.conf override left by the other tests stays in place.
  unsetenv("BRENVO_RESOLV_CONF");
  ResolvedTestDouble resolved;
  // Skips instead of failing where dbus-daemon is missing or the double could not claim its name.
  if (!resolved.ready()) GTEST_SKIP() << "needs dbus-daemon for a private bus";
  Journal journal("/tmp/brenvo-dns-test-" + std::to_string(getpid()) + "-journal/tunnel.journal");
  {
    DnsConfigurator dns(&journal, 42, "tun42");
    ASSERT_TRUE(dns.Set(AF_INET, {A("10.9.0.1")}, {"corp.test"}, true).ok());
    ASSERT_TRUE(dns.Set(AF_INET6, {A("fd09::1")}, {"corp.test"}, true).ok());
  }
  // The second SetLinkDNS carries both servers, IPv4 as family 2 and IPv6 as family 10, so the
  // IPv6 Set resends the link's full list.
  std::vector<std::string> want = {
      "SetLinkDNS 42 2:10.9.0.1",
      "SetLinkDomains 42 corp.test:0 .:1",
      "SetLinkDefaultRoute 42 1",
      "SetLinkDNS 42 2:10.9.0.1 10:fd09::1",
      "SetLinkDomains 42 corp.test:0 .:1",
      "SetLinkDefaultRoute 42 1",
      "RevertLink 42",
  };
  EXPECT_EQ(resolved.Calls(), want);
  // No journal file remains once the link is reverted.
  EXPECT_FALSE(platform::ReadFile(journal.path()).ok()) << "the journal entry was not struck off";
  (void)!system(("rm -rf /tmp/brenvo-dns-test-" + std::to_string(getpid()) + "-journal").c_str());
}

}  // namespace
}  // namespace hoststate
