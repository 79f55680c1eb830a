/*
 * Helpers for GUI tests that run programs in throwaway folder trees, read the tab-separated report
 * files those programs append to, drive a browser through WebKitWebDriver, and stand in for a tray
 * host on the session bus. Child starts a process in its own process group with an environment
 * built from the current one plus Dirs::Env(), and kills the whole group when destroyed.
 * SniWatcher runs its own GLib main loop on a thread and records the items that register with it.
 * TrayItem then queries one of those items and its menu with blocking bus calls from the test
 * thread.
 */
#include "gui_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The POSIX process environment, copied by Child before the overrides are applied.
extern char** environ;

namespace guitest {

// BRENVO_NO_XVFB is checked only for presence, so any value counts, and it is checked before
// DISPLAY. An empty answer means the tests can run.
std::string SkipReason() {
  if (std::getenv("BRENVO_NO_XVFB")) return "xvfb-run or dbus-run-session is not installed";
  if (!std::getenv("DISPLAY")) return "no X display: run under tests/shell/under-xvfb.sh (ctest does)";
  return "";
}

Dirs::Dirs() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; root takes a
  // copy of the resulting path.
  char tmpl[] = "/tmp/brenvo-shell-XXXXXX";
  root = mkdtemp(tmpl);
  data = root + "/data";
  run = root + "/run";
  home = root + "/home";
  // report and log are only paths: the programs create the report, and Child opens the log with
  // O_CREAT.
  report = root + "/report";
  log = root + "/log";
  // data and home are created with parent folders; run is created on its own so that it gets mode
  // 0700.
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(home);
  ::mkdir(run.c_str(), 0700);
}

// Gives up after 10 tries 100 ms apart, about one second, and leaves the tree in place if it still
// exists.
Dirs::~Dirs() {
  // A program's helper processes may still be writing as they end: try again.
  for (int i = 0; i < 10; ++i) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ec);
    if (!std::filesystem::exists(root)) return;
    std::this_thread::sleep_for(100ms);
  }
}

// Points HOME and every XDG base directory into home and the Windows-style data variables into
// data. These pairs are meant as Child's env overrides, where they replace inherited values.
std::vector<std::pair<std::string, std::string>> Dirs::Env() const {
  return {
      {"XDG_RUNTIME_DIR", run},
      {"HOME", home},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"APPDATA", data},
      {"LOCALAPPDATA", data + "/local"},
      {"NO_AT_BRIDGE", "1"},
  };
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const std::string& log) {
  // A map, so each name appears once, an override replaces an inherited value, and the final
  // environment comes out sorted by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // For example, {"DISPLAY", ""} removes an inherited DISPLAY instead of setting it empty.
    if (v.empty()) vars.erase(k);
    else vars[k] = v;
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // posix_spawn takes char* const arrays. The pointers borrow from argv and envs, which live until
  // the call returns.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads from /dev/null, so the child never waits for the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets several children share one log without overwriting each other's output.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 runs after fd 1 is opened, so standard error shares the log's open file description.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A process group of its own, so that ending the program also ends its helper processes.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the new group's id equal to the child's pid, which is why -pid_ addresses the
  // whole group elsewhere.
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn does not search PATH, so argv[0] must be a path. On failure pid_ stays -1, and
  // every other method treats the child as absent.
  if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

// Kills the whole group in both cases. It reaps the leader only if Wait has not already done so,
// blocking after SIGKILL so no zombie is left.
Child::~Child() {
  if (pid_ <= 0) return;
  if (status_) {
    // The program ended by itself: its helpers finish their work (the page's storage) and end.
    Eventually([&] { return ::kill(-pid_, 0) != 0; }, 3s);
  }
  ::kill(-pid_, SIGKILL);  // whatever of its group is left
  // When status_ is set the leader was already reaped, and waitpid could not report it twice.
  if (!status_) {
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// Wait(0ms) makes one non-blocking check, reaping and caching the status if the child has ended.
bool Child::Alive() { return pid_ > 0 && !Wait(0ms); }

// Polls every 10 ms. A normal exit gives the exit code, for example exit(3) gives 3, and death by
// signal gives the negated signal number, for example SIGKILL gives -9.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  // Cached after the first reap, because waitpid reports a child only once.
  if (status_) return status_;
  // A child that never started reports -1.
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    // With a zero limit this returns after exactly one check.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::Signal(int sig) {
  // Signals only the leader, not its group. Nothing is sent once the leader is reaped, because its
  // pid may then belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::multimap<std::string, std::string> ReadReport(const std::string& path) {
  std::multimap<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // Splits at the first tab only, so the value keeps any later tabs. Lines without a tab are
    // skipped, and a missing file gives an empty map.
    if (tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Re-reads the whole file every 20 ms. The do-while reads at least once, even with a zero limit.
std::optional<std::string> WaitReport(const std::string& path, const std::string& key, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    auto r = ReadReport(path);
    auto it = r.find(key);
    if (it != r.end()) return it->second;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

std::vector<std::string> ReportValues(const std::string& path, const std::string& key) {
  std::vector<std::string> out;
  auto r = ReadReport(path);
  // equal_range on a multimap yields equal keys in insertion order, which here is their order in
  // the file.
  for (auto [it, end] = r.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

std::string ReadFile(const std::string& path) {
  // Binary mode, so the bytes come back unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  // directory_iterator order is unspecified, so the order of the returned pids is too.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only all-digit entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    std::string stat = ReadFile(entry.path() / "stat");
    // The last ')' ends comm: for "7 (a) b) S 42 …" the rest is " S 42 …", giving state S and ppid
    // 42.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // name holds only digits here, so stoi parses it whole.
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// --- WebDriver ---

Driver::Driver(const std::vector<std::pair<std::string, std::string>>& env, const std::string& log)
    : port_(FreePort()), client_("127.0.0.1", port_) {
  // port_ is declared before client_, so it is set before the client is built with it; reordering
  // those members would break this.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log);
  // Ordinary commands may take up to 60 seconds to answer.
  client_.set_read_timeout(60, 0);
  // Blocks until the driver answers /status or Eventually's default 20 seconds pass; the outcome
  // is not checked.
  Eventually([&] { return static_cast<bool>(client_.Get("/status")); });
}

nlohmann::json Driver::Post(const std::string& path, const nlohmann::json& body) {
  auto r = client_.Post(path, body.dump(), "application/json");
  // allow_exceptions=false makes bad JSON a discarded value rather than an exception. No HTTP
  // answer gives a null value.
  return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

std::string Driver::NewSession(const std::string& binary, const std::vector<std::string>& args,
                               std::chrono::seconds wait) {
  // The browser is launched within this one request, so the read timeout is raised to wait and
  // then set back to 60 seconds.
  client_.set_read_timeout(wait);
  // W3C capabilities naming the browser binary and its arguments through WebKitGTK's
  // browserOptions.
  nlohmann::json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  nlohmann::json r = Post("/session", caps);
  client_.set_read_timeout(60, 0);
  // Any reply without value.sessionId, including a failed request, gives an empty id.
  if (!r.is_object() || !r["value"].is_object() || !r["value"].contains("sessionId")) return "";
  return r["value"]["sessionId"];
}

std::string Driver::Find(const std::string& session, const std::string& css) {
  nlohmann::json r = Post("/session/" + session + "/element", {{"using", "css selector"}, {"value", css}});
  // Takes the string value of the first member of the value object, which a W3C element reference
  // uses to carry the element id.
  if (!r.is_object() || !r["value"].is_object() || r["value"].empty() || !r["value"].begin()->is_string()) return "";
  return r["value"].begin()->get<std::string>();
}

nlohmann::json Driver::Click(const std::string& session, const std::string& element) {
  // The click command is sent with an empty JSON object as its body.
  return Post("/session/" + session + "/element/" + element + "/click", nlohmann::json::object());
}

nlohmann::json Driver::ExecuteAsync(const std::string& session, const std::string& script) {
  nlohmann::json r =
      Post("/session/" + session + "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}});
  // Non-object replies, such as null for a lost connection, are passed back unchanged.
  return r.is_object() ? r["value"] : r;
}

// The reply is ignored.
void Driver::EndSession(const std::string& session) { client_.Delete("/session/" + session); }

// --- StatusNotifierWatcher ---

namespace {

// Introspection data for the one interface served at /StatusNotifierWatcher. The signals are
// declared but never emitted.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Reports that a host is registered, so items behave as if a tray shows them. Any name other than
// the two checked gets an empty string array, including RegisteredStatusNotifierItems, whatever
// items_ holds.
GVariant* GetWatcherProperty(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                             gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace

// Handles every method call on the object; only RegisterStatusNotifierItem is recorded.
void SniWatcher::Method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<SniWatcher*>(p);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* arg = nullptr;
    // "&s" borrows the string from params, so nothing is freed.
    g_variant_get(params, "(&s)", &arg);
    std::string service = arg ? arg : "", path = "/StatusNotifierItem", bus = sender;
    // A path argument keeps the caller's bus name: "/a/b" from ":1.5" gives (":1.5", "/a/b"). A
    // bus-name argument "org.x" gives ("org.x", "/StatusNotifierItem").
    if (!service.empty() && service[0] == '/') path = service;
    else if (!service.empty()) bus = service;
    // The callback runs on the watcher thread while WaitItem reads from the test thread.
    std::lock_guard l(self->mu_);
    self->items_.emplace_back(bus, path);
  }
  // Every method, including RegisterStatusNotifierHost, gets an empty successful reply.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

SniWatcher::SniWatcher() {
  // A private context, so this object's bus callbacks are dispatched by loop_ on thread_ and not
  // by the default context.
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  thread_ = std::thread([&] {
    // Registration happens while ctx_ is the thread-default context, which ties its callbacks to
    // this loop.
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // static, so the table outlives the registration.
      static const GDBusInterfaceVTable vtable = {Method, GetWatcherProperty, nullptr, {}};
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      // The blocking name request is given 2 seconds. owned_ becomes true only when the reply code
      // is 1 and stays false if there is no bus or no reply.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      // done is set only after owned_ has been written, so the waiting constructor reads a settled
      // value.
      std::lock_guard l(m);
      done = true;
    }
    cv.notify_all();
    // Runs until the destructor quits it; the bus reference is dropped only after that.
    g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(ctx_);
  });
  // Returns only after registration and the name request, so owned() is meaningful right after
  // construction.
  std::unique_lock l(m);
  cv.wait(l, [&] { return done; });
}

SniWatcher::~SniWatcher() {
  // The loop is stopped and the thread joined before the loop and context are released.
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

// Polls every 20 ms and checks at least once. Items are never removed, so each call returns the
// same first item.
std::optional<std::pair<std::string, std::string>> SniWatcher::WaitItem(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    {
      std::lock_guard l(mu_);
      if (!items_.empty()) return items_.front();
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// --- tray item ---

namespace {

// Each call returns a new reference to the session connection, which the caller must unref; it
// returns null when no session bus is available.
GDBusConnection* Bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// Blocks up to 3 seconds. It answers null when there is no bus or the call fails, or when reply is
// given and does not match.
GVariant* CallSync(const std::string& bus, const std::string& path, const char* iface, const char* method,
                   GVariant* params, const GVariantType* reply) {
  GDBusConnection* c = Bus();
  if (!c) return nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, bus.c_str(), path.c_str(), iface, method, params, reply,
                                            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_object_unref(c);
  return r;
}

// Depth first: each entry is listed before its children, which gives the order the menu shows.
void Walk(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  // Id 0 is the layout's root, which has no entry of its own.
  if (id != 0) {
    const char* type = nullptr;
    const char* label = nullptr;
    // An entry without a visible property counts as visible.
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    // Separators become "-". Any other entry is listed only when it has a label and is visible.
    if (g_variant_lookup(props, "type", "&s", &type) && std::strcmp(type, "separator") == 0) {
      if (visible) out.emplace_back(id, "-");
    } else if (g_variant_lookup(props, "label", "&s", &label) && visible) {
      out.emplace_back(id, label);
    }
  }
  GVariantIter it;
  // children is an array of variants, each wrapping one child node.
  g_variant_iter_init(&it, children);
  GVariant* child;
  while ((child = g_variant_iter_next_value(&it))) {
    GVariant* inner = g_variant_get_variant(child);
    Walk(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  // Both were taken with "@" formats, which return new references.
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

std::optional<std::string> TrayItem::Property(const char* name) {
  GVariant* r = CallSync(bus, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  // A value of any other type gives no answer, even though the call itself succeeded.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::vector<std::pair<int, std::string>> TrayItem::Menu() {
  std::vector<std::pair<int, std::string>> out;
  auto menu = Property("Menu");
  if (!menu) return out;
  // Parent 0, depth -1 and an empty name list request the whole tree with all properties. No reply
  // type is given, so the reply is not checked before unpacking.
  GVariant* r = CallSync(bus, *menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
  if (!r) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // The layout revision is read but not used.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  Walk(layout, out);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

bool TrayItem::ClickMenu(int id) {
  auto menu = Property("Menu");
  if (!menu) return false;
  GVariant* r = CallSync(bus, *menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

bool TrayItem::SecondaryActivate() {
  GVariant* r =
      CallSync(bus, path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace guitest
