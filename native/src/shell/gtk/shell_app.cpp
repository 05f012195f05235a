// The application shell: GtkApplication, the main window with its webview, the page and IPC
// schemes, events, and the registry where commands and plugins plug in.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cstring>
#include <optional>
#include <filesystem>
#include <unistd.h>

#include "manifest/build_kind.hpp"
#include "manifest/build_settings.hpp"
#include "manifest/context.hpp"
#include "manifest/loopback_backend.hpp"
#include "manifest/permissions.hpp"
#include "manifest/updater_report.hpp"
#include "common/atomic_file.hpp"
#include "shell/api/application.hpp"
#include "shell/commands/command_router.hpp"
#include "shell/commands/core_commands.hpp"
#include "shell/event_bus.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/inject.hpp"
#include "shell/gtk/key_handback.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/gtk/web_memory.hpp"
#include "shell/gtk/web_sandbox.hpp"
#include "shell/ipc_headers.hpp"
#include "shell/ipc_limits.hpp"
#include "shell/paths.hpp"
#include "shell/wayland/wayland_connection.hpp"

namespace quillory {

namespace {

std::string page_origin() { return kPageOrigin; }
std::string ipc_base() { return std::string(kIpcOrigin) + "/"; }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The program's own logger (its lines reach the log file), or the default one before it exists.
spdlog::logger& lib_log() {
  auto named = spdlog::get("quillory_lib");
  return named ? *named : *spdlog::default_logger();
}

void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& content_type, GBytes* body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  gsize len = g_bytes_get_size(body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(len));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  // The page sizes its buffer from this before the body arrives in the webview's small chunks.
  soup_message_headers_set_content_length(h, static_cast<goffset>(len));
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* b = g_bytes_new(text.data(), text.size());
  finish_request(request, status, "text/plain; charset=utf-8", b, headers);
  g_bytes_unref(b);
}

std::string percent_decode_all(const char* s) {
  GCharPtr d(g_uri_unescape_string(s, nullptr));
  return d ? std::string(d.get()) : std::string();
}

class GtkShell final : public AppHandle, public Application {
 public:
  GtkShell(std::shared_ptr<const AppContext> ctx, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
           InvokeHook invoke, WindowEventHook window_event)
      : ctx_(std::move(ctx)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        invoke_(std::move(invoke)),
        window_event_(std::move(window_event)),
        bus_([this](const std::string& label, const std::vector<EventBus::PageListener>& listeners,
                    const std::string& event, const Json& payload) { deliver_to_page(label, listeners, event, payload); }) {}

  ~GtkShell() override {
    key_handback_.reset();
    if (webview_) g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(webview_)), this);
    if (webview_) g_object_unref(webview_);
    if (web_context_) g_object_unref(web_context_);
    if (app_) g_object_unref(app_);
  }

  VoidResult start(int argc, char** argv) {
    // The window runs on the session's XWayland in a Wayland session; the paste keystroke and the
    // focused window's name go to the compositor itself (shell/wayland). Before GTK opens its display.
    if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      spdlog::info("[STARTUP] Wayland session ({}): using its X11 display", wayland);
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

    app_ = gtk_application_new(ctx_->config.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return make_error("cannot register the application: " + text);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      // A second launch: hand the command line to the running instance and end.
      g_application_run(G_APPLICATION(app_), argc, argv);
      std::exit(0);
    }
    watch_quit_signals();
    if (auto s = check_private_dir(app_data_dir(), ::geteuid()); !s) return make_error("the data folder " + s.error());
    // This is the one instance now, so no write of ours can be under way: what a killed write left
    // goes before anything reads the folder.
    if (int n = remove_stale_temporaries(app_data_dir()); n > 0)
      lib_log().info("[STARTUP] Removed {} temporary file(s) left by an interrupted write", n);
    // The log folders hold nothing that cannot be made again: a link planted there is replaced.
    const auto log_dir = app_log_dir();
    for (const auto& dir : {log_dir.parent_path(), log_dir})
      if (auto s = make_own_dir(dir, /*replace_link=*/true); !s) return make_error("the log folder " + s.error());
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
    g_application_run(G_APPLICATION(app_), argc_, argv_);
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
      g_application_quit(G_APPLICATION(app_));
    });
  }

  void run_on_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) override {
    return bus_.listen_native(event, std::move(handler));
  }
  void unlisten(ListenerId id) override { bus_.unlisten_native(id); }

  const std::vector<std::string>& launch_args() const override { return args_; }

  void send_to_channel(const std::string& window_label, std::uint64_t channel_id, const Json& message) override {
    run_on_main([this, window_label, channel_id, message] {
      if (!webview_ || !main_ || main_->label() != window_label) return;
      std::string js = "window.__QUILLORY_INTERNALS__&&window.__QUILLORY_INTERNALS__.runCallback(" +
                       std::to_string(channel_id) + "," +
                       message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
      webkit_web_view_evaluate_javascript(webview_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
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
    spdlog::info("[APP] {} received - quitting", watch->name);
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
    main_ = std::make_shared<GtkMainWindow>(app_, wc);
    if (!ctx_->default_window_icon.empty()) {
      GBytes* px = g_bytes_new(ctx_->default_window_icon.data(), ctx_->default_window_icon.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, AppContext::kIconSize,
                                                  AppContext::kIconSize, AppContext::kIconSize * 4);
      gtk_window_set_icon(main_->gtk(), icon);
      g_object_unref(icon);
      g_bytes_unref(px);
    }
    main_->on_event = [this](const WindowEvent& ev) { on_window_event(ev); };

    std::string data_dir = (app_data_dir() / "webview").string();
    std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / ctx_->config.identity.identifier).string();
    // The webview's folders are made here, as ours, so it never writes through a planted link.
    for (const auto& dir : {data_dir, cache_dir})
      if (auto s = make_own_dir(dir, /*replace_link=*/true); !s) lib_log().error("[STARTUP] The webview folder {}", s.error());
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    web_context_ = webkit_web_context_new_with_website_data_manager(data.get());
    // One local page that never navigates: no page cache, no cache of resources no page uses.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {kPageScheme, kIpcScheme, kAssetScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    }
    // Before the first web process starts: the page's process runs confined, seeing only what
    // WebKit gives it, with no access to the user's files.
    webkit_web_context_set_sandbox_enabled(web_context_, sandbox_ ? TRUE : FALSE);
    webkit_web_context_register_uri_scheme(web_context_, kPageScheme, on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, kIpcScheme, on_ipc_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, on_asset_request, this, nullptr);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = host_init_script(page_origin(), ipc_base(), wc.label, wayland_session());
    for (auto& p : plugins_) {
      std::string extra = p->init_script();
      if (!extra.empty()) script += "\n" + extra;
    }
    // Automation sessions (test builds only) ask the page to publish its stores for the tests.
    if (automation_) script += "\nwindow.__E2E_TEST__ = true;\n" + loopback_backend_script();
    if (software_gl_ && wc.transparent) {
      // The page marks its translucent background on its root element; the host draws it on the
      // path that can (choose_drawing_path).
      webkit_user_content_manager_register_script_message_handler(ucm, kTranslucencyChannel);
      g_signal_connect(ucm, (std::string("script-message-received::") + kTranslucencyChannel).c_str(),
                       G_CALLBACK(on_translucency_message), this);
      script += std::string("\n") + translucency_watch_script();
    }
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, QUILLORY_DEV ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, QUILLORY_DEV ? TRUE : FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_zoom_text_only(settings, FALSE);
    // With a GPU the hardware path stays (WebKit's default); see web_memory.hpp.
    if (software_gl_) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      spdlog::info("[STARTUP] Software GL only: accelerated compositing off");
    }

    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            automation_ ? TRUE : FALSE, nullptr));
    g_object_ref_sink(webview_);
    g_object_unref(ucm);
    g_object_unref(settings);
    GdkRGBA transparent{0, 0, 0, 0};
    if (wc.transparent) {
      webkit_web_view_set_background_color(webview_, &transparent);
      g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(webview_)), "composited-changed",
                       G_CALLBACK(on_composited_changed), this);
    }
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(webview_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(webview_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // An automation session that ends closes its browsing context: the program ends with it, as a
    // browser would, instead of living on after its driver.
    if (automation_) g_signal_connect(webview_, "close", G_CALLBACK(on_automation_close), this);
    gtk_container_add(GTK_CONTAINER(main_->gtk()), GTK_WIDGET(webview_));
    gtk_widget_show(GTK_WIDGET(webview_));
    key_handback_ = std::make_unique<KeyHandback>(GTK_WIDGET(main_->gtk()), GTK_WIDGET(webview_));
  }

  void load_page() {
    const std::string& url = ctx_->config.windows.front().url;
    webkit_web_view_load_uri(webview_, (page_origin() + "/" + url).c_str());
  }

  void on_window_event(const WindowEvent& ev) {
    for (auto& p : plugins_) p->on_window_event(*this, *main_, ev);
    if (window_event_) window_event_(*this, *main_, ev);
    switch (ev.kind) {
      case WindowEventKind::Focused:
      case WindowEventKind::Blurred:
        emit("window-focus-changed", Json(ev.kind == WindowEventKind::Focused));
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
    if (view != webview_) return false;
    const char* uri = webkit_web_view_get_uri(view);
    std::string prefix = page_origin() + "/";
    return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view != shell->webview_) {
      GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "request refused"));
      webkit_uri_scheme_request_finish_error(request, e.get());
      return;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Host must be ours; the path (still escaped) goes through the asset lookup chain.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    const AssetTable& table = *shell->ctx_->assets;
    std::optional<std::string> key;
    if (host == "localhost") key = asset_resolve(table, path);
    const EmbeddedAsset* asset = key ? asset_get(table, *key) : nullptr;
    if (!asset) {
      GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
      webkit_uri_scheme_request_finish_error(request, e.get());
      return;
    }
    auto bytes = brotli_decompress(asset->data, asset->size);
    if (!bytes) {
      GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "asset could not be decompressed"));
      webkit_uri_scheme_request_finish_error(request, e.get());
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    std::string mime = mime_type_for(*key);
    // Every response of the page origin carries the policy: a worker's script runs under the
    // policy of its own response, not the page's.
    auto policy =
        csp_with_loopback_backend(csp_with_scripts(shell->ctx_->served_policy(), asset_script_hashes(table, *key)));
    // Test builds' automation sessions only: the updater's loopback event report address.
    if (shell->automation_) policy = csp_with_updater_report(std::move(policy), build::app_updater_e2e_report_url);
    headers.emplace_back("Content-Security-Policy", csp_to_string(policy));
    if (key->size() >= 5 && key->compare(key->size() - 5, 5, ".html") == 0) mime += "; charset=utf-8";
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    finish_request(request, 200, mime, body, headers);
    g_bytes_unref(body);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    // The page requests nothing through the asset scheme; nothing is ever read from disk.
    GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
    webkit_uri_scheme_request_finish_error(request, e.get());
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  static Headers ipc_cors() { return ipc_answer_headers(page_origin()); }
  static Headers ipc_error_headers(ErrorCode code = ErrorCode::Failed) { return ipc_answer_headers(page_origin(), code); }

  // One request between its arrival and its answer. The answer is sent exactly once: by the
  // command, or, when the command dropped its responder without answering, by the destructor.
  struct PendingIpc {
    GtkShell* shell;
    WebKitURISchemeRequest* request;
    std::string command;
    std::atomic<bool> answered{false};

    PendingIpc(GtkShell* s, WebKitURISchemeRequest* r, std::string c) : shell(s), request(r), command(std::move(c)) {
      g_object_ref(request);
    }
    PendingIpc(const PendingIpc&) = delete;
    PendingIpc& operator=(const PendingIpc&) = delete;
    ~PendingIpc() {
      if (!answered.exchange(true)) {
        spdlog::error("[IPC] command {} ended without an answer", command);
        send(Reply::fail("Command " + command + " ended without an answer"), 500);
      } else {
        release();
      }
    }

    void answer(Reply reply) {
      if (answered.exchange(true)) return;
      send(std::move(reply), 400);
    }

   private:
    void release() {
      WebKitURISchemeRequest* r = request;
      if (!r) return;
      request = nullptr;
      if (on_main_thread())
        g_object_unref(r);
      else
        shell->run_on_main([r] { g_object_unref(r); });
    }

    void send(Reply reply, guint error_status) {
      WebKitURISchemeRequest* r = request;
      request = nullptr;
      if (!r) return;
      auto finish = [r, error_status, reply = std::move(reply)]() mutable {
        Headers cors = ipc_cors();
        switch (reply.kind) {
          case Reply::Kind::Json: {
            std::string text = reply.value.dump(-1, ' ', false, Json::error_handler_t::replace);
            GBytes* b = g_bytes_new(text.data(), text.size());
            finish_request(r, 200, "application/json", b, cors);
            g_bytes_unref(b);
            break;
          }
          case Reply::Kind::Bytes: {
            // The answer's buffer itself backs the response: an image of hundreds of MB is not copied.
            auto owned = std::make_unique<Bytes>(std::move(reply.bytes));
            GBytes* b = g_bytes_new_with_free_func(
                owned->data(), owned->size(), [](gpointer p) { std::unique_ptr<Bytes>(static_cast<Bytes*>(p)); },
                owned.get());
            owned.release();  // now the GBytes' to free
            finish_request(r, 200, "application/octet-stream", b, cors);
            g_bytes_unref(b);
            break;
          }
          case Reply::Kind::Error:
            finish_text(r, error_status, reply.error, ipc_error_headers(reply.code));
            break;
        }
        g_object_unref(r);
      };
      if (on_main_thread())
        finish();
      else
        shell->run_on_main(std::move(finish));
    }
  };

  // What the request's headers said, kept while its body is read.
  struct IpcBodyRead {
    GtkShell* shell;
    WebKitURISchemeRequest* request;
    GInputStream* in;
    std::string command;
    std::string content_type;
    std::optional<std::string> args_header;
    bool local;
    Bytes body;
  };

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    Headers cors = ipc_cors();
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string m = method ? method : "GET";
    if (m == "OPTIONS") {
      finish_text(request, 204, "", cors);
      return;
    }
    bool local = shell->is_local_main(view);
    SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (req_headers) {
      const char* origin = soup_message_headers_get_one(req_headers, "Origin");
      if (origin && page_origin() != origin) local = false;
    }
    if (view != shell->webview_) {
      finish_text(request, 403, "request refused: not the main window", ipc_error_headers());
      return;
    }
    if (m != "POST") {
      finish_text(request, 405, "IPC requests must use POST", ipc_error_headers());
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string command = percent_decode_all(raw_path ? raw_path : "");
    if (!command.empty() && command.front() == '/') command.erase(0, 1);

    const char* ctype = req_headers ? soup_message_headers_get_content_type(req_headers, nullptr) : nullptr;
    std::string content_type = ctype ? ctype : "application/json";
    std::optional<std::string> args_header;
    if (content_type == "application/octet-stream" && req_headers) {
      if (const char* a = soup_message_headers_get_one(req_headers, "Quillory-Args")) {
        if (std::strlen(a) > kMaxIpcArgsHeaderBytes) {
          finish_text(request, 413, ipc_args_header_too_large_text(command), ipc_error_headers());
          return;
        }
        args_header = a;
      }
    }
    // Refused from the declared length before anything is read; a body without one is
    // counted while it is read.
    goffset declared = req_headers ? soup_message_headers_get_content_length(req_headers) : 0;
    if (declared > 0 && static_cast<std::uint64_t>(declared) > kMaxIpcBodyBytes) {
      finish_text(request, 413, ipc_body_too_large_text(command), ipc_error_headers());
      return;
    }
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    auto* read = new IpcBodyRead{shell, request, in, std::move(command), std::move(content_type), std::move(args_header),
                                 local, {}};
    g_object_ref(request);
    if (declared > 0) read->body.reserve(static_cast<std::size_t>(declared));
    if (!in) {
      finish_ipc_read(read);
      return;
    }
    // Read off the event-loop's back: a large body arrives in pieces between other events.
    read_ipc_body(read);
  }

  static void read_ipc_body(IpcBodyRead* read) {
    g_input_stream_read_bytes_async(read->in, 1 << 20, G_PRIORITY_DEFAULT, nullptr, on_ipc_body_piece, read);
  }

  static void on_ipc_body_piece(GObject*, GAsyncResult* result, gpointer data) {
    auto* read = static_cast<IpcBodyRead*>(data);
    GError* err = nullptr;
    GBytes* piece = g_input_stream_read_bytes_finish(read->in, result, &err);
    if (!piece) {
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      fail_ipc_read(read, 400, "cannot read the IPC body for command " + read->command + ": " + text);
      return;
    }
    gsize n = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(piece, &n));
    if (n == 0) {
      g_bytes_unref(piece);
      finish_ipc_read(read);
      return;
    }
    if (read->body.size() + n > kMaxIpcBodyBytes) {
      g_bytes_unref(piece);
      fail_ipc_read(read, 413, ipc_body_too_large_text(read->command));
      return;
    }
    read->body.insert(read->body.end(), p, p + n);
    g_bytes_unref(piece);
    read_ipc_body(read);
  }

  static void end_ipc_read(IpcBodyRead* read) {
    if (read->in) g_object_unref(read->in);
    g_object_unref(read->request);
    delete read;
  }

  static void fail_ipc_read(IpcBodyRead* read, guint status, const std::string& text) {
    finish_text(read->request, status, text, ipc_error_headers());
    end_ipc_read(read);
  }

  static void finish_ipc_read(IpcBodyRead* read) {
    Invocation inv;
    inv.command = read->command;
    inv.window_label = read->shell->main_->label();
    const std::string command = read->command;
    try {
      std::string args_text;
      if (read->content_type == "application/octet-stream") {
        inv.body = std::move(read->body);
        inv.has_body = true;
        args_text = read->args_header ? percent_decode_all(read->args_header->c_str()) : std::string();
      } else {
        args_text.assign(read->body.begin(), read->body.end());
        Bytes().swap(read->body);
      }
      if (!json_depth_within(args_text, kMaxIpcJsonDepth)) return fail_ipc_read(read, 400, ipc_too_deep_text(command));
      inv.args = args_text.empty() ? Json::object() : Json::parse(args_text);
    } catch (const std::exception&) {
      return fail_ipc_read(read, 400, "invalid IPC body for command " + command + ": not valid JSON");
    }
    if (!inv.args.is_object())
      return fail_ipc_read(read, 400, "invalid IPC body for command " + command + ": arguments must be an object");

    auto pending = std::make_shared<PendingIpc>(read->shell, read->request, command);
    inv.respond = [pending](Reply reply) { pending->answer(std::move(reply)); };
    GtkShell* shell = read->shell;
    bool local = read->local;
    end_ipc_read(read);
    try {
      shell->router_.dispatch(std::move(inv), local);
    } catch (const std::exception& e) {
      spdlog::error("[IPC] command {} failed: {}", command, e.what());
      pending->answer(Reply::fail("Command " + command + " failed: " + e.what()));
    } catch (...) {
      spdlog::error("[IPC] command {} failed", command);
      pending->answer(Reply::fail("Command " + command + " failed"));
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      std::string prefix = page_origin() + "/";
      if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix) {
        spdlog::info("[WINDOW] Navigation to another origin refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The page needs no device, location, notification or clipboard access of the browser kind:
  // every such request is answered no, explicitly, rather than left to WebKit's default.
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    spdlog::info("[WINDOW] Permission request of the page denied ({})", G_OBJECT_TYPE_NAME(request));
    webkit_permission_request_deny(request);
    return TRUE;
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
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(webview_));
    const char* script = gdk_screen_is_composited(screen)
                             ? "document.documentElement.removeAttribute('data-window-opaque');"
                             : "document.documentElement.setAttribute('data-window-opaque', '');";
    webkit_web_view_evaluate_javascript(webview_, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void on_composited_changed(GdkScreen*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->webview_) {
      shell->mark_window_opacity();
      shell->choose_drawing_path();
    }
  }

  // Tells the host whenever the page's root element gains or loses data-transparent.
  static constexpr const char* kTranslucencyChannel = "quilloryTranslucency";
  static std::string translucency_watch_script() {
    const std::string handler = std::string("window.webkit.messageHandlers.") + kTranslucencyChannel;
    return "(() => {\n  const post = (on) => " + handler + R"JS(.postMessage(on);
  const watch = () => {
    const root = document.documentElement;
    let last = root.hasAttribute('data-transparent');
    post(last);
    new MutationObserver(() => {
      const on = root.hasAttribute('data-transparent');
      if (on !== last) post((last = on));
    }).observe(root, { attributes: true, attributeFilter: ['data-transparent'] });
  };
  if (document.documentElement) watch();
  else document.addEventListener('readystatechange', watch, { once: true });
})();)JS";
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
    const bool accelerated = translucent_page_ && gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(webview_)));
    if (accelerated == accelerated_) return;
    accelerated_ = accelerated;
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(webview_),
        accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    spdlog::info("[WINDOW] Translucent page: accelerated compositing {}", accelerated ? "on" : "off");
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    spdlog::error("[WINDOW] Web process ended ({}); reloading the page", static_cast<int>(reason));
    webkit_web_view_reload(view);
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

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quillory");
    webkit_application_info_set_version(info, 0, 2, 5);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
  }

  static void on_automation_close(WebKitWebView*, gpointer self) {
    spdlog::info("[APP] Automation session closed the window - exiting");
    static_cast<GtkShell*>(self)->exit(0);
  }

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->webview_;
  }

  void deliver_to_page(const std::string& label, const std::vector<EventBus::PageListener>& listeners,
                       const std::string& event, const Json& payload) {
    if (!webview_ || !main_ || main_->label() != label) return;
    std::string js = page_delivery_script(listeners, event, payload);
    webkit_web_view_evaluate_javascript(webview_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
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
  RunEventHook run_event_;
  EventBus bus_;
  CommandRouter router_;
  GtkApplication* app_ = nullptr;
  std::shared_ptr<GtkMainWindow> main_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* webview_ = nullptr;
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

Result<std::unique_ptr<Application>> ApplicationBuilder::build(std::shared_ptr<const AppContext> context, int argc,
                                                              char** argv) {
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(plugins_), std::move(setup_),
                                          std::move(invoke_), std::move(window_event_));
  if (auto s = shell->start(argc, argv); !s) return make_error(s.error());
  return std::unique_ptr<Application>(std::move(shell));
}

}  // namespace quillory
