#include "shell/tray_host.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/folders.h"
#include "shell/main_thread.h"

namespace shell {

namespace {

// Everything touched on the main loop; tasks hold it by shared pointer, so a task that runs after
// the host is gone finds nothing to do.
struct Widgets {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* first_item = nullptr;
  bool click_wanted = false;
  bool click_connected = false;
  std::function<void()> on_click;  // posts to the tray thread
};

// The tray thread's queue of callbacks.
struct Loop {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;
  bool created GUARDED_BY(mu) = false;  // the indicator exists (set on the main loop)

  void Push(std::function<void()> fn) {
    {
      base::MutexLock l(mu);
      if (quit) return;
      tasks.push_back(std::move(fn));
    }
    cv.notify_all();
  }
};

bool NameHasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Name of the icon file for these bytes (FNV-1a), so each distinct icon is written once.
std::string IconName(const std::string& id, const TrayHost::Bytes& ico) {
  uint64_t h = 1469598103934665603ULL;
  for (auto b : ico) h = (h ^ b) * 1099511628211ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return id + "-" + hex;
}

class AppIndicatorHost final : public TrayHost {
 public:
  explicit AppIndicatorHost(std::string id)
      : id_(std::move(id)), icon_dir_(platform::UserRuntimeDir() + "/" + id_ + "-tray"), w_(std::make_shared<Widgets>()),
        loop_(std::make_shared<Loop>()) {}

  ~AppIndicatorHost() override {
    if (bus_) g_object_unref(bus_);
    std::error_code ec;
    if (!written_.empty()) std::filesystem::remove_all(icon_dir_, ec);
  }

  base::Result<void> Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    GError* gerr = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
    if (!bus) {
      base::Error err = base::Errorf("no session bus: %s", gerr ? gerr->message : "unknown error");
      g_clear_error(&gerr);
      return err;
    }
    bool host_present = NameHasOwner(bus, "org.kde.StatusNotifierWatcher");
    // Held while the indicator lives: dropping the last reference to the shared session
    // connection while the indicator fetches it on the main loop hands it a finalised one.
    bus_ = bus;
    if (!host_present)
      base::log::Printf("[startup] no tray host on the session bus yet; the tray icon shows when one starts");

    // The indicator is made on the main loop, which may be busy starting the page for a while.
    auto w = w_;
    auto loop = loop_;
    std::string id = id_;
    gtk::Post([w, loop, id] {
      base::MutexLock l(loop->mu);
      if (loop->quit) return;
      w->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      w->menu = gtk_menu_new();
      g_object_ref_sink(w->menu);
      app_indicator_set_menu(w->indicator, GTK_MENU(w->menu));
      app_indicator_set_status(w->indicator, APP_INDICATOR_STATUS_ACTIVE);
      loop->created = true;
      loop->cv.notify_all();
    });
    Loop& q = *loop_;
    {
      base::MutexLock l(q.mu);
      q.cv.wait(q.mu, [&]() REQUIRES(q.mu) { return q.quit || q.created; });
      if (!q.created) return {};
    }

    on_ready();

    base::MutexLock l(q.mu);
    for (;;) {
      q.cv.wait(q.mu, [&]() REQUIRES(q.mu) { return q.quit || !q.tasks.empty(); });
      if (q.quit) break;
      auto fn = std::move(q.tasks.front());
      q.tasks.pop_front();
      l.Unlock();
      fn();
      l.Lock();
    }
    l.Unlock();

    // Removing the indicator takes the icon off the bus; the main loop may already have ended, so
    // this is not waited for.
    gtk::Post([w] {
      if (w->indicator) g_object_unref(w->indicator);
      if (w->menu) {
        gtk_widget_destroy(w->menu);
        g_object_unref(w->menu);
      }
      w->indicator = nullptr;
      w->menu = nullptr;
      w->first_item = nullptr;
    });
    on_exit();
    return {};
  }

  void SetIcon(const Bytes& ico) override {
    std::string name = IconName(id_, ico);
    {
      base::MutexLock l(icons_mu_);
      if (!written_.count(name)) {
        if (base::Error err = WritePNG(ico, name)) {
          base::log::Printf("[startup] tray icon: %v", err);
          return;
        }
        written_.insert(name);
      }
    }
    auto w = w_;
    // The icon by its absolute path, with no theme path: the library's fallback icon (used while no
    // tray host is on the bus) reads past the end of the theme search path when a theme path is set.
    gtk::Post([w, name, path = icon_dir_ + "/" + name + ".png"] {
      if (!w->indicator) return;
      app_indicator_set_icon_full(w->indicator, path.c_str(), name.c_str());
    });
  }

  void SetTooltip(const std::string& text) override {
    auto w = w_;
    gtk::Post([w, text] {
      if (w->indicator) app_indicator_set_title(w->indicator, text.c_str());
    });
  }

  void AddMenuItem(const std::string& label, std::function<void()> on_click) override {
    auto w = w_;
    auto loop = loop_;
    auto* cb = new std::function<void()>([loop, fn = std::move(on_click)] { loop->Push(fn); });
    gtk::Post([w, label, cb] {
      if (!w->menu) {
        delete cb;
        return;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
          cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(w->menu), item);
      if (!w->first_item) w->first_item = item;
      ConnectClick(*w);
    });
  }

  void AddSeparator() override {
    auto w = w_;
    gtk::Post([w] {
      if (!w->menu) return;
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_widget_show(sep);
      gtk_menu_shell_append(GTK_MENU_SHELL(w->menu), sep);
    });
  }

  void SetOnClick(std::function<void()> on_click) override {
    auto w = w_;
    auto loop = loop_;
    gtk::Post([w, loop, fn = std::move(on_click)] {
      w->on_click = [loop, fn] { loop->Push(fn); };
      w->click_wanted = true;
      ConnectClick(*w);
    });
  }

  void Quit() override {
    {
      base::MutexLock l(loop_->mu);
      loop_->quit = true;
      loop_->tasks.clear();
    }
    loop_->cv.notify_all();
  }

 private:
  // The secondary activation targets a visible menu entry; its "mnemonic-activate" signal tells an
  // icon click from a choice in the menu (which emits "activate" only).
  static void ConnectClick(Widgets& w) {
    if (!w.click_wanted || w.click_connected || !w.first_item || !w.indicator) return;
    g_signal_connect(w.first_item, "mnemonic-activate",
                     G_CALLBACK(+[](GtkWidget*, gboolean, gpointer p) -> gboolean {
                       auto* widgets = static_cast<Widgets*>(p);
                       if (widgets->on_click) widgets->on_click();
                       return TRUE;
                     }),
                     &w);
    app_indicator_set_secondary_activate_target(w.indicator, w.first_item);
    w.click_connected = true;
  }

  base::Error WritePNG(const Bytes& ico, const std::string& name) {
    if (g_mkdir_with_parents(icon_dir_.c_str(), 0700) != 0) return base::Errorf("cannot create %q", icon_dir_);
    GError* gerr = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), &gerr) && gdk_pixbuf_loader_close(loader, &gerr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::string path = icon_dir_ + "/" + name + ".png";
    base::Error err;
    if (!pixbuf) {
      err = base::Errorf("cannot read icon: %s", gerr ? gerr->message : "no image");
    } else if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &gerr, nullptr)) {
      err = base::Errorf("cannot write %q: %s", path, gerr ? gerr->message : "unknown error");
    }
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_clear_error(&gerr);
    g_object_unref(loader);
    return err;
  }

  const std::string id_;
  const std::string icon_dir_;
  std::shared_ptr<Widgets> w_;
  std::shared_ptr<Loop> loop_;
  base::Mutex icons_mu_;
  std::set<std::string> written_ GUARDED_BY(icons_mu_);  // icon files written
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayHost> NewTrayHost(const std::string& id) { return std::make_unique<AppIndicatorHost>(id); }

}  // namespace shell
