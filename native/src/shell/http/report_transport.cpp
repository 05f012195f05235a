// Sends error-report envelopes with libsoup. Each transport is used from one worker thread only,
// which owns the session and a main context of its own, so nothing runs on the event loop.
#include <libsoup/soup.h>

#include "common/glib_ptr.hpp"
#include "shell/api/report_transport.hpp"
#include "shell/http/user_agent.hpp"

namespace quillory {

namespace {

class SoupTransport final : public ReportTransport {
 public:
  VoidResult post(const std::string& url, const std::string& auth_header, const std::string& body) override {
    if (!context_) context_.reset(g_main_context_new());
    g_main_context_push_thread_default(context_.get());
    VoidResult result = send(url, auth_header, body);
    g_main_context_pop_thread_default(context_.get());
    return result;
  }

 private:
  VoidResult send(const std::string& url, const std::string& auth_header, const std::string& body) {
    if (!session_) {
      session_.reset(soup_session_new());
      soup_session_set_timeout(session_.get(), 15);
      soup_session_set_idle_timeout(session_.get(), 30);
      soup_session_set_user_agent(session_.get(), http_user_agent().c_str());
    }
    GObjectPtr<SoupMessage> msg(soup_message_new("POST", url.c_str()));
    if (!msg) return make_error("the report address is not a valid URL");
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg.get());
    soup_message_headers_replace(headers, "X-Sentry-Auth", auth_header.c_str());
    GBytesPtr payload(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(msg.get(), "application/x-sentry-envelope", payload.get());
    payload.reset();
    GError* error = nullptr;
    GBytesPtr answer(soup_session_send_and_read(session_.get(), msg.get(), nullptr, &error));
    GErrorPtr failure(error);
    if (!answer) return make_error(failure ? failure->message : "unknown transport error");
    guint status = soup_message_get_status(msg.get());
    if (status < 200 || status >= 300) return make_error("the service answered HTTP " + std::to_string(status));
    return {};
  }

  // Declared first, destroyed last: the session goes before its context.
  GMainContextPtr context_;
  GObjectPtr<SoupSession> session_;
};

}  // namespace

std::unique_ptr<ReportTransport> make_report_transport() { return std::make_unique<SoupTransport>(); }

}  // namespace quillory
