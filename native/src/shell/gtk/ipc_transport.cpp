/*
 * Takes a command request from the web view, checks it, reads its body piece by piece and hands it
 * to the host as an Invocation. on_request refuses what it can from the headers and stores the
 * rest in a heap-allocated BodyRead, which passes through the read callbacks until finish_read or
 * fail_read frees it. finish_read turns the body into arguments and gives the command a responder
 * backed by a shared PendingIpc. The command may answer later and from another thread, since
 * PendingIpc moves the WebKit calls to the main thread.
 */
#include "shell/gtk/ipc_transport.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"
#include "manifest/config.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/scheme_response.hpp"
#include "shell/ipc_headers.hpp"
#include "shell/ipc_limits.hpp"

namespace quillory {

namespace {

std::string page_origin() { return kPageOrigin; }

Headers ipc_cors() { return ipc_answer_headers(page_origin()); }
// The transport's own refusals use the default code; a command's error passes the code of its
// Reply.
Headers ipc_error_headers(ErrorCode code = ErrorCode::Failed) { return ipc_answer_headers(page_origin(), code); }

// One request between its arrival and its answer. The answer is sent exactly once: by the
// command, or, when the command dropped its responder without answering, by the destructor.
struct PendingIpc {
  // Holds one reference of its own; null once send or release has taken it over, so the reference
  // is dropped once.
  WebKitURISchemeRequest* request;
  std::string command;
  std::atomic<bool> answered{false};

  PendingIpc(WebKitURISchemeRequest* r, std::string c) : request(r), command(std::move(c)) { g_object_ref(request); }
  PendingIpc(const PendingIpc&) = delete;
  PendingIpc& operator=(const PendingIpc&) = delete;
  ~PendingIpc() {
    // Runs when the last copy of the responder is gone. Having been answered, the request is
    // normally null already and release does nothing.
    if (!answered.exchange(true)) {
      log_lib().error("[IPC] command {} ended without an answer", command);
      send(Reply::fail("Command " + command + " ended without an answer"), 500);
    } else {
      release();
    }
  }

  void answer(Reply reply) {
    // The exchange reads and sets the flag in one step, so of two threads answering together only
    // one goes on to send.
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
      post_to_main([r] { g_object_unref(r); });
  }

  // Moves the request's reference into the closure, which drops it after finishing the request.
  // error_status matters only for an error reply: 400 from a command's answer, 500 from the
  // destructor.
  void send(Reply reply, guint error_status) {
    WebKitURISchemeRequest* r = request;
    request = nullptr;
    if (!r) return;
    auto finish = [r, error_status, reply = std::move(reply)]() mutable {
      Headers cors = ipc_cors();
      switch (reply.kind) {
        case Reply::Kind::Json: {
          // With the replace handler, invalid UTF-8 in a string becomes a replacement character;
          // the default handler would throw here, inside a main loop callback.
          std::string text = reply.value.dump(-1, ' ', false, Json::error_handler_t::replace);
          GBytesPtr b(g_bytes_new(text.data(), text.size()));
          finish_request(r, 200, "application/json", b.get(), cors);
          break;
        }
        case Reply::Kind::Bytes: {
          // The answer's buffer itself backs the response: an image of hundreds of MB is not copied.
          auto owned = std::make_unique<Bytes>(std::move(reply.bytes));
          GBytesPtr b(g_bytes_new_with_free_func(
              owned->data(), owned->size(), [](gpointer p) { std::unique_ptr<Bytes>(static_cast<Bytes*>(p)); },
              owned.get()));
          owned.release();  // now the GBytes' to free
          finish_request(r, 200, "application/octet-stream", b.get(), cors);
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
      post_to_main(std::move(finish));
  }
};

}  // namespace

// What the request's headers said, kept while its body is read.
struct IpcTransport::BodyRead {
  // Copied out before the BodyRead is freed, as dispatch comes after that.
  IpcTransport* transport;
  GObjectPtr<WebKitURISchemeRequest> request;  // held while the body is read
  GObjectPtr<GInputStream> in;
  std::string command;
  std::string content_type;
  std::optional<std::string> args_header;
  bool local;
  Bytes body;
};

void IpcTransport::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* transport = static_cast<IpcTransport*>(data);
  Headers cors = ipc_cors();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string m = method ? method : "GET";
  // A preflight carries no command, so it is answered before the view and method checks.
  if (m == "OPTIONS") {
    finish_text(request, 204, "", cors);
    return;
  }
  bool local = transport->host_.shows_own_page(view);
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
  if (req_headers) {
    const char* origin = soup_message_headers_get_one(req_headers, "Origin");
    // A foreign Origin only takes away the local mark; the request still goes on to dispatch,
    // which receives the flag. Without an Origin header the view's page alone decides.
    if (origin && page_origin() != origin) local = false;
  }
  if (view != transport->host_.main_view()) {
    finish_text(request, 403, "request refused: not the main window", ipc_error_headers());
    return;
  }
  if (m != "POST") {
    finish_text(request, 405, "IPC requests must use POST", ipc_error_headers());
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The command is the decoded path without its first slash: "/save%5Fnote" gives "save_note".
  std::string command = percent_decode_all(raw_path ? raw_path : "");
  if (!command.empty() && command.front() == '/') command.erase(0, 1);

  const char* ctype = req_headers ? soup_message_headers_get_content_type(req_headers, nullptr) : nullptr;
  std::string content_type = ctype ? ctype : "application/json";
  std::optional<std::string> args_header;
  // Only a raw-bytes body needs the header, because a JSON body is itself the arguments.
  if (content_type == "application/octet-stream" && req_headers) {
    if (const char* a = soup_message_headers_get_one(req_headers, "Quillory-Args")) {
      // Measured while still percent-encoded, so an escaped character counts as three bytes.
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
  // The sign is tested first, since a negative length would turn into a huge unsigned number in
  // the cast.
  if (declared > 0 && static_cast<std::uint64_t>(declared) > kMaxIpcBodyBytes) {
    finish_text(request, 413, ipc_body_too_large_text(command), ipc_error_headers());
    return;
  }
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  GObjectPtr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  auto* read = new BodyRead{transport,
                            std::move(held),
                            GObjectPtr<GInputStream>(in),
                            std::move(command),
                            std::move(content_type),
                            std::move(args_header),
                            local,
                            {}};
  // Reserving comes after the limit check, so a declared length cannot ask for more than
  // kMaxIpcBodyBytes.
  if (declared > 0) read->body.reserve(static_cast<std::size_t>(declared));
  if (!in) {
    finish_read(read);
    return;
  }
  // Read off the event-loop's back: a large body arrives in pieces between other events.
  read_body(read);
}

void IpcTransport::read_body(BodyRead* read) {
  // Asks for at most 1 MiB at a time, and one read is under way per BodyRead. A 2.5 MiB body thus
  // takes at least three pieces, plus the empty one that ends it.
  g_input_stream_read_bytes_async(read->in.get(), 1 << 20, G_PRIORITY_DEFAULT, nullptr, on_body_piece, read);
}

void IpcTransport::on_body_piece(GObject*, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<BodyRead*>(data);
  GError* err = nullptr;
  GBytesPtr piece(g_input_stream_read_bytes_finish(read->in.get(), result, &err));
  GErrorPtr error(err);
  if (!piece) {
    fail_read(
        read, 400,
        "cannot read the IPC body for command " + read->command + ": " + (error ? error->message : "unknown error"));
    return;
  }
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(piece.get(), &n));
  // An empty piece is the end of the stream, not an error; a failed read gives a null piece
  // instead.
  if (n == 0) return finish_read(read);
  // Checked before the piece is appended, so the stored body never exceeds the limit, whatever
  // length was declared.
  if (read->body.size() + n > kMaxIpcBodyBytes) return fail_read(read, 413, ipc_body_too_large_text(read->command));
  read->body.insert(read->body.end(), p, p + n);
  // Frees the piece before the next one is requested, so the two are not held together.
  piece.reset();
  read_body(read);
}

void IpcTransport::end_read(BodyRead* read) { delete read; }

// Frees `read`, so a caller must return at once and not touch it again.
void IpcTransport::fail_read(BodyRead* read, guint status, const std::string& text) {
  finish_text(read->request.get(), status, text, ipc_error_headers());
  end_read(read);
}

// Consumes `read` on each path: fail_read frees it on a refusal, end_read before the dispatch.
void IpcTransport::finish_read(BodyRead* read) {
  Invocation inv;
  inv.command = read->command;
  inv.window_label = read->transport->host_.window_label();
  // A copy, because the name is still needed for error texts after `read` is freed.
  const std::string command = read->command;
  try {
    std::string args_text;
    if (read->content_type == "application/octet-stream") {
      inv.body = std::move(read->body);
      inv.has_body = true;
      // The header holds percent-encoded JSON: "%7B%22id%22%3A7%7D" becomes {"id":7}. Without the
      // header the text is empty and the arguments become an empty object.
      args_text = read->args_header ? percent_decode_all(read->args_header->c_str()) : std::string();
    } else {
      args_text.assign(read->body.begin(), read->body.end());
      // Swapping with an empty buffer gives the memory back before parsing; clear() would keep the
      // capacity.
      Bytes().swap(read->body);
    }
    // Measured on the text, so a body nested too deeply is refused before a Json tree is built
    // from it.
    if (!json_depth_within(args_text, kMaxIpcJsonDepth)) return fail_read(read, 400, ipc_too_deep_text(command));
    inv.args = args_text.empty() ? Json::object() : Json::parse(args_text);
  } catch (const std::exception&) {
    return fail_read(read, 400, "invalid IPC body for command " + command + ": not valid JSON");
  }
  // Valid JSON such as [1,2] or 5 parses but has no named arguments, so it is refused here.
  if (!inv.args.is_object())
    return fail_read(read, 400, "invalid IPC body for command " + command + ": arguments must be an object");

  // Takes its own reference to the request, so this must come before end_read drops the one in
  // BodyRead. The local pointer also keeps the destructor's fallback from running before dispatch
  // returns, which leaves the catch blocks able to answer with the real error.
  auto pending = std::make_shared<PendingIpc>(read->request.get(), command);
  inv.respond = [pending](Reply reply) { pending->answer(std::move(reply)); };
  IpcTransport* transport = read->transport;
  bool local = read->local;
  end_read(read);
  try {
    transport->host_.dispatch(std::move(inv), local);
  } catch (const std::exception& e) {
    log_lib().error("[IPC] command {} failed: {}", command, e.what());
    // Has no effect if the command had already answered before it threw.
    pending->answer(Reply::fail("Command " + command + " failed: " + e.what()));
  } catch (...) {
    log_lib().error("[IPC] command {} failed", command);
    pending->answer(Reply::fail("Command " + command + " failed"));
  }
}

}  // namespace quillory
