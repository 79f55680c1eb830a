/*
 * Runs one tunnel from configuration text to teardown. Execute walks a fixed start-up sequence
 * inside a lambda: parse the configuration, start the interface watcher, convert the configuration
 * to device settings, record and create the TUN interface, run PreUp, create the device and its
 * UAPI listener, apply settings, bring peers up, hand the interface to the watcher, run PostUp,
 * then wait. The first failing step stores its service error code and cause and leaves the lambda.
 * The shutdown after it always runs, undoing only what exists, under a watchdog. States go out on
 * the status queue and control requests come in on the request queue.
 */
#include "tunnelservice/service.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "conf/parser.h"
#include "conf/resolve.h"
#include "conf/uapi.h"
#include "device/device.h"
#include "device/linux_bind.h"
#include "device/linux_tun.h"
#include "device/uapi_listener.h"
#include "platform/environment.h"
#include "tundev/tundev.h"
#include "tunnelservice/interface_watcher.h"
#include "hoststate/journal.h"
#include "tunnelservice/ringlog.h"
#include "tunnelservice/scripts.h"
#include "tunnelservice/watchdog.h"

namespace tunnelservice {

namespace {

constexpr char kVersion[] = "0.3.15";
constexpr char kDefaultUapiDir[] = "/var/run/amneziawg";
constexpr char kUapiDirEnv[] = "BRENVO_UAPI_DIR";
// Upper bound on TUN creation attempts; attempts after the first happen only while the system
// still counts as just booted.
constexpr int kCreateAttempts = 5;
// How often the wait loop looks at the watcher's error queue and the device while no request comes.
constexpr std::chrono::milliseconds kWaitTick{50};

// Maps a uname machine name to the Go architecture spelling used in the user agent: "x86_64" gives
// "amd64", "armv7l" gives "arm" by its "armv" prefix, and an unlisted name such as "riscv64"
// passes through unchanged.
std::string GoArch(const std::string& machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  if (machine == "i386" || machine == "i686") return "386";
  if (machine.rfind("armv", 0) == 0) return "arm";
  return machine;
}

// The service error that ends the body, with its cause.
struct Failure {
  uint32_t code = kErrorSuccess;
  base::Error cause;
  // True when either a code or a cause is set, so a cause with code 0 still counts as a failure.
  explicit operator bool() const { return code != kErrorSuccess || cause; }
};

}  // namespace

// Built on first call and never deleted, so every caller in the process gets the same journal.
hoststate::Journal& ProcessJournal() {
  static hoststate::Journal* journal = new hoststate::Journal();
  return *journal;
}

// Any code without a case, including numbers outside the constants, gets the default text.
std::string_view ServiceErrorText(uint32_t code) {
  switch (code) {
    case kErrorSuccess: return "No error";
    case kErrorRingloggerOpen: return "Unable to open log file";
    case kErrorLoadConfiguration: return "Unable to load configuration from path";
    case kErrorCreateWintun: return "Unable to create Wintun interface";
    case kErrorUAPIListen: return "Unable to listen on named pipe";
    case kErrorDNSLookup: return "Unable to resolve one or more DNS hostname endpoints";
    case kErrorFirewall: return "Unable to enable firewall rules";
    case kErrorDeviceSetConfig: return "Unable to set device configuration";
    case kErrorBindSocketsToDefaultRoutes: return "Unable to bind sockets to default route";
    case kErrorSetNetConfig: return "Unable to set interface addresses, routes, dns, and/or interface settings";
    case kErrorDetermineExecutablePath: return "Unable to determine path of running executable";
    case kErrorTrackTunnels: return "Unable to track existing tunnels";
    case kErrorEnumerateSessions: return "Unable to enumerate current sessions";
    case kErrorDropPrivileges: return "Unable to drop privileges";
    case kErrorRunScript: return "An error occurred while running a configuration script command";
    case kErrorWin32: return "An internal Windows error has occurred";
    default: return "An unknown error has occurred";
  }
}

std::string UserAgent() {
  utsname u{};
  std::string release = "unknown", machine = "unknown";
  // When uname fails both fields stay "unknown", which GoArch passes through unchanged.
  if (::uname(&u) == 0) {
    release = u.release;
    machine = u.machine;
  }
  return base::Format("WireGuard/%s (Linux %s; %s)", kVersion, release, GoArch(machine));
}

std::string UapiDirectory() {
  return platform::EnvValueOr(kUapiDirEnv, kDefaultUapiDir);
}

std::pair<bool, uint32_t> tunnelServiceImpl::Execute(const std::vector<std::string>&, RequestQueue& r, StatusQueue& changes) {
  // Reported before any work, with no controls accepted yet.
  changes.TrySend(Status{State::kStartPending, 0});

  Failure failure;
  std::optional<conf::Config> config;
  hoststate::Journal& journal = ProcessJournal();
  std::unique_ptr<InterfaceWatcher> watcher;
  std::unique_ptr<device::Device> dev;
  std::unique_ptr<device::UapiListener> uapi;
  // Every start-up step ends with "return fail(...)", which records the failure and leaves the
  // lambda at once; later steps are skipped but the shutdown below still runs.
  auto fail = [&](uint32_t code, base::Error cause) { failure = Failure{code, std::move(cause)}; };

  // Runs until the first failure or the end of the wait; the shutdown sequence follows it.
  [&] {
    // A ring log failure is only warned about; the tunnel starts without it.
    if (auto err = InitRingLog("TUN")) base::log::Printf("Warning: unable to initialize ringlogger: %v", err);

    auto parsed = conf::FromWgQuickWithUnknownEncoding(confString, tunnelName);
    // A parse failure leaves config empty, which later keeps the down scripts from running.
    if (!parsed) return fail(kErrorLoadConfiguration, parsed.error());
    config = std::move(*parsed);
    conf::DeduplicateNetworkEntries(*config);

    base::log::SetPrefix(base::Format("[%s] ", tunnelName));
    base::log::Printf("Starting %s", UserAgent());

    base::log::Printf("Watching network interfaces");
    auto w = WatchInterface(&journal);
    // A watcher start-up failure is reported with the network configuration code.
    if (!w) return fail(kErrorSetNetConfig, w.error());
    watcher = std::move(*w);

    base::log::Printf("Resolving DNS names");
    // Hostname endpoints are resolved here, so a lookup failure ends the run before any interface
    // exists.
    auto uapi_conf = conf::ToUapi(*config);
    if (!uapi_conf) return fail(kErrorDNSLookup, uapi_conf.error());

    base::log::Printf("Creating Wintun interface");
    std::string kernel_name = tundev::KernelName(tunnelName);
    // The link is journaled before it is created, so an interface left behind by a crash can be
    // found when the journal is replayed; the journal is cleared only at the end of shutdown.
    if (auto rec = journal.Record({hoststate::JournalEntry{.kind = hoststate::JournalEntry::Kind::kLink, .ifname = kernel_name}}); !rec)
      return fail(kErrorCreateWintun, rec.error());
    std::unique_ptr<device::LinuxTun> tun;
    base::Error create_err;
    // Up to kCreateAttempts tries, one second apart, but any failure once uptime exceeds
    // conf::kJustBootedUptime ends the loop: on a machine up for hours one failure stops it, and
    // create_err holds that attempt's error.
    for (int i = 0; i < kCreateAttempts; ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        base::log::Printf("Retrying Wintun creation after failure because system just booted (T+%v): %v", conf::SystemUptime(),
                          create_err);
      }
      auto t = device::LinuxTun::Create(kernel_name, 0);
      if (t) {
        tun = std::move(*t);
        break;
      }
      create_err = base::Errorf("create tun %s: %w", kernel_name, t.error());
      if (conf::SystemUptime() > conf::kJustBootedUptime) break;
    }
    if (!tun) return fail(kErrorCreateWintun, create_err);
    // The alias carries the full tunnel name, since the kernel name may differ; failing to set it
    // only warns.
    if (auto err = tundev::SetAlias(static_cast<uint32_t>(tun->ifindex()), tunnelName))
      base::log::Printf("Warning: unable to set interface alias: %v", err);
    Adapter adapter{static_cast<uint32_t>(tun->ifindex()), tun->Name()};
    // Runs after the alias is set, as the constructor promises.
    if (onAdapter) onAdapter();
    utsname u{};
    base::log::Printf("Using kernel TUN %s", ::uname(&u) == 0 ? u.release : "unknown");

    // An empty PreUp does nothing and a disallowed one succeeds, so only a failing command stops
    // start-up here.
    if (auto err = runScriptCommand(config->Interface.PreUp, tunnelName)) return fail(kErrorRunScript, err);

    base::log::Printf("WARNING: WFP firewall disabled");
    base::log::Printf("Keeping privileges (in-process tunnel)");

    base::log::Printf("Creating interface instance");
    device::Options opts;
    opts.logger.verbose = [](const std::string& l) { base::log::Output(l); };
    opts.logger.error = [](const std::string& l) { base::log::Output(l); };
    // The device takes ownership of the TUN interface; tun is empty after this move.
    dev = device::Device::Create(std::move(tun), std::make_unique<device::LinuxBind>(), opts);

    base::log::Printf("Setting interface configuration");
    // A listen failure only warns and leaves uapi empty, which the checks below and in shutdown
    // rely on.
    auto listener = device::UapiListener::Listen(UapiDirectory() + "/" + tunnelName + ".sock", *dev);
    if (listener) {
      uapi = std::move(*listener);
    } else {
      base::log::Printf("Warning: unable to listen on UAPI pipe, continuing without UAPI: %v", listener.error());
    }
    if (auto set = dev->UapiSet(*uapi_conf); !set.ok()) return fail(kErrorDeviceSetConfig, set.error());

    base::log::Printf("Bringing peers up");
    if (auto up = dev->Up(); !up.ok()) return fail(kErrorDeviceSetConfig, up.error());

    // Configured after the peers are up, with the device's binder and the adapter's index and
    // name.
    watcher->Configure(&dev->Binder(), *config, adapter);

    if (uapi) base::log::Printf("Listening for UAPI requests");

    if (auto err = runScriptCommand(config->Interface.PostUp, tunnelName)) return fail(kErrorRunScript, err);

    // Stop and shutdown become acceptable only now, after PostUp succeeded.
    changes.TrySend(Status{State::kRunning, kAcceptStop | kAcceptShutdown});
    base::log::Printf("Startup complete");

    // Each pass checks the watcher's error queue, then the device, then waits up to kWaitTick for
    // a request; with none it loops unless the request queue is closed. A device that closes on
    // its own ends the run without an error code.
    for (;;) {
      // A watcher error carries its own service code and ends the run with it.
      if (auto werr = watcher->PollError()) return fail(werr->code, werr->cause);
      if (dev->IsClosed()) return;
      auto req = r.RecvFor(kWaitTick);
      if (!req) {
        if (r.Closed()) return;
        continue;
      }
      switch (static_cast<Cmd>(req->cmd)) {
        case Cmd::kStop:
        case Cmd::kShutdown:
          return;
        case Cmd::kInterrogate:
          // Answers an interrogation by echoing the status carried in the request.
          changes.TrySend(req->current_status);
          break;
        default:
          base::log::Printf("Unexpected service control request #%d\n", req->cmd);
      }
    }
  }();

  // Shutdown, in this order whatever step ended the body.
  base::Error logged;
  // Joins the code's text and the cause: kErrorDNSLookup with a cause gives "Unable to resolve one
  // or more DNS hostname endpoints: CAUSE"; a code alone gives its text; a cause alone is logged
  // as it is.
  if (failure.code != kErrorSuccess && failure.cause) {
    logged = base::Errorf("%v: %w", ServiceErrorText(failure.code), failure.cause);
  } else if (failure.code != kErrorSuccess) {
    logged = base::errors::New(std::string(ServiceErrorText(failure.code)));
  } else if (failure.cause) {
    logged = failure.cause;
  }
  if (logged) base::log::Printf("%v", logged);
  // Sent however the body ended, including when nothing started.
  changes.TrySend(Status{State::kStopPending, 0});

  // Runs from here until Stop below; if the teardown takes longer than its limit, every stack is
  // logged and the process exits.
  Watchdog watchdog;
  // PreDown runs only after a clean run with a device and a configuration, while watcher and
  // device are still up; its failure becomes the logged error and skips PostDown.
  if (!logged && dev && config) {
    if (auto err = runScriptCommand(config->Interface.PreDown, tunnelName)) logged = err;
  }
  // The watcher first undoes its interface changes, then the UAPI socket closes so no request
  // reaches a closing device, then the device closes and is waited for.
  if (watcher) watcher->Destroy();
  if (uapi) uapi->Close();
  if (dev) {
    dev->Close();
    dev->Wait();
  }
  // PostDown runs after the device has ended; its failure is ignored.
  if (!logged && dev && config) (void)runScriptCommand(config->Interface.PostDown, tunnelName);
  watcher.reset();
  dev.reset();
  // Everything recorded has been undone: the watcher removed its changes, closing the device
  // removed the interface.
  (void)journal.Clear();
  watchdog.Stop();
  base::log::Printf("Shutting down");
  // The first value is always false; the second is the stored code, 0 when no step stored one.
  return {false, failure.code};
}

}  // namespace tunnelservice
