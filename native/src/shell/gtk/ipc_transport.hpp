#pragma once
// The IPC scheme: the page's command requests (POST, JSON arguments or raw bytes), their answers,
// and the limits a request is held to before it reaches a command.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/api/ipc.hpp"

namespace quillory {

class IpcTransport {
 public:
  // What the transport asks of the shell.
  struct Host {
    // The one web view whose requests are answered.
    std::function<WebKitWebView*()> main_view;
    // Whether a view shows the program's own page (only such requests count as local).
    std::function<bool(WebKitWebView*)> shows_own_page;
    // The label of the window that made a request.
    std::function<std::string()> window_label;
    // Runs the command; `local`: from the program's own page.
    std::function<void(Invocation, bool local)> dispatch;
  };

  explicit IpcTransport(Host host) : host_(std::move(host)) {}
  IpcTransport(const IpcTransport&) = delete;
  IpcTransport& operator=(const IpcTransport&) = delete;

  // The scheme's handler; `transport` is the IpcTransport.
  static void on_request(WebKitURISchemeRequest* request, gpointer transport);

 private:
  struct BodyRead;
  static void read_body(BodyRead* read);
  static void on_body_piece(GObject*, GAsyncResult* result, gpointer data);
  static void end_read(BodyRead* read);
  static void fail_read(BodyRead* read, guint status, const std::string& text);
  static void finish_read(BodyRead* read);

  Host host_;
};

}  // namespace quillory
