/*
 * Builds the WebKit view that shows the program's page and keeps it on its own origin.
 * create_web_view sets up the context first (storage, URI schemes, sandbox), then the injected
 * script and the settings, and creates the view from all of them. The signal handlers then answer
 * for the page: they refuse new windows, foreign navigation and permission requests. With software
 * GL and a transparent window, an added script reports changes of the page's translucency to the
 * host's callback, and set_accelerated_compositing can switch the drawing path on a live view.
 */
#include "shell/gtk/web_view.hpp"

#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"
#include "manifest/config.hpp"
#include "manifest/version.hpp"

namespace quillory {

namespace {

// The registration, the signal detail and the script all use this name; if they differed, the
// messages would not arrive.
constexpr const char* kTranslucencyChannel = "quilloryTranslucency";

// Tells the host whenever the page's root element gains or loses data-transparent.
std::string translucency_watch_script() {
  const std::string handler = std::string("window.webkit.messageHandlers.") + kTranslucencyChannel;
  // Posts the starting state once and then just the changes: giving the attribute another value
  // posts nothing, since its presence is what counts. At document start the root element may not
  // exist yet, in which case watching begins at the first readystatechange.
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

// TRUE tells WebKit the decision has been made here; FALSE leaves it to WebKit's default, which is
// how the page's own navigation and other decision types pass.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // The closing slash makes the origin match as a whole. Without it, an address whose host
    // merely begins with the same text would pass too.
    std::string prefix = std::string(kPageOrigin) + "/";
    if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix) {
      log_lib().info("[WINDOW] Navigation to another origin refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning null tells WebKit that no view is made for the page's request to open one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page needs no device, location, notification or clipboard access of the browser kind:
// every such request is answered no, explicitly, rather than left to WebKit's default.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  log_lib().info("[WINDOW] Permission request of the page denied ({})", G_OBJECT_TYPE_NAME(request));
  webkit_permission_request_deny(request);
  return TRUE;
}

// Hands the automation session the existing view instead of a new one, so it drives the page the
// program already shows.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer view) {
  return static_cast<WebKitWebView*>(view);
}

// The session names the program and its version (the project's own, from the build).
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillory");
  webkit_application_info_set_version(info, build::app_version_major, build::app_version_minor,
                                      build::app_version_patch);
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference to the info, so the one from the constructor is dropped.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), view);
}

}  // namespace

// The order matters: the context must be complete before the view is created from it. The
// references held on the context and the view are not dropped here but go out with the result.
WebView create_web_view(const WebViewSpec& spec) {
  WebView out;
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", spec.data_dir.c_str(), "base-cache-directory", spec.cache_dir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
  out.context = context;
  // One local page that never navigates: no page cache, no cache of resources no page uses.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  // Secure keeps WebKit from treating the custom schemes as insecure content, and CORS-enabled
  // lets cross-origin requests to them take part in CORS checks.
  for (const auto& scheme : spec.schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.name);
  }
  // Before the first web process starts: the page's process runs confined, seeing only what
  // WebKit gives it, with no access to the user's files.
  webkit_web_context_set_sandbox_enabled(context, spec.sandbox ? TRUE : FALSE);
  for (const auto& scheme : spec.schemes)
    webkit_web_context_register_uri_scheme(context, scheme.name, scheme.handler, scheme.data, nullptr);
  if (spec.automation) webkit_web_context_set_automation_allowed(context, TRUE);

  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  std::string script = spec.init_script;
  // All three conditions are needed: with a GPU, an opaque window or no callback, the script stays
  // as the caller gave it.
  if (spec.software_gl && spec.transparent && spec.on_translucency) {
    // The page marks its translucent background on its root element; the host draws it on the
    // path that can.
    webkit_user_content_manager_register_script_message_handler(ucm.get(), kTranslucencyChannel);
    // The part after the double colon is the signal's detail, which limits the callback to
    // messages of this channel.
    g_signal_connect(ucm.get(), (std::string("script-message-received::") + kTranslucencyChannel).c_str(),
                     spec.on_translucency, spec.translucency_data);
    script += std::string("\n") + translucency_watch_script();
  }
  // Injected at document start, so it runs before the page's own scripts, and in the top frame
  // alone. The two null lists mean no address is singled out or excluded.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm.get(), us);
  webkit_user_script_unref(us);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // Developer tools, and console output further down, depend on the build's QUILLORY_DEV switch.
  webkit_settings_set_enable_developer_extras(settings.get(), QUILLORY_DEV ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), QUILLORY_DEV ? TRUE : FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_zoom_text_only(settings.get(), FALSE);
  // With a GPU the hardware path stays (WebKit's default); see web_memory.hpp.
  if (spec.software_gl) {
    // Set before the view exists, so it starts out without accelerated compositing.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log_lib().info("[STARTUP] Software GL only: accelerated compositing off");
  }

  // The context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new with properties.
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm.get(), "settings",
                   settings.get(), "is-controlled-by-automation", spec.automation ? TRUE : FALSE, nullptr));
  // A new widget has a floating reference; sinking it makes it a real one, so the view does not
  // depend on a container to stay alive.
  g_object_ref_sink(view);
  out.view = view;
  if (spec.transparent) {
    // WebKit paints an opaque background by default; alpha 0 lets what lies behind the view show
    // through.
    GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &transparent);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // The view is passed along so that on_automation_create_web_view can return it later.
  if (spec.automation) g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  return out;
}

// Changes the view's live settings, overriding the policy chosen at creation. On means ALWAYS, so
// it also applies where create_web_view had set NEVER for software GL.
void set_accelerated_compositing(WebKitWebView* view, bool on) {
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(view),
      on ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace quillory
