// Global shortcuts in a Wayland session, where X11 key grabs on XWayland see only the keys typed
// into X11 windows. On KDE Plasma the compositor's global-shortcut service (org.kde.kglobalaccel on
// the session bus) takes the combination for us: each combination is one action of our component,
// registered with its key as a Qt key code; the component's signals tell its presses and releases.
// A combination the service does not give us falls back to the X11 key grab.
#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"
#include "shell/api/hotkey.hpp"
#include "shell/wayland/kglobalaccel_keys.hpp"
#include "shell/wayland/wayland_connection.hpp"

namespace quillory {

namespace {

constexpr const char* kService = "org.kde.kglobalaccel";
constexpr const char* kServicePath = "/kglobalaccel";
constexpr const char* kServiceInterface = "org.kde.KGlobalAccel";
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
constexpr int kCallTimeoutMs = 5000;

// setShortcut's flags: the keys given are the action's default, or the ones it has now (the
// service keeps a key the person chose in the desktop's settings over ours).
constexpr guint32 kIsDefault = 1;
constexpr guint32 kSetPresent = 2;

// Qt's key codes: a key, with the modifiers as high bits.
constexpr std::int32_t kQtShift = 0x02000000;
constexpr std::int32_t kQtControl = 0x04000000;
constexpr std::int32_t kQtAlt = 0x08000000;
constexpr std::int32_t kQtMeta = 0x10000000;

struct QtNamedKey {
  const char* keysym;
  std::int32_t code;
};

constexpr QtNamedKey kQtNamedKeys[] = {
    {"space", 0x20},        {"Escape", 0x01000000}, {"Tab", 0x01000001},    {"BackSpace", 0x01000003},
    {"Return", 0x01000004}, {"Insert", 0x01000006}, {"Delete", 0x01000007}, {"Home", 0x01000010},
    {"End", 0x01000011},    {"Left", 0x01000012},   {"Up", 0x01000013},     {"Right", 0x01000014},
    {"Down", 0x01000015},   {"Prior", 0x01000016},  {"Next", 0x01000017},
};

// 0 for a key without a Qt code of ours.
std::int32_t qt_key_of(const std::string& keysym) {
  if (keysym.size() == 1) {
    char c = keysym[0];
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (c >= '0' && c <= '9') return c;
  }
  if (keysym.size() >= 2 && keysym.size() <= 3 && keysym[0] == 'F') {
    int n = std::atoi(keysym.c_str() + 1);
    if (n >= 1 && n <= 24) return 0x01000030 + (n - 1);
  }
  for (const auto& k : kQtNamedKeys)
    if (keysym == k.keysym) return k.code;
  return 0;
}

}  // namespace

std::int32_t kglobalaccel_key_code(const KeyCombo& combo) {
  std::int32_t key = qt_key_of(combo.keysym);
  if (!key) return 0;
  if (combo.mods & hotkey_mods::kShift) key |= kQtShift;
  if (combo.mods & hotkey_mods::kControl) key |= kQtControl;
  if (combo.mods & hotkey_mods::kAlt) key |= kQtAlt;
  if (combo.mods & hotkey_mods::kSuper) key |= kQtMeta;
  return key;
}

std::string kglobalaccel_action_name(const KeyCombo& combo) {
  std::string name;
  if (combo.mods & hotkey_mods::kControl) name += "Ctrl+";
  if (combo.mods & hotkey_mods::kShift) name += "Shift+";
  if (combo.mods & hotkey_mods::kAlt) name += "Alt+";
  if (combo.mods & hotkey_mods::kSuper) name += "Meta+";
  std::string key = combo.keysym;
  if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  return name + key;
}

namespace {

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  const GErrorPtr failed(error);
  return bus;
}

// The bus daemon's answer to a yes-or-no question about a name.
bool bus_says(GDBusConnection* bus, const char* method, const char* name) {
  GError* error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, g_variant_new("(s)", name),
      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  const GErrorPtr failed(error);
  if (!reply) return false;
  gboolean yes = FALSE;
  g_variant_get(reply.get(), "(b)", &yes);
  return yes;
}

bool name_activatable(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  const GErrorPtr failed(error);
  if (!reply) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  const gchar* each = nullptr;
  while (g_variant_iter_next(names, "&s", &each))
    if (std::strcmp(each, name) == 0) found = true;
  g_variant_iter_free(names);
  return found;
}

bool kde_desktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop) return false;
  std::string list(desktop);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, "KDE") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The service runs (KWin serves it itself), or the bus starts it on the first call in a KDE session.
// Other desktops may have it installed for KDE programs, where it would grab no key of the compositor.
// Test builds may hold it back like a Wayland global (QUILLORY_TEST_WAYLAND_WITHOUT).
bool kglobalaccel_in_session() {
  if (!wayland_session() || wayland_global_hidden(kService)) return false;
  GObjectPtr<GDBusConnection> bus(session_bus());
  if (!bus) return false;
  if (bus_says(bus.get(), "NameHasOwner", kService)) return true;
  return kde_desktop() && name_activatable(bus.get(), kService);
}

class KGlobalAccelHotkeys final : public HotkeyBackend {
 public:
  explicit KGlobalAccelHotkeys(GDBusConnection* bus) : bus_(bus) {
    GApplication* app = g_application_get_default();
    const char* id = app ? g_application_get_application_id(app) : nullptr;
    component_ = id && *id ? id : "quillory";
    const char* friendly = g_get_application_name();
    friendly_ = friendly && *friendly ? friendly : "Quillory";
  }

  ~KGlobalAccelHotkeys() override {
    for (guint sub : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), sub);
    // The service keeps the person's keys for a next start; the actions are inactive meanwhile.
    for (const auto& a : actions_) set_inactive(a.name, G_DBUS_CALL_FLAGS_NO_AUTO_START);
  }

  VoidResult grab(const KeyCombo& combo) override {
    if (find(combo) != actions_.end()) return {};
    std::int32_t key = kglobalaccel_key_code(combo);
    if (!key) return make_error("key " + combo.keysym + " has no Qt key code");
    std::string name = kglobalaccel_action_name(combo);
    if (auto r = call("doRegister", g_variant_new("(@as)", action_id(name)), nullptr); !r) return r;
    if (auto r = call("setShortcut", g_variant_new("(@as@aiu)", action_id(name), keys(key), kIsDefault), nullptr); !r)
      return r;
    GVariantPtr reply;
    if (auto r = call("setShortcut", g_variant_new("(@as@aiu)", action_id(name), keys(key), kSetPresent), &reply); !r)
      return r;
    const GVariantPtr given(g_variant_get_child_value(reply.get(), 0));
    std::size_t count = g_variant_n_children(given.get());
    // No key at all: another program's action has it.
    if (count == 0) {
      set_inactive(name);
      return make_error(kService + std::string(" gives ") + name + " to another program");
    }
    if (auto r = subscribe(); !r) return r;
    actions_.push_back({combo, name});
    return {};
  }

  void ungrab(const KeyCombo& combo) override {
    auto it = find(combo);
    if (it == actions_.end()) return;
    set_inactive(it->name);
    actions_.erase(it);
  }

 private:
  struct Action {
    KeyCombo combo;
    std::string name;
  };

  std::vector<Action>::iterator find(const KeyCombo& combo) {
    return std::find_if(actions_.begin(), actions_.end(), [&](const Action& a) { return a.combo == combo; });
  }

  // [component's unique name, action's unique name, component's friendly name, action's friendly name]
  GVariant* action_id(const std::string& name) const {
    const gchar* parts[] = {component_.c_str(), name.c_str(), friendly_.c_str(), name.c_str(), nullptr};
    return g_variant_new_strv(parts, -1);
  }

  static GVariant* keys(std::int32_t key) {
    GVariant* one = g_variant_new_int32(key);
    return g_variant_new_array(G_VARIANT_TYPE_INT32, &one, 1);
  }

  // A call on the service; its answer in `reply` when asked for.
  VoidResult call(const char* method, GVariant* args, GVariantPtr* reply,
                  GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
    GError* error = nullptr;
    GVariantPtr answer(g_dbus_connection_call_sync(bus_.get(), kService, kServicePath, kServiceInterface, method, args,
                                                   nullptr, flags, kCallTimeoutMs, nullptr, &error));
    if (!answer) return make_error(std::string(kService) + " " + method + ": " + take_error(error, "no answer"));
    if (reply) *reply = std::move(answer);
    return {};
  }

  // The action's key stays the person's, but no longer presses anything of ours.
  void set_inactive(const std::string& name, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
    if (auto r = call("setInactive", g_variant_new("(@as)", action_id(name)), nullptr, flags); !r)
      log_lib().warn("[SHORTCUT] {}", r.error());
  }

  VoidResult subscribe() {
    if (!subscriptions_.empty()) return {};
    GError* error = nullptr;
    const GVariantPtr answer(g_dbus_connection_call_sync(
        bus_.get(), kService, kServicePath, kServiceInterface, "getComponent", g_variant_new("(s)", component_.c_str()),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!answer) return make_error(std::string(kService) + " getComponent: " + take_error(error, "no answer"));
    const gchar* path = nullptr;
    g_variant_get(answer.get(), "(&o)", &path);
    std::string component_path = path;
    for (const char* signal : {"globalShortcutPressed", "globalShortcutReleased"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_.get(), kService, kComponentInterface, signal,
                                                                  component_path.c_str(), nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    return {};
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<KGlobalAccelHotkeys*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssx)"))) return;
    const gchar* component = nullptr;
    const gchar* action = nullptr;
    gint64 timestamp = 0;
    g_variant_get(params, "(&s&sx)", &component, &action, &timestamp);
    if (self->component_ != component) return;
    for (const auto& a : self->actions_)
      if (a.name == action) {
        KeyCombo combo = a.combo;  // the handler may change the registrations
        auto transition =
            std::strcmp(signal, "globalShortcutPressed") == 0 ? KeyTransition::Pressed : KeyTransition::Released;
        if (self->on_key) self->on_key(combo, transition);
        return;
      }
  }

  GObjectPtr<GDBusConnection> bus_;
  std::string component_;
  std::string friendly_;
  std::vector<guint> subscriptions_;
  std::vector<Action> actions_;
};

// The service first, the X11 key grab for what it does not take.
class SessionHotkeys final : public HotkeyBackend {
 public:
  explicit SessionHotkeys(std::unique_ptr<HotkeyBackend> service) : service_(std::move(service)) {
    service_->on_key = [this](const KeyCombo& c, KeyTransition t) {
      if (on_key) on_key(c, t);
    };
  }

  VoidResult grab(const KeyCombo& combo) override {
    std::string name = kglobalaccel_action_name(combo);
    auto by_service = service_->grab(combo);
    if (by_service) {
      log_lib().info("[SHORTCUT] {} is a global shortcut of {} (KDE global shortcuts)", name, kService);
      return {};
    }
    log_lib().warn("[SHORTCUT] {} did not take {} ({}): X11 key grab on XWayland instead", kService, name,
                   by_service.error());
    if (!x11_) {
      auto opened = open_x11_hotkeys();
      if (!opened) return make_error(by_service.error() + "; " + opened.error());
      x11_ = std::move(*opened);
      x11_->on_key = [this](const KeyCombo& c, KeyTransition t) {
        if (on_key) on_key(c, t);
      };
    }
    return x11_->grab(combo);
  }

  void ungrab(const KeyCombo& combo) override {
    service_->ungrab(combo);
    if (x11_) x11_->ungrab(combo);
  }

 private:
  std::unique_ptr<HotkeyBackend> service_;
  std::unique_ptr<HotkeyBackend> x11_;
};

}  // namespace

bool session_has_shortcut_service() {
  static std::once_flag once;
  static bool present = false;
  std::call_once(once, [] { present = kglobalaccel_in_session(); });
  return present;
}

Result<std::unique_ptr<HotkeyBackend>> open_session_hotkeys() {
  if (session_has_shortcut_service()) {
    if (GDBusConnection* bus = session_bus()) {
      log_lib().info("[SHORTCUT] Global shortcuts through {} on the session bus", kService);
      return std::unique_ptr<HotkeyBackend>(
          std::make_unique<SessionHotkeys>(std::make_unique<KGlobalAccelHotkeys>(bus)));
    }
  }
  if (wayland_session()) log_lib().info("[SHORTCUT] Global shortcuts through X11 key grabs on XWayland");
  return open_x11_hotkeys();
}

}  // namespace quillory
