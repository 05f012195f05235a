// Sends error-report envelopes with libsoup. Each transport is used from one worker thread only,
// which owns the session and a main context of its own, so nothing runs on the event loop.
#include <libsoup/soup.h>

#include "shell/api/report_transport.hpp"
#include "shell/http/user_agent.hpp"

namespace quillory {

namespace {

class SoupTransport final : public ReportTransport {
 public:
  ~SoupTransport() override {
    if (session_) g_object_unref(session_);
    if (context_) g_main_context_unref(context_);
  }

  VoidResult post(const std::string& url, const std::string& auth_header, const std::string& body) override {
    if (!context_) context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    VoidResult result = send(url, auth_header, body);
    g_main_context_pop_thread_default(context_);
    return result;
  }

 private:
  VoidResult send(const std::string& url, const std::string& auth_header, const std::string& body) {
    if (!session_) {
      session_ = soup_session_new();
      soup_session_set_timeout(session_, 15);
      soup_session_set_idle_timeout(session_, 30);
      soup_session_set_user_agent(session_, http_user_agent().c_str());
    }
    SoupMessage* msg = soup_message_new("POST", url.c_str());
    if (!msg) return make_error("the report address is not a valid URL");
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    soup_message_headers_replace(headers, "X-Sentry-Auth", auth_header.c_str());
    GBytes* payload = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "application/x-sentry-envelope", payload);
    g_bytes_unref(payload);
    GError* error = nullptr;
    GBytes* answer = soup_session_send_and_read(session_, msg, nullptr, &error);
    VoidResult result;
    if (!answer) {
      result = make_error(error ? error->message : "unknown transport error");
    } else {
      guint status = soup_message_get_status(msg);
      if (status < 200 || status >= 300) result = make_error("the service answered HTTP " + std::to_string(status));
      g_bytes_unref(answer);
    }
    if (error) g_error_free(error);
    g_object_unref(msg);
    return result;
  }

  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
};

}  // namespace

std::unique_ptr<ReportTransport> make_report_transport() { return std::make_unique<SoupTransport>(); }

}  // namespace quillory
