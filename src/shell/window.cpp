#include "shell/window.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "shell/loopback_bridge.h"
#include "shell/main_thread.h"
#include "shell/worker_pool.h"

namespace shell {

// Sent as a header with every response ServeFile makes, including the 404 answer.
const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

namespace {

constexpr char kScheme[] = "app";
constexpr char kHost[] = "main";
// OnDecidePolicy compares targets with this as a prefix, ignoring case, and the trailing slash
// keeps hosts such as "mainx" out.
constexpr char kOrigin[] = "app://main/";
constexpr char kStartPage[] = "app://main/index.html";
// Also forms the detailed signal name "script-message-with-reply-received::brenvo" that Build
// connects OnMessage to.
constexpr char kMessageHandler[] = "brenvo";
// Method names starting with this are handled at once on the main loop. `sizeof kRuntimePrefix -
// 1` is its length without the terminator, which is 8.
constexpr char kRuntimePrefix[] = "runtime.";
// The total time RunWindow keeps retrying the lock while the running copy does not answer.
constexpr auto kHandOverLimit = std::chrono::seconds(5);
constexpr auto kClipboardLimit = std::chrono::seconds(5);
// A page process that ends again within this time of the last reload is left ended.
constexpr auto kReloadPause = std::chrono::seconds(10);

// Marshal escapes the text as a JSON string, so the text a"b becomes {"error":"a\"b"}.
std::string ErrorReply(const std::string& text) { return "{\"error\":" + base::json::Marshal(text) + "}"; }

// A JSON value as JavaScript source: pure ASCII, so the line separators JSON allows raw inside
// strings cannot end a statement.
std::string ScriptValue(const base::json::Dom& v) {
  return v.dump(-1, ' ', true, base::json::Dom::error_handler_t::replace);
}

// Must be owned by a shared_ptr, as RunWindow does with make_shared. Run calls shared_from_this,
// and tasks posted to the main loop or the pool hold only weak pointers.
class WindowShell final : public Runtime, public std::enable_shared_from_this<WindowShell> {
 public:
  WindowShell(const Options& options, const WindowSettings& settings)
      : opts_(options), settings_(settings), loop_(g_main_loop_new(nullptr, FALSE)) {
    // ctx_ is handed out through Context(). Run cancels it when the main loop ends, before
    // on_shutdown.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Run has already destroyed the widgets by the time the shell is released, so only the loop is
  // left to free.
  ~WindowShell() override { g_main_loop_unref(loop_); }

  base::Error Build();
  void Run();

  // Runtime.
  const base::Context& Context() const override { return ctx_; }
  // The window methods post their work to the main loop. That work is skipped once Run's teardown
  // has cleared window_, or once the shell is gone.
  void WindowUnminimise() override {
    OnMain([](WindowShell& s) { gtk_window_deiconify(GTK_WINDOW(s.window_)); });
  }
  void WindowShow() override {
    OnMain([](WindowShell& s) { s.Present(); });
  }
  void WindowMinimise() override {
    OnMain([](WindowShell& s) { gtk_window_iconify(GTK_WINDOW(s.window_)); });
  }
  void WindowHide() override {
    OnMain([](WindowShell& s) { gtk_widget_hide(s.window_); });
  }
  void WindowSetAlwaysOnTop(bool on) override {
    OnMain([on](WindowShell& s) { gtk_window_set_keep_above(GTK_WINDOW(s.window_), on); });
  }
  base::Error ClipboardSetText(const std::string& text) override;
  void EventsEmit(const std::string& name, const std::string& args_json) override;
  // Safe to call from any thread because g_main_loop_quit may be called from any thread. Run then
  // leaves g_main_loop_run and does the shutdown in order.
  void Quit() override { g_main_loop_quit(loop_); }
  void BrowserOpenURL(const std::string& url) override;

 private:
  // Runs `fn` on the main loop while the window exists.
  void OnMain(std::function<void(WindowShell&)> fn) {
    // The weak pointer makes a task queued after the shell is freed do nothing. The window_ check
    // skips tasks that run after Run's teardown.
    gtk::Post([weak = weak_from_this(), fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && self->window_) fn(*self);
    });
  }
  void Present();
  // Root coordinates are truncated from double to int; the button and event time are kept for
  // gtk_window_begin_move_drag.
  void RememberPress(const GdkEventButton* e) {
    press_.down = true;
    press_.button = e->button;
    press_.x_root = static_cast<int>(e->x_root);
    press_.y_root = static_cast<int>(e->y_root);
    press_.time = e->time;
  }
  void StartDrag();
  void Deliver(const std::string& script);
  void WaitStarted();

  static void ServeFile(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnPageProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  Options opts_;
  WindowSettings settings_;
  base::Context ctx_;
  std::function<void()> cancel_;
  GMainLoop* const loop_;  // quit from any thread

  // Main loop only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // False from the start of each load until it finishes. Deliver queues event scripts in
  // pending_events_ while it is false.
  bool page_ready_ = false;
  std::chrono::steady_clock::time_point last_reload_{};
  std::vector<std::string> pending_events_;
  // The latest single primary-button press on the view. `down` is cleared by the release of the
  // same button or by StartDrag, so a drag starts only while the button is held.
  struct Press {
    bool down = false;
    guint button = 0;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;

  // started_ is set once by the start-up thread under started_mu_. Worker calls block on
  // started_cv_ until it is set.
  std::mutex started_mu_;
  std::condition_variable started_cv_;
  bool started_ = false;
  // Joined at the end of Run, after the widgets are torn down.
  std::thread startup_thread_;
  WorkerPool pool_;
};

// Builds the web context, content manager, settings, view and window, connecting signals with this
// shell as user data. Every path returns no error.
base::Error WindowShell::Build() {
  // An empty data_dir gives an ephemeral data manager, so nothing the page stores outlives the
  // process.
  std::string webview_dir = settings_.data_dir.empty() ? std::string() : settings_.data_dir + "/webview";
  WebKitWebsiteDataManager* data = nullptr;
  if (!webview_dir.empty()) {
    std::string data_dir = webview_dir + "/data", cache_dir = webview_dir + "/cache";
    // Created owner-only with mode 0700; a failure here is not checked.
    g_mkdir_with_parents(data_dir.c_str(), 0700);
    g_mkdir_with_parents(cache_dir.c_str(), 0700);
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The web context keeps its own reference, so the local one is dropped.
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Every app: request is answered by ServeFile with this shell as data. No destroy notify is
  // passed.
  webkit_web_context_register_uri_scheme(web_context_, kScheme, ServeFile, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // With automation on, WebDriver sessions are accepted, and OnAutomationStarted gives them the
  // single view.
  if (settings_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(OnMessage), this);
  // A null world name registers the handler in the default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  WebKitSettings* ws = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(ws, settings_.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  webkit_settings_set_enable_webgl(ws, FALSE);
  webkit_settings_set_enable_webaudio(ws, FALSE);
  webkit_settings_set_enable_media(ws, FALSE);
  webkit_settings_set_enable_page_cache(ws, FALSE);
  webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The view takes references to the content manager and settings through these construct
  // properties, so the local references are released below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", ws, "is-controlled-by-automation",
                                       settings_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(ws);

  GdkRGBA bg;
  // A colour that does not parse leaves WebKit's default background.
  if (gdk_rgba_parse(&bg, settings_.background.c_str())) webkit_web_view_set_background_color(view_, &bg);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnPageProcessEnded), this);
  if (settings_.automation) {
    // The driver closes its browsing context when its session ends: end the program with it.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) { static_cast<WindowShell*>(p)->Quit(); }),
                     this);
  } else {
    // Returning TRUE suppresses the context menu; this handler needs no user data.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  // Remember the latest primary-button press: a drag asked for by the page starts from it.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* s = static_cast<WindowShell*>(p);
                     // Only GDK_BUTTON_PRESS counts, so double- and triple-click events do not
                     // replace the stored press. Returning FALSE lets the page still receive the
                     // click.
                     if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY) s->RememberPress(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* s = static_cast<WindowShell*>(p);
                     if (e->button == s->press_.button) s->press_.down = false;
                     return FALSE;
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), !opts_.frameless);
  // Both sizes must be positive; otherwise GTK picks the size.
  if (opts_.width > 0 && opts_.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
    // A non-resizable window is held at the given size through the view's size request.
    if (!opts_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), opts_.width, opts_.height);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), opts_.resizable);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Returning TRUE on both paths keeps GTK from destroying the window, because Run tears it down.
  // A hidden window comes back through WindowShow.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     auto* s = static_cast<WindowShell*>(p);
                     if (!s->opts_.hide_on_close) {
                       s->Quit();
                       return TRUE;
                     }
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   this);
  return {};
}

void WindowShell::Run() {
  // The page starts loading before start-up has finished. Its bound calls then block on a worker
  // in WaitStarted, not on the main loop.
  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(window_);

  // Start-up runs beside the main loop; the page's calls wait for it (WaitStarted).
  startup_thread_ = std::thread([self = shared_from_this()] {
    if (self->opts_.on_startup) self->opts_.on_startup(self);
    std::lock_guard l(self->started_mu_);
    self->started_ = true;
    self->started_cv_.notify_all();
  });

  // A session ending (SIGTERM) or ^C quits like the tray's quit entry, shutdown handler included.
  auto on_signal = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, on_signal, loop_);
  guint intr = g_unix_signal_add(SIGINT, on_signal, loop_);

  // Blocks until Quit, the window closing without hide_on_close, SIGTERM or SIGINT, or, under
  // automation, the driver closing the view.
  g_main_loop_run(loop_);
  g_source_remove(term);
  g_source_remove(intr);

  // Cancelling comes first, so work that watches the context sees the shutdown before on_shutdown
  // runs.
  cancel_();
  if (opts_.on_shutdown) opts_.on_shutdown();
  // Let work queued by the shutdown (the tray taking its icon off the bus) run.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  // Destroying the window destroys the view inside it. Clearing both pointers makes later OnMain
  // tasks skip.
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(web_context_);
  web_context_ = nullptr;
  // Joined last, because on_startup may still be running when the loop ends early.
  if (startup_thread_.joinable()) startup_thread_.join();
}

// Returns at once after start-up has finished, because the predicate is checked before waiting.
void WindowShell::WaitStarted() {
  std::unique_lock l(started_mu_);
  started_cv_.wait(l, [&] { return started_; });
}

// Shows and raises the window. On X11 the X server's current time is passed, because calls from
// the tray or a second copy carry no event time of their own.
void WindowShell::Present() {
  gtk_widget_show(window_);
  guint32 when = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw && GDK_IS_X11_WINDOW(gw)) when = gdk_x11_get_server_time(gw);
#endif
  gtk_window_present_with_time(GTK_WINDOW(window_), when);
}

// Moves the window from the remembered press, with its button, root position and time. Clearing
// `down` makes a second request for the same press do nothing.
void WindowShell::StartDrag() {
  if (!press_.down) return;
  press_.down = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), press_.x_root, press_.y_root,
                             press_.time);
}

// Runs on the main loop and waits up to kClipboardLimit. gtk_clipboard_store asks a clipboard
// manager to keep the text after the process ends.
base::Error WindowShell::ClipboardSetText(const std::string& text) {
  bool ran = gtk::RunSync(
      [&] {
        GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The explicit length copies exactly text.size() bytes, not up to the first NUL.
        gtk_clipboard_set_text(clip, text.data(), static_cast<gint>(text.size()));
        gtk_clipboard_store(clip);
      },
      kClipboardLimit);
  if (!ran) return base::errors::New("clipboard is not available: the window is not running");
  return {};
}

// Empty arguments count as []. For name "tick" and args [1,"a"] the script becomes
// (function(f){if(typeof f==='function')f("tick",1,"a")})(window.__brenvoEmit), which is a no-op
// if the page defines no handler.
void WindowShell::EventsEmit(const std::string& name, const std::string& args_json) {
  auto args = base::json::Parse(args_json.empty() ? "[]" : args_json);
  if (!args || !args->is_array()) {
    base::log::Printf("[shell] event %q dropped: its arguments are not a JSON array", name);
    return;
  }
  std::string script = "(function(f){if(typeof f==='function')f(" + ScriptValue(base::json::Dom(name));
  for (const auto& a : *args) script += "," + ScriptValue(a);
  script += ")})(window.__brenvoEmit)";
  OnMain([script = std::move(script)](WindowShell& s) { s.Deliver(script); });
}

// Scripts held while the page loads are flushed in order by OnLoadChanged. The evaluation result
// is not awaited.
void WindowShell::Deliver(const std::string& script) {
  if (!page_ready_) {
    pending_events_.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The check runs on the caller's thread. The launch happens on the main loop with the display's
// launch context.
void WindowShell::BrowserOpenURL(const std::string& url) {
  if (!IsBrowserURLAllowed(url)) {
    base::log::Printf("[shell] not opened in the browser (only http, https and mailto): %q", url);
    return;
  }
  OnMain([url](WindowShell& s) {
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(s.window_));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
        +[](GObject*, GAsyncResult* res, gpointer p) {
          // Owns the heap copy passed as user data, so the copy is freed when the callback
          // returns.
          std::unique_ptr<std::string> url(static_cast<std::string*>(p));
          GError* err = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
            base::log::Printf("[shell] cannot open %q in the browser: %s", *url, err ? err->message : "unknown error");
            g_clear_error(&err);
          }
        },
        new std::string(url));
    g_object_unref(launch);
  });
}

// Maps the address to an asset path. A bad address or missing asset gets a 404 with the body "not
// found" as plain text.
void WindowShell::ServeFile(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<WindowShell*>(p);
  auto path = PagePathFor(webkit_uri_scheme_request_get_uri(request));
  auto file = path ? self->opts_.assets.Open(*path) : std::nullopt;

  std::string_view body = file ? *file : std::string_view("not found");
  // No free function is given: the stream reads the body bytes in place without copying them.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  std::string type(file ? ContentTypeFor(*path) : std::string_view("text/plain; charset=utf-8"));
  webkit_uri_scheme_response_set_status(response, file ? 200 : 404, nullptr);
  // WebKit takes the type without parameters, so "text/html; charset=utf-8" gives "text/html". The
  // full value goes in the Content-Type header.
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // no-store makes every load read the embedded files again.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Always returns TRUE, meaning the reply is answered now or later. Runtime calls get their answer
// before returning; bound calls get it from the main loop after a worker runs them.
gboolean WindowShell::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer p) {
  auto* self = static_cast<WindowShell*>(p);
  JSCContext* js = jsc_value_get_context(value);
  auto answer = [](JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };

  // A null JSON result is decoded as the empty text.
  char* json = jsc_value_to_json(value, 0);
  auto call = DecodeCall(json ? json : "");
  g_free(json);
  if (!call) {
    answer(js, reply, ErrorReply(call.error().message()));
    return TRUE;
  }
  std::string method = std::move(call->method);
  base::json::Dom args = std::move(call->args);

  if (method.rfind(kRuntimePrefix, 0) == 0) {
    // For "runtime.WindowHide" the name is "WindowHide".
    std::string name = method.substr(sizeof kRuntimePrefix - 1);
    std::string result = "{\"result\":null}";
    if (name == "WindowMinimise") {
      gtk_window_iconify(GTK_WINDOW(self->window_));
    } else if (name == "WindowHide") {
      gtk_widget_hide(self->window_);
    } else if (name == "WindowStartDrag") {
      self->StartDrag();
    } else if (name == "BrowserOpenURL") {
      // A missing or non-string first argument gives an empty address, which IsBrowserURLAllowed
      // refuses, so the page gets an error reply.
      std::string url = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
      self->BrowserOpenURL(url);  // opens it, or logs the refusal
      if (!IsBrowserURLAllowed(url)) result = ErrorReply("only http, https and mailto addresses are opened");
    } else {
      // The error quotes the full method, prefix included.
      result = ErrorReply("unknown runtime call " + base::Quote(method));
    }
    answer(js, reply, result);
    return TRUE;
  }

  // A bound operation: run it on a worker and answer on the main loop.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  self->pool_.Submit([weak = self->weak_from_this(), call = self->opts_.call, method = std::move(method),
                      args = std::move(args), js, reply, answer] {
    // If the shell is already gone the wait is skipped, and the call still runs.
    if (auto s = weak.lock()) s->WaitStarted();
    std::string text;
    if (!call) {
      text = ErrorReply("bridge: no bound object");
    } else {
      auto r = call(method, args);
      // The call's value is raw JSON text placed as-is, so "42" becomes {"result":42}.
      text = r ? "{\"result\":" + *r + "}" : ErrorReply(r.error().message());
    }
    // The reply is answered from the main loop, not from the worker thread.
    gtk::Post([js, reply, text = std::move(text), answer] {
      answer(js, reply, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

gboolean WindowShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer p) {
  auto* self = static_cast<WindowShell*>(p);
  // New-window requests are refused even under automation.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types keep the default; under automation any navigation is allowed.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || self->settings_.automation) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (base::EqualFoldASCII(target.substr(0, sizeof kOrigin - 1), kOrigin) || target == "about:blank") return FALSE;
  base::log::Printf("[shell] navigation away from the page refused: %q", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WindowShell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<WindowShell*>(p);
  if (event == WEBKIT_LOAD_STARTED) {
    self->page_ready_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->page_ready_ = true;
    // The queue is moved out before delivering because Deliver, with page_ready_ now true,
    // evaluates directly. clear() leaves the moved-from vector surely empty.
    auto pending = std::move(self->pending_events_);
    self->pending_events_.clear();
    for (const auto& script : pending) self->Deliver(script);
  }
}

void WindowShell::OnPageProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer p) {
  auto* self = static_cast<WindowShell*>(p);
  // Every reason other than a crash is logged as running out of memory.
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
  // Reload, but not in a loop when the page ends again at once.
  auto now = std::chrono::steady_clock::now();
  // With a reload at 95 s and another end at 100 s, 5 s is under kReloadPause, so no reload
  // happens; an end at 106 s reloads.
  if (now - self->last_reload_ < kReloadPause) {
    base::log::Printf("[shell] page process %s again; not reloading", why);
    return;
  }
  self->last_reload_ = now;
  base::log::Printf("[shell] page process %s; reloading", why);
  webkit_web_view_load_uri(view, kStartPage);
}

// Names the session after the window title. Every view the driver asks for is the shell's single
// view.
void WindowShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<WindowShell*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->opts_.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                     return static_cast<WindowShell*>(p)->view_;
                   }),
                   self);
}

// The window's process draws the page's bitmaps without GL, yet WebKit sets up EGL in it too, and
// Mesa's software EGL brings LLVM along (about 20 MB and a slower start) for nothing. Asked once
// with no EGL vendor listed, glvnd settles for none in this process; the variable is then put back
// as it was, so the page's process (which needs EGL) starts with the usual set-up. A user who
// lists vendors keeps them.
void LeaveOutEglHere() {
  // Vendors the user has listed are left alone.
  if (g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES") || g_getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
  if (query) {
    constexpr int kEglExtensions = 0x3055;
    // /dev/null as the vendor file list means no vendors are listed for this first query.
    g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", TRUE);
    (void)query(nullptr, kEglExtensions);  // glvnd reads its vendors on this first call
    g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  }
  // libEGL stays loaded: WebKit's own calls reach the same (vendor-less) state.
}

}  // namespace

std::optional<std::string> PagePathFor(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!parsed) return std::nullopt;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // Scheme and host match ignoring case; G_URI_FLAGS_ENCODED_PATH keeps the path escaped until it
  // is unescaped below.
  bool ours = scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 && g_ascii_strcasecmp(host, kHost) == 0;
  char* decoded = ours ? g_uri_unescape_string(g_uri_get_path(parsed), nullptr) : nullptr;
  g_uri_unref(parsed);
  if (!decoded) return std::nullopt;  // another origin, or a malformed escape
  std::string path(decoded);
  g_free(decoded);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

bool IsBrowserURLAllowed(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  std::string scheme = base::AsciiLower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  const char* host = g_uri_get_host(uri);
  bool ok = scheme == "mailto" || ((scheme == "http" || scheme == "https") && host && *host);
  g_uri_unref(uri);
  return ok;
}

// The lock is taken before GTK starts, so a copy that hands over never opens a display.
base::Error RunWindow(const Options& options, const WindowSettings& settings) {
  std::unique_ptr<platform::SingleInstanceLock> lock;
  // An empty id skips the single-instance lock entirely.
  if (!options.single_instance_id.empty()) {
    std::string dir = settings.runtime_dir.empty() ? platform::UserRuntimeDir() : settings.runtime_dir;
    auto until = std::chrono::steady_clock::now() + kHandOverLimit;
    for (;;) {
      // An error means the lock folder cannot be used. An empty result means another copy holds
      // the lock, and a lock object means this copy now holds it.
      auto taken = platform::SingleInstanceLock::Take(dir, options.single_instance_id);
      if (!taken) return taken.error();
      if (*taken) {
        lock = std::move(*taken);
        break;
      }
      // A success means the running copy took the request, so this copy ends without error.
      base::Error err = platform::SingleInstanceLock::NotifyRunningCopy(dir, options.single_instance_id, std::chrono::seconds(1));
      if (!err) return {};  // the running copy shows its window; this one ends
      // The holder may be ending: try the lock again until the limit.
      if (std::chrono::steady_clock::now() >= until) return base::Errorf("another copy is running: %w", err);
    }
  }

  // Software rendering throughout: the page is small, and leaving out the GL set-up of GTK and
  // WebKit's DMA-BUF renderer shortens the start and saves memory (the user's own values win).
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  LeaveOutEglHere();
  // gtk_init_check fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Errorf("cannot open display %q", platform::EnvValue("DISPLAY").value_or(""));
  }

  auto shell = std::make_shared<WindowShell>(options, settings);
  if (base::Error err = shell->Build()) return err;
  if (lock) {
    auto handler = options.on_second_instance;
    // Served only after Build, so a later copy's request finds the window built. A failure is only
    // logged, and this copy keeps running.
    if (base::Error err = lock->Serve([handler] {
          if (handler) handler();
        }))
      base::log::Printf("[shell] later copies cannot reach this one: %v", err);
  }
  shell->Run();
  // Released after the window has shut down, so a new copy can take the lock only then.
  lock.reset();
  return {};
}

}  // namespace shell
