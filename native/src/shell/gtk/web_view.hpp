#pragma once
// The main window's web view: its context (data folders, schemes, sandbox, automation), its
// settings, the page's start-up script and the policies of a view that shows one local page.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace quillory {

struct WebViewSpec {
  std::string data_dir;  // the website data, made beforehand as the program's own folder
  std::string cache_dir;
  bool sandbox = true;       // the page's process runs confined
  bool automation = false;   // test builds' WebDriver sessions may drive the view
  bool software_gl = false;  // no GPU: drawn without accelerated compositing
  bool transparent = false;  // the window lets the desktop through
  std::string init_script;   // runs in the top frame at document start
  struct Scheme {
    const char* name;
    WebKitURISchemeRequestCallback handler;
    gpointer data;
  };
  std::vector<Scheme> schemes;  // registered as secure and CORS-enabled
  // With software GL and a transparent window: told whenever the page's root element gains or
  // loses data-transparent (a boolean script message).
  GCallback on_translucency = nullptr;
  gpointer translucency_data = nullptr;
};

struct WebView {
  WebKitWebContext* context = nullptr;  // owned
  WebKitWebView* view = nullptr;        // owned (its floating reference sunk)
};

// The context and the view. The view refuses other origins, new windows and permission requests,
// reloads after its web process ended and, in an automation session, is the session's view.
WebView create_web_view(const WebViewSpec& spec);

// Software GL: draws the page with accelerated compositing, or without.
void set_accelerated_compositing(WebKitWebView* view, bool on);

}  // namespace quillory
