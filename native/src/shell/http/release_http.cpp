/*
 * Fetches a release manifest into memory and streams an update package to a file descriptor, over
 * libsoup and within byte and time limits. Both public calls push the object's own main context,
 * let open() send the request and follow redirects, hand the response to read_body() with a
 * callback that consumes each chunk, then pop the context. Session, context and cancellable are
 * shared by successive requests. Failures travel back as text, and the public calls add the
 * context that a bare message lacks.
 */
#include "shell/api/release_http.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/glib_ptr.hpp"
#include "shell/http/user_agent.hpp"

namespace quillory {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so a limit just over a whole number is not understated: 1,500,000 bytes reads as 2
// MB, 1,048,576 as 1 MB.
std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

}  // namespace

VoidResult check_release_url(const std::string& url, bool allow_loopback_http) {
  GError* error = nullptr;
  GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error));
  if (!uri) return make_error("The update address " + url + " is not a valid URL: " + take_error(error));
  std::string scheme = g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "";
  std::string host = g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "";
  uri.reset();
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (host.empty()) return make_error("The update address " + url + " names no host");
  if (scheme == "https") return {};
  bool loopback = host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
  if (scheme == "http" && loopback && allow_loopback_http) return {};
  return make_error("The update address " + url + " does not use https");
}

// Members are destroyed in reverse order, so the session goes before the context it was created
// in. Keep the context declared above it.
struct ReleaseHttp::Impl {
  ReleaseHttpLimits limits;
  bool allow_loopback_http;
  GMainContextPtr context{g_main_context_new()};
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GCancellable* const cancel = cancellable.get();
  GObjectPtr<SoupSession> session;  // made on the first request

  // The body is declared last so that it is released before its message.
  struct Response {
    GObjectPtr<SoupMessage> msg;
    GObjectPtr<GInputStream> body;
  };

  // Sends a GET and follows up to five redirects, each target checked like the first address.
  VoidResult open(std::string url, Response& out) {
    // Created here rather than in the constructor because libsoup ties a session to the
    // thread-default context of the moment, and the callers have pushed theirs by now.
    if (!session) {
      session.reset(soup_session_new());
      soup_session_set_timeout(session.get(), limits.io_timeout_s);
      soup_session_set_user_agent(session.get(), http_user_agent().c_str());
    }
    // Hop 0 is the original address and hops 1 to 5 are redirect targets, so at most six requests
    // go out. A redirect answer on hop 5 ends the loop with the error below.
    for (int hop = 0; hop <= 5; ++hop) {
      if (auto ok = check_release_url(url, allow_loopback_http); !ok) return ok;
      GObjectPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
      if (!msg) return make_error("The update address " + url + " is not a valid URL");
      // Without this flag libsoup would follow redirects itself and the targets would never pass
      // check_release_url().
      soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
      GError* error = nullptr;
      GObjectPtr<GInputStream> body(soup_session_send(session.get(), msg.get(), cancel, &error));
      if (!body) return make_error(take_error(error, "the connection failed"));
      guint status = soup_message_get_status(msg.get());
      if (SOUP_STATUS_IS_REDIRECTION(status)) {
        const char* location = soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
        std::string next;
        if (location) {
          GUri* base = soup_message_get_uri(msg.get());
          GUriPtr target(g_uri_parse_relative(base, location, G_URI_FLAGS_NONE, nullptr));
          if (target) next = GCharPtr(g_uri_to_string(target.get())).get();
        }
        if (next.empty()) return make_error("the server redirected without a valid address");
        url = std::move(next);
        continue;
      }
      if (status < 200 || status >= 300) return make_error("the server answered HTTP " + std::to_string(status));
      out.msg = std::move(msg);
      out.body = std::move(body);
      return {};
    }
    return make_error("the server redirected too many times");
  }

  // Reads the body piece by piece; `piece` gets every chunk. Fails over `max` bytes or past the
  // deadline, and when fewer bytes arrive than the server announced.
  VoidResult read_body(Response& r, std::uint64_t max, Clock::time_point deadline,
                       const std::function<VoidResult(std::span<const std::uint8_t>)>& piece, const char* what,
                       std::optional<std::uint64_t>* announced_out = nullptr) {
    goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(r.msg.get()));
    std::optional<std::uint64_t> announced;
    // The length reads as 0 both when the header is absent and when it says 0; the encoding tells
    // them apart. An explicit 0 counts as announced, so a body with any bytes then fails, while an
    // absent header leaves the size unknown.
    if (length > 0 || soup_message_headers_get_encoding(soup_message_get_response_headers(r.msg.get())) ==
                          SOUP_ENCODING_CONTENT_LENGTH)
      announced = static_cast<std::uint64_t>(length);
    if (announced_out) *announced_out = announced;
    // Refuses an oversized body before reading any of it; the running total below covers bodies
    // with no announced size.
    if (announced && *announced > max)
      return make_error(std::string("The ") + what + " is larger than the limit of " + mib(max));
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      // Checked between reads only, so one blocked read can overrun the deadline until the
      // session's own I/O timeout ends it.
      if (Clock::now() > deadline) return make_error(std::string("The ") + what + " download took too long");
      GError* error = nullptr;
      gssize n = g_input_stream_read(r.body.get(), buf.data(), buf.size(), cancel, &error);
      if (n < 0) {
        std::string text = take_error(error, "read failed");
        return make_error(std::string("The ") + what + " download stopped after " + std::to_string(total) +
                          " bytes: " + text);
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Tested before the chunk is handed on, so the callback never receives more than max bytes
      // in total.
      if (total > max) return make_error(std::string("The ") + what + " is larger than the limit of " + mib(max));
      if (auto ok = piece({buf.data(), static_cast<std::size_t>(n)}); !ok) return ok;
    }
    if (announced && total != *announced)
      return make_error(std::string("The ") + what + " download stopped after " + std::to_string(total) + " of " +
                        std::to_string(*announced) + " bytes");
    return {};
  }
};

ReleaseHttp::ReleaseHttp(ReleaseHttpLimits limits, bool allow_loopback_http) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->allow_loopback_http = allow_loopback_http;
}

ReleaseHttp::~ReleaseHttp() = default;

// Touches only the cancellable, which GLib lets other threads cancel while a request blocks.
// Nothing here resets it, so later requests on this object fail too.
void ReleaseHttp::cancel() { g_cancellable_cancel(impl_->cancel); }

Result<std::string> ReleaseHttp::get_manifest(const std::string& url) {
  // The session belongs to this context: every message, and the closing of its body, runs in it.
  g_main_context_push_thread_default(impl_->context.get());
  std::string body;
  // The lambda gives every early return one way out, so the pop below always runs, and it destroys
  // the response while the context is still pushed.
  VoidResult ok = [&]() -> VoidResult {
    Impl::Response r;
    if (auto opened = impl_->open(url, r); !opened) return opened;
    return impl_->read_body(
        r, impl_->limits.max_manifest_bytes, Clock::now() + impl_->limits.manifest_deadline,
        [&](std::span<const std::uint8_t> p) -> VoidResult {
          body.append(reinterpret_cast<const char*>(p.data()), p.size());
          return {};
        },
        "release manifest");
  }();
  g_main_context_pop_thread_default(impl_->context.get());
  if (!ok) return make_error("Could not fetch the release manifest: " + ok.error());
  return body;
}

VoidResult ReleaseHttp::download(const std::string& url, int fd, const DownloadSink& sink) {
  g_main_context_push_thread_default(impl_->context.get());
  VoidResult ok = [&]() -> VoidResult {
    Impl::Response r;
    if (auto opened = impl_->open(url, r); !opened) return opened;
    goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(r.msg.get()));
    // Called once, after redirects are settled and before the first byte is read. A length of 0 is
    // passed on as unknown.
    if (sink.started) sink.started(length > 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    return impl_->read_body(
        r, impl_->limits.max_package_bytes, Clock::now() + impl_->limits.package_deadline,
        [&](std::span<const std::uint8_t> p) -> VoidResult {
          // write() may take only part of the chunk, so the loop advances by what was taken and
          // retries after a signal. Bytes go to the descriptor's current position, and after a
          // failure those already written stay there; the descriptor is left open.
          for (std::size_t off = 0; off < p.size();) {
            ssize_t w = ::write(fd, p.data() + off, p.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return make_error(std::string("The update package cannot be saved: ") + std::strerror(errno));
            off += static_cast<std::size_t>(w);
          }
          // Runs after the whole chunk is written, so the sink sees only bytes that were handed to
          // the file, in order.
          if (sink.chunk) sink.chunk(p);
          return {};
        },
        "update package");
  }();
  g_main_context_pop_thread_default(impl_->context.get());
  // Messages starting with "The " are already full sentences, such as those of read_body() and
  // check_release_url(); lowercase ones like "the connection failed" get the prefix. Rewording an
  // error can change which branch it takes.
  if (!ok && ok.error().starts_with("The ")) return ok;
  if (!ok) return make_error("Could not download the update package: " + ok.error());
  return {};
}

}  // namespace quillory
