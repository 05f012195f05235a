/*
 * Each clipboard or key method becomes one blocking D-Bus call on the caller's thread, while the
 * signals subscribed for the session are dispatched by a GLib loop on a thread the session owns
 * and passed to the current listener. A session is usable only after open() has connected, created
 * the remote session, subscribed, started the loop and called Start, in that order. The flag
 * closed_ links the two sides: the end of the session or of its connection sets it, and shared()
 * reads it to decide whether the held session can still be given out.
 */
#include "shell/wayland/remote_desktop.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/glib_ptr.hpp"
#include "shell/wayland/wayland_connection.hpp"

namespace quillory::wayland {

namespace {

constexpr const char* kObjectPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kInterface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 5000;

// The text of a failed call, freed: without the remote error's name, which GDBus puts before the
// text and which says nothing to a person.
std::string dbus_error_text(GError* error) {
  // The strip call needs an error to work on, so a null one goes straight on to the fallback text.
  if (error) g_dbus_error_strip_remote_error(error);
  return take_error(error, "unknown D-Bus error");
}

// The session bus's address, when the session has one: GIO would otherwise start a bus of its own
// for the X display, which no compositor is on.
std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable set to the empty string counts as unset, here and for the runtime directory below.
  if (address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  // With an error code, a path that cannot be examined reads as absent instead of throwing.
  std::error_code ec;
  const auto socket = std::filesystem::path(runtime) / "bus";
  if (!std::filesystem::exists(socket, ec)) return std::nullopt;
  // With XDG_RUNTIME_DIR=/run/user/1000 and a "bus" entry in it, this gives
  // unix:path=/run/user/1000/bus.
  return "unix:path=" + socket.string();
}

// Owns the connection, the main context with its loop, and the thread that runs them. The D-Bus
// callbacks get a plain pointer to this object, so the destructor has to detach them before any
// member goes.
class Session final : public RemoteDesktopSession {
 public:
  Session() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  // Also runs after an open() that failed halfway, so each step first checks that its resource was
  // made. The handlers go first, then the loop's thread, then the connection, and last the loop
  // and context that the thread was using.
  ~Session() override {
    if (closed_handler_) g_signal_handler_disconnect(connection_, closed_handler_);
    if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    if (thread_.joinable()) {
      // Quit from inside the loop: a quit before the thread's loop runs would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      // Attaching gives the context a reference of its own, so the unref that follows drops only
      // ours.
      g_source_attach(quit, context_);
      g_source_unref(quit);
      thread_.join();
    }
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Called once, before any other method. After an error the object is fit only for destruction,
  // which releases whatever had been set up by then.
  VoidResult open() {
    auto address = session_bus_address();
    if (!address) return make_error("the session has no D-Bus session bus");
    GError* error = nullptr;
    // Connecting by address gives a connection that is not shared with other GIO users in the
    // process, so the destructor may close it. The message-bus flag makes GIO register with the
    // bus, without which the bus would route no calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) return make_error("the session bus could not be reached: " + dbus_error_text(error));
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // The bus gone (or mutter's end of it): the session went with it.
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(on_connection_closed), this);

    // The service's unique name: its signals come from it, and are matched on it.
    const GVariantPtr owner(g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetNameOwner",
                                                        g_variant_new("(s)", kRemoteDesktopName), G_VARIANT_TYPE("(s)"),
                                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!owner) {
      // The error is matched before its text is taken, because dbus_error_text frees it.
      const bool missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      const std::string why = dbus_error_text(error);
      if (missing) return make_error(std::string("the session bus has no ") + kRemoteDesktopName);
      return make_error("the session bus did not answer: " + why);
    }
    const gchar* unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    // The "&" formats here and for the path below lend a pointer into the reply, so the text is
    // copied to outlive it.
    peer_ = unique;

    // Without auto-start, an absent service fails the call instead of being launched by the bus.
    const GVariantPtr created(g_dbus_connection_call_sync(
        connection_, kRemoteDesktopName, kObjectPath, kInterface, "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error));
    if (!created) return make_error("no remote-desktop session: " + dbus_error_text(error));
    const gchar* path = nullptr;
    g_variant_get(created.get(), "(&o)", &path);
    path_ = path;

    // The signals are delivered in the context that was the thread's default when subscribing.
    g_main_context_push_thread_default(context_);
    // A null member name takes every signal of the session interface, and the path limits them to
    // this session. Subscribing before Start means that signals sent as the session starts are not
    // missed; they queue in context_ until the loop runs.
    subscription_ =
        g_dbus_connection_signal_subscribe(connection_, peer_.c_str(), kSessionInterface, nullptr, path_.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // A context belongs to one thread at a time, so this thread gives it up before the new one
    // takes it over for its loop.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    if (auto started = call("Start", nullptr); !started)
      return make_error("the remote-desktop session did not start: " + started.error());
    return {};
  }

  VoidResult notify_keysym(std::uint32_t keysym, bool pressed) override {
    return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE));
  }

  // Replaces the whole listener. A callback already running holds its own reference to the old
  // one, which may therefore still be called briefly after this returns.
  void set_clipboard_listener(ClipboardListener listener) override {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::make_shared<ClipboardListener>(std::move(listener));
  }

  VoidResult enable_clipboard() override {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    return call("EnableClipboard", g_variant_new("(a{sv})", &options));
  }

  VoidResult unset_selection() override {
    // SetSelection without types.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    return call("SetSelection", g_variant_new("(a{sv})", &options));
  }

  Result<int> selection_read(const std::string& mime) override {
    return call_for_fd("SelectionRead", g_variant_new("(s)", mime.c_str()));
  }

  // For {"UTF8_STRING", "STRING"} the argument is ({'mime-types': <['UTF8_STRING', 'STRING']>},):
  // a bare string array inside the options, not the tuple that the owner signal carries.
  VoidResult set_selection(const std::vector<std::string>& types) override {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& t : types) g_variant_builder_add(&list, "s", t.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&list));
    return call("SetSelection", g_variant_new("(a{sv})", &options));
  }

  Result<int> selection_write(std::uint32_t serial) override {
    return call_for_fd("SelectionWrite", g_variant_new("(u)", serial));
  }

  void selection_write_done(std::uint32_t serial, bool success) override {
    (void)call("SelectionWriteDone", g_variant_new("(ub)", serial, success ? TRUE : FALSE));
  }

 private:
  // Blocks for up to kCallTimeoutMs, 5 seconds. `args` arrives as a floating reference that the
  // D-Bus call consumes, so callers free nothing. The reply's content is ignored; only its
  // presence tells success.
  VoidResult call(const char* method, GVariant* args) {
    GError* error = nullptr;
    const GVariantPtr reply(
        g_dbus_connection_call_sync(connection_, kRemoteDesktopName, path_.c_str(), kSessionInterface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error));
    if (!reply) return make_error(std::string(method) + ": " + dbus_error_text(error));
    return {};
  }

  // The "h" value in the reply is not a descriptor but an index into the list sent beside it: 0
  // means the first one. g_unix_fd_list_get duplicates that entry, so the result stays open after
  // the list is freed and belongs to the caller.
  Result<int> call_for_fd(const char* method, GVariant* args) {
    GError* error = nullptr;
    GUnixFDList* given = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, kRemoteDesktopName, path_.c_str(), kSessionInterface, method, args, G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &given, nullptr, &error));
    // Wrapped before the reply is checked, so that the list is released on the error path too.
    const GObjectPtr<GUnixFDList> fds(given);
    if (!reply) return make_error(dbus_error_text(error));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    int fd = -1;
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds.get()))
      fd = g_unix_fd_list_get(fds.get(), index, &error);
    // `error` is set only when duplicating failed; a missing list or an index out of range leaves
    // it null.
    if (fd < 0)
      return make_error(std::string(method) + ": no descriptor in the answer" +
                        (error ? ": " + dbus_error_text(error) : std::string()));
    return fd;
  }

  // Hands out a counted reference and drops the lock, so callbacks run unlocked and may themselves
  // set a new listener without deadlock.
  std::shared_ptr<ClipboardListener> listener() {
    std::lock_guard lock(listener_mutex_);
    return listener_;
  }

  // The connection's end and the "Closed" signal can both report the same loss. The exchange lets
  // the first one through, so `closed` is called at most once.
  static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Session*>(data);
    if (self->closed_.exchange(true)) return;
    if (auto l = self->listener(); l && l->closed) l->closed();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Session*>(data);
    const std::string signal = name ? name : "";
    // Marked before looking for a listener, so shared() learns of the end even when none is set.
    if (signal == "Closed" && self->closed_.exchange(true)) return;
    auto l = self->listener();
    if (!l) return;
    if (signal == "SelectionOwnerChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
      const GVariantPtr options(g_variant_get_child_value(parameters, 0));
      std::vector<std::string> types;
      // mutter sends the list inside a tuple, "(as)"; a bare "as" is taken too.
      GVariantPtr list(g_variant_lookup_value(options.get(), "mime-types", nullptr));
      if (list && g_variant_is_of_type(list.get(), G_VARIANT_TYPE("(as)")))
        list.reset(g_variant_get_child_value(list.get(), 0));
      // A list of any other type is dropped, which leaves `types` empty and so reports an emptied
      // clipboard.
      if (list && !g_variant_is_of_type(list.get(), G_VARIANT_TYPE("as"))) list.reset();
      if (list) {
        GVariantIter it;
        g_variant_iter_init(&it, list.get());
        const gchar* type = nullptr;
        while (g_variant_iter_next(&it, "&s", &type)) types.emplace_back(type);
      }
      gboolean own = FALSE;
      // The lookup leaves `own` untouched when the key is absent or not a boolean, so the owner
      // then counts as another program.
      g_variant_lookup(options.get(), "session-is-owner", "b", &own);
      if (l->owner_changed) l->owner_changed(std::move(types), own);
    } else if (signal == "SelectionTransfer" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) {
      const gchar* mime = nullptr;
      guint32 serial = 0;
      g_variant_get(parameters, "(&su)", &mime, &serial);
      if (l->transfer) l->transfer(mime ? mime : "", serial);
    } else if (signal == "Closed") {
      if (l->closed) l->closed();
    }
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  std::string peer_;
  std::string path_;
  // Zero in either handler id means not connected, which the destructor relies on.
  guint subscription_ = 0;
  gulong closed_handler_ = 0;
  // Guards the pointer listener_, not the calls made through it.
  std::mutex listener_mutex_;
  std::shared_ptr<ClipboardListener> listener_;

 public:
  // Atomic because signal handlers write it while shared() reads it under a mutex they do not
  // take. Public so that shared() can reach it.
  std::atomic<bool> closed_{false};
};

}  // namespace

// The lock is held through open(), so callers arriving together wait for one session instead of
// making two. It is stored only once opened. A replaced session lives on until its last holder
// lets go.
Result<std::shared_ptr<RemoteDesktopSession>> RemoteDesktopSession::shared() {
  static std::mutex mutex;
  // Never destroyed: the session ends with the program's connection, when the program ends.
  static auto* held = new std::shared_ptr<RemoteDesktopSession>();
  std::lock_guard lock(mutex);
  // A session mutter closed (it restarted, say) is made anew.
  if (*held && !static_cast<Session&>(**held).closed_) return *held;
  if (wayland_global_hidden(kRemoteDesktopName))
    return make_error(std::string("the session bus has no ") + kRemoteDesktopName);
  auto session = std::make_shared<Session>();
  if (auto opened = session->open(); !opened) return opened.failure();
  *held = session;
  return *held;
}

}  // namespace quillory::wayland
