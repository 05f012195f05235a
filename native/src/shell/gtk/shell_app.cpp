// The application's lifecycle: GtkApplication and its one instance, the start-up, the main window
// with its web view, events, quit signals, and the registry where commands and plugins plug in.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>

#include "common/atomic_file.hpp"
#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"
#include "manifest/build_kind.hpp"
#include "manifest/build_settings.hpp"
#include "manifest/context.hpp"
#include "manifest/loopback_backend.hpp"
#include "manifest/permissions.hpp"
#include "shell/api/application.hpp"
#include "shell/api/hotkey.hpp"
#include "shell/commands/command_router.hpp"
#include "shell/commands/core_commands.hpp"
#include "shell/event_bus.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/inject.hpp"
#include "shell/gtk/ipc_transport.hpp"
#include "shell/gtk/key_handback.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/scheme_response.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/gtk/web_memory.hpp"
#include "shell/gtk/web_sandbox.hpp"
#include "shell/gtk/web_view.hpp"
#include "shell/paths.hpp"
#include "shell/wayland/wayland_connection.hpp"

namespace quillory {

namespace {

std::string page_origin() { return kPageOrigin; }
std::string ipc_base() { return std::string(kIpcOrigin) + "/"; }

class GtkShell final : public AppHandle, public Application {
 public:
  GtkShell(std::shared_ptr<const AppContext> ctx, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
           InvokeHook invoke, WindowEventHook window_event, LogFolderHook log_folder)
      : ctx_(std::move(ctx)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        invoke_(std::move(invoke)),
        window_event_(std::move(window_event)),
        log_folder_(std::move(log_folder)),
        bus_([this](const std::string& label, const std::vector<EventBus::PageListener>& listeners,
                    const std::string& event,
                    const Json& payload) { deliver_to_page(label, listeners, event, payload); }),
        ipc_(IpcTransport::Host{[this] { return webview_.get(); },
                                [this](WebKitWebView* view) { return is_local_main(view); },
                                [this] { return main_->label(); },
                                [this](Invocation inv, bool local) { router_.dispatch(std::move(inv), local); }}) {}

  ~GtkShell() override {
    key_handback_.reset();
    if (webview_) g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(webview_.get())), this);
    webview_.reset();
    web_context_.reset();
    app_.reset();
  }

  VoidResult start(int argc, char** argv) {
    // The window runs on the session's XWayland in a Wayland session; the paste keystroke and the
    // focused window's name go to the compositor itself (shell/wayland). Before GTK opens its display.
    if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      log_lib().info("[STARTUP] Wayland session ({}): using its X11 display", wayland);
    gdk_set_allowed_backends("x11");
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
    argc_ = argc;
    argv_ = argv;
    automation_ = build::test_build && has_arg("--automation");
    // The test build names the platform commands it registers and grants, and ends: the page's
    // tests hold its own list of commands against them.
    if (build::test_build && has_arg("--list-commands")) {
      list_platform_commands();
      std::exit(0);
    }
    if (automation_) admit_test_backend();
    // These ask WebKit to open a remote inspector on a socket; only test builds may.
    if (!build::test_build) {
      g_unsetenv("WEBKIT_INSPECTOR_SERVER");
      g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }

    // Software GL only: GDK would load the GL driver at display open and make GL contexts to rank
    // visuals for GL, which nothing here draws with (see web_memory.hpp); a value of the user's own stays.
    // A window that can let the desktop through keeps GDK's GL: while the page is translucent it is
    // drawn on WebKit's accelerated path, which needs it (see choose_drawing_path).
    software_gl_ = gl_is_software();
    const bool translucent_window = !ctx_->config.windows.empty() && ctx_->config.windows.front().transparent;
    if (software_gl_ && !translucent_window) g_setenv("GDK_GL", "disable", FALSE);

    // The sandbox probe spawns bubblewrap and waits for it: it runs while GTK opens the display.
    auto sandbox_probe = std::async(std::launch::async, probe_bubblewrap);

    app_.reset(gtk_application_new(ctx_->config.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(app_.get(), "command-line", G_CALLBACK(on_command_line), this);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, &err)) {
      GErrorPtr error(err);
      return make_error(std::string("cannot register the application: ") + (error ? error->message : "unknown error"));
    }
    if (g_application_get_is_remote(G_APPLICATION(app_.get()))) {
      // A second launch: hand the command line to the running instance and end.
      g_application_run(G_APPLICATION(app_.get()), argc, argv);
      std::exit(0);
    }
    watch_quit_signals();
    // The log folders hold nothing that cannot be made again: a link planted there is replaced.
    // First, so that whatever stops the start from here on is in the log file.
    const auto log_dir = app_log_dir();
    for (const auto& dir : {log_dir.parent_path(), log_dir})
      if (auto s = make_own_dir(dir, /*replace_link=*/true); !s) return make_error("the log folder " + s.error());
    if (log_folder_) log_folder_(log_dir);
    if (auto s = check_private_dir(app_data_dir(), ::geteuid()); !s) return make_error("the data folder " + s.error());
    // This is the one instance now, so no write of ours can be under way: what a killed write left
    // goes before anything reads the folder.
    if (int n = remove_stale_temporaries(app_data_dir()); n > 0)
      log_lib().info("[STARTUP] Removed {} temporary file(s) left by an interrupted write", n);
    auto sandbox = decide_web_sandbox([&sandbox_probe] { return sandbox_probe.get(); });
    if (!sandbox) return make_error(sandbox.error());
    sandbox_ = *sandbox;

    for (auto& p : plugins_) p->register_commands(router_);
    register_core_commands(router_, *this, bus_, *ctx_);
    router_.set_own_commands([this](Invocation inv) {
      if (invoke_)
        invoke_(*this, std::move(inv));
      else
        inv.respond(Reply::fail("Command " + inv.command + " not found"));
    });

    create_main_window();
    // The web process takes longest to start: it boots while the plugins and the set-up run. The
    // page's requests wait for the main loop, which runs only once all of them are done.
    load_page();
    for (auto& p : plugins_) {
      if (auto s = p->initialize(*this); !s) return make_error("plugin " + p->name() + ": " + s.error());
    }
    if (setup_) {
      if (auto s = setup_(*this); !s) return make_error("setup failed: " + s.error());
    }
    return {};
  }

  // Application
  AppHandle& handle() override { return *this; }
  int run(RunEventHook on_run_event) override {
    run_event_ = std::move(on_run_event);
    if (run_event_) run_event_(*this, RunEvent::Ready);
    g_application_run(G_APPLICATION(app_.get()), argc_, argv_);
    if (run_event_) run_event_(*this, RunEvent::Exit);
    return exit_code_;
  }

  // EventSink
  void emit(const std::string& event, const Json& payload) override {
    if (on_main_thread()) {
      bus_.emit(event, payload);
      return;
    }
    run_on_main([this, event, payload] { bus_.emit(event, payload); });
  }

  // AppHandle
  std::shared_ptr<Window> get_window(std::string_view label) override {
    if (main_ && main_->label() == label) return main_;
    return nullptr;
  }

  void exit(int code) override {
    run_on_main([this, code] {
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
      if (run_event_) run_event_(*this, RunEvent::ExitRequested);
      g_application_quit(G_APPLICATION(app_.get()));
    });
  }

  void run_on_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) override {
    return bus_.listen_native(event, std::move(handler));
  }
  void unlisten(ListenerId id) override { bus_.unlisten_native(id); }

  const std::vector<std::string>& launch_args() const override { return args_; }

  void send_to_channel(const std::string& window_label, std::uint64_t channel_id, const Json& message) override {
    run_on_main([this, window_label, channel_id, message] {
      if (!webview_ || !main_ || main_->label() != window_label) return;
      call_page_function(kChannelDeliveryFunction,
                         {{"channel", std::to_string(channel_id)},
                          {"message", message.dump(-1, ' ', false, Json::error_handler_t::replace)}});
    });
  }

  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) override {
    // Our own folders in the runtime folder: a link planted there is replaced, never written through.
    for (const auto& dir : {runtime_dir(), runtime_dir() / "tray"})
      if (auto s = make_own_dir(dir, /*replace_link=*/true); !s) return make_error("the tray icon folder " + s.error());
    remove_stale_temporaries(runtime_dir() / "tray");
    return create_gtk_tray(std::move(spec), runtime_dir() / "tray");
  }

  std::filesystem::path app_data_dir() const override { return user_data_dir(ctx_->config.identity.identifier); }
  std::filesystem::path app_log_dir() const override { return user_log_dir(ctx_->config.identity.identifier); }

  EventBus& bus() { return bus_; }

 private:
  void list_platform_commands() {
    for (auto& p : plugins_) p->register_commands(router_);
    register_core_commands(router_, *this, bus_, *ctx_);
    for (const auto& key : router_.plugin_keys()) std::printf("command %s\n", key.c_str());
    for (const auto& key : granted_command_keys()) std::printf("granted %s\n", key.c_str());
    std::fflush(stdout);
  }

  bool has_arg(const char* a) const {
    for (const auto& s : args_)
      if (s == a) return true;
    return false;
  }

  std::filesystem::path runtime_dir() const {
    const char* rt = g_get_user_runtime_dir();
    return std::filesystem::path(rt ? rt : g_get_tmp_dir()) / ctx_->config.identity.identifier;
  }

  // A logout, a shutdown or `kill` ends the program the way the tray's Quit does. The signals are
  // taken from here on; they are acted on once the event loop runs.
  void watch_quit_signals() {
    for (auto& watch : quit_signals_) {
      watch.shell = this;
      g_unix_signal_add(watch.number, on_quit_signal, &watch);
    }
  }

  static gboolean on_quit_signal(gpointer data) {
    auto* watch = static_cast<QuitSignalWatch*>(data);
    log_lib().info("[APP] {} received - quitting", watch->name);
    if (watch->shell->run_event_) watch->shell->run_event_(*watch->shell, RunEvent::QuitSignal);
    return G_SOURCE_CONTINUE;
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!g_application_command_line_get_is_remote(cmdline)) return 0;  // our own launch
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    std::string dir = cwd ? cwd : "";
    for (auto& p : shell->plugins_) p->on_second_instance(*shell, args, dir);
    return 0;
  }

  void create_main_window() {
    const WindowConfig& wc = ctx_->config.windows.front();
    main_ = std::make_shared<GtkMainWindow>(app_.get(), wc);
    if (!ctx_->default_window_icon.empty()) {
      GBytesPtr px(g_bytes_new(ctx_->default_window_icon.data(), ctx_->default_window_icon.size()));
      GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(px.get(), GDK_COLORSPACE_RGB, TRUE, 8, AppContext::kIconSize,
                                                           AppContext::kIconSize, AppContext::kIconSize * 4));
      gtk_window_set_icon(main_->gtk(), icon.get());
    }
    main_->on_event = [this](const WindowEvent& ev) { on_window_event(ev); };

    std::string data_dir = (app_data_dir() / "webview").string();
    std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / ctx_->config.identity.identifier).string();
    // The webview's folders are made here, as ours, so it never writes through a planted link.
    for (const auto& dir : {data_dir, cache_dir})
      if (auto s = make_own_dir(dir, /*replace_link=*/true); !s)
        log_lib().error("[STARTUP] The webview folder {}", s.error());
    WebViewSpec spec;
    spec.data_dir = data_dir;
    spec.cache_dir = cache_dir;
    spec.sandbox = sandbox_;
    spec.automation = automation_;
    spec.software_gl = software_gl_;
    spec.transparent = wc.transparent;
    spec.schemes = {{kPageScheme, on_page_request, this},
                    {kIpcScheme, IpcTransport::on_request, &ipc_},
                    {kAssetScheme, on_asset_request, nullptr}};
    spec.init_script =
        host_init_script(page_origin(), ipc_base(), wc.label, wayland_session() && !session_has_shortcut_service());
    for (auto& p : plugins_) {
      std::string extra = p->init_script();
      if (!extra.empty()) spec.init_script += "\n" + extra;
    }
    // Automation sessions (test builds only) ask the page to publish its stores for the tests.
    if (automation_) spec.init_script += "\nwindow.__E2E_TEST__ = true;\n" + loopback_backend_script();
    spec.on_translucency = G_CALLBACK(on_translucency_message);
    spec.translucency_data = this;
    WebView web = create_web_view(spec);
    web_context_.reset(web.context);
    webview_.reset(web.view);
    if (wc.transparent)
      g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(webview_.get())), "composited-changed",
                       G_CALLBACK(on_composited_changed), this);
    g_signal_connect(webview_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webview_.get(), "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    // An automation session that ends closes its browsing context: the program ends with it, as a
    // browser would, instead of living on after its driver.
    if (automation_) g_signal_connect(webview_.get(), "close", G_CALLBACK(on_automation_close), this);
    gtk_container_add(GTK_CONTAINER(main_->gtk()), GTK_WIDGET(webview_.get()));
    gtk_widget_show(GTK_WIDGET(webview_.get()));
    key_handback_ = std::make_unique<KeyHandback>(GTK_WIDGET(main_->gtk()), GTK_WIDGET(webview_.get()));
  }

  void load_page() {
    const std::string& url = ctx_->config.windows.front().url;
    webkit_web_view_load_uri(webview_.get(), (page_origin() + "/" + url).c_str());
  }

  void on_window_event(const WindowEvent& ev) {
    for (auto& p : plugins_) p->on_window_event(*this, *main_, ev);
    if (window_event_) window_event_(*this, *main_, ev);
    switch (ev.kind) {
      case WindowEventKind::Focused:
      case WindowEventKind::Blurred:
        emit("window-focus-changed", Json(ev.kind == WindowEventKind::Focused));
        break;
      case WindowEventKind::Shown:
      case WindowEventKind::Hidden:
        emit("window-visibility-changed", Json(ev.kind == WindowEventKind::Shown));
        break;
      case WindowEventKind::Resized: {
        auto g = main_->geometry();
        if (g) emit("window-resized", Json{{"width", g->width}, {"height", g->height}});
        break;
      }
      case WindowEventKind::Destroyed:
        if (!exiting_) {
          exiting_ = true;
          if (run_event_) run_event_(*this, RunEvent::ExitRequested);
        }
        break;
      default:
        break;
    }
  }

  // Only the main webview showing the program's own origin is answered.
  bool is_local_main(WebKitWebView* view) const {
    if (view != webview_.get()) return false;
    const char* uri = webkit_web_view_get_uri(view);
    std::string prefix = page_origin() + "/";
    return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view != shell->webview_.get())
      return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "request refused");
    answer_page_request(request, *shell->ctx_, shell->automation_);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer) { refuse_asset_request(request); }

  // The page is loaded afresh; native listeners hear that whatever the old page held is gone.
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    log_lib().error("[WINDOW] Web process ended ({}); reloading the page", static_cast<int>(reason));
    webkit_web_view_reload(view);
    static_cast<GtkShell*>(self)->emit(std::string(kWebProcessEndedEvent), nullptr);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A reload forgets the page's callbacks; drop the listeners that pointed at them.
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(self)->bus_.clear_page("main");
    if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(self)->mark_window_opacity();
  }

  // Without a compositing manager nothing behind the window can show through, and the screen
  // would show the page's translucent areas blended with black: the page is told to paint them
  // opaque (data-window-opaque on its root) until a compositor runs again.
  void mark_window_opacity() {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(webview_.get()));
    const char* script = gdk_screen_is_composited(screen)
                             ? "document.documentElement.removeAttribute('data-window-opaque');"
                             : "document.documentElement.setAttribute('data-window-opaque', '');";
    webkit_web_view_evaluate_javascript(webview_.get(), script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void on_composited_changed(GdkScreen*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->webview_) {
      shell->mark_window_opacity();
      shell->choose_drawing_path();
    }
  }

  static void on_translucency_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    shell->translucent_page_ = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    shell->choose_drawing_path();
  }

  // On software GL the page is drawn without accelerated compositing (web_memory.hpp), and on that
  // path WebKit lays each partial update over what it drew before: translucent areas pile up into
  // opaque ones, and a page that was opaque once stays so after its background turned translucent.
  // While the page is translucent and a compositor shows it, it is drawn on the accelerated path,
  // which composes every frame anew.
  void choose_drawing_path() {
    if (!software_gl_ || !webview_) return;
    const bool accelerated =
        translucent_page_ && gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(webview_.get())));
    if (accelerated == accelerated_) return;
    accelerated_ = accelerated;
    set_accelerated_compositing(webview_.get(), accelerated);
    log_lib().info("[WINDOW] Translucent page: accelerated compositing {}", accelerated ? "on" : "off");
  }

  // End-to-end tests point an automation session at the loopback stand-ins of the hosted backend
  // and of the completion service.
  static void admit_test_backend() {
    if (const char* completion = g_getenv("QUILLORY_TEST_COMPLETION_URL"))
      if (auto url = parse_loopback_completion(completion)) admit_loopback_completion(std::move(*url));
    const char* url = g_getenv("QUILLORY_TEST_BACKEND_URL");
    const char* key = g_getenv("QUILLORY_TEST_BACKEND_ANON_KEY");
    if (!url || !key) return;
    if (auto backend = parse_loopback_backend(url, key)) admit_loopback_backend(std::move(*backend));
  }

  static void on_automation_close(WebKitWebView*, gpointer self) {
    log_lib().info("[APP] Automation session closed the window - exiting");
    static_cast<GtkShell*>(self)->exit(0);
  }

  void deliver_to_page(const std::string& label, const std::vector<EventBus::PageListener>& listeners,
                       const std::string& event, const Json& payload) {
    if (!webview_ || !main_ || main_->label() != label) return;
    const auto call = page_delivery_arguments(listeners, event, payload);
    call_page_function(kPageDeliveryFunction,
                       {{"listeners", call.listeners}, {"event", call.event}, {"payload", call.payload}});
  }

  // Runs one of the fixed delivery functions in the page's main world, in the order of the calls
  // (each is one message to the web process, as evaluating a script is).
  // Its arguments are strings, by name.
  void call_page_function(const char* body, std::initializer_list<std::pair<const char*, std::string>> args) {
    GVariantBuilder vars;
    g_variant_builder_init(&vars, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : args)
      g_variant_builder_add(&vars, "{sv}", name, g_variant_new_string(value.c_str()));
    webkit_web_view_call_async_javascript_function(webview_.get(), body, -1, g_variant_builder_end(&vars), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  struct QuitSignalWatch {
    int number;
    const char* name;
    GtkShell* shell = nullptr;
  };
  std::array<QuitSignalWatch, 3> quit_signals_{{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

  std::shared_ptr<const AppContext> ctx_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHook invoke_;
  WindowEventHook window_event_;
  LogFolderHook log_folder_;
  RunEventHook run_event_;
  EventBus bus_;
  CommandRouter router_;
  IpcTransport ipc_;
  GObjectPtr<GtkApplication> app_;
  std::shared_ptr<GtkMainWindow> main_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitWebView> webview_;
  std::unique_ptr<KeyHandback> key_handback_;
  std::vector<std::string> args_;
  int argc_ = 0;
  char** argv_ = nullptr;
  bool automation_ = false;
  bool sandbox_ = true;
  bool software_gl_ = false;
  bool translucent_page_ = false;  // the page's root carries data-transparent
  bool accelerated_ = false;       // software GL: the page is drawn with accelerated compositing
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace

ApplicationBuilder& ApplicationBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::invoke_handler(InvokeHook hook) {
  invoke_ = std::move(hook);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::on_log_folder(LogFolderHook hook) {
  log_folder_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Application>> ApplicationBuilder::build(std::shared_ptr<const AppContext> context, int argc,
                                                               char** argv) {
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(plugins_), std::move(setup_),
                                          std::move(invoke_), std::move(window_event_), std::move(log_folder_));
  if (auto s = shell->start(argc, argv); !s) return make_error(s.error());
  return std::unique_ptr<Application>(std::move(shell));
}

}  // namespace quillory
