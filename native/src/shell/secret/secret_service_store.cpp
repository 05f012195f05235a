// The Secret Service through libsecret's asynchronous calls on the event loop: a keyring that
// shows an unlock prompt, or does not answer at all, never holds the window up.
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "shell/api/secret_store.hpp"

namespace quillory {

namespace {

// One call in flight: its cancellable, its time limit and what to do with the answer.
struct PendingCall {
  std::shared_ptr<const void> owner;  // keeps the schema alive while libsecret holds it
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  bool timed_out = false;
  std::chrono::milliseconds timeout{0};
  std::function<void(GAsyncResult*, PendingCall&)> finish;

  ~PendingCall() { g_object_unref(cancellable); }

  // The call's error as the caller sees it; frees `error`.
  Error failure(GError* error) const {
    std::string text = timed_out ? "the keyring did not answer within " + std::to_string(timeout.count()) + " ms"
                       : error   ? std::string(error->message)
                                 : std::string("the keyring refused the request");
    if (error) g_error_free(error);
    return make_error(std::move(text));
  }
};

void on_call_done(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  if (call->timer) g_source_remove(call->timer);
  call->timer = 0;
  call->finish(result, *call);
}

gboolean on_call_timeout(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->timer = 0;
  call->timed_out = true;
  // libsecret answers the cancelled call through on_call_done, which reports the time limit.
  g_cancellable_cancel(call->cancellable);
  return G_SOURCE_REMOVE;
}

// Runs `fn` on the event-loop thread: at once when called there, otherwise queued.
void on_event_loop(std::function<void()> fn) {
  auto* job = std::make_unique<std::function<void()>>(std::move(fn)).release();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
}

class SecretServiceStore final : public SecretStore, public std::enable_shared_from_this<SecretServiceStore> {
 public:
  SecretServiceStore(const std::string& identifier, std::chrono::milliseconds timeout)
      : schema_name_(identifier + ".Session"), timeout_(timeout) {
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  void lookup(const std::string& key, std::function<void(Result<std::optional<std::string>>)> done) override {
    start(
        [key](const SecretSchema* schema, PendingCall* call) {
          secret_password_lookup(schema, call->cancellable, on_call_done, call, "key", key.c_str(), nullptr);
        },
        [done = std::move(done)](GAsyncResult* result, PendingCall& call) {
          GError* error = nullptr;
          gchar* secret = secret_password_lookup_finish(result, &error);
          if (error || call.timed_out) {
            if (secret) secret_password_free(secret);
            return done(call.failure(error));
          }
          if (!secret) return done(std::optional<std::string>{});
          std::string value(secret);
          secret_password_free(secret);
          done(std::optional<std::string>(std::move(value)));
        });
  }

  void store(const std::string& key, const std::string& label, const std::string& secret,
             std::function<void(VoidResult)> done) override {
    start(
        [key, label, secret](const SecretSchema* schema, PendingCall* call) {
          secret_password_store(schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call->cancellable,
                                on_call_done, call, "key", key.c_str(), nullptr);
        },
        [done = std::move(done)](GAsyncResult* result, PendingCall& call) {
          GError* error = nullptr;
          const bool stored = secret_password_store_finish(result, &error);
          if (!stored || error || call.timed_out) return done(call.failure(error));
          done({});
        });
  }

  void clear(const std::string& key, std::function<void(VoidResult)> done) override {
    start(
        [key](const SecretSchema* schema, PendingCall* call) {
          secret_password_clear(schema, call->cancellable, on_call_done, call, "key", key.c_str(), nullptr);
        },
        [done = std::move(done)](GAsyncResult* result, PendingCall& call) {
          GError* error = nullptr;
          // False without an error: nothing was stored under the key.
          secret_password_clear_finish(result, &error);
          if (error || call.timed_out) return done(call.failure(error));
          done({});
        });
  }

 private:
  void start(std::function<void(const SecretSchema*, PendingCall*)> begin,
             std::function<void(GAsyncResult*, PendingCall&)> finish) {
    on_event_loop([self = shared_from_this(), begin = std::move(begin), finish = std::move(finish)] {
      auto call = std::make_unique<PendingCall>();
      call->owner = self;
      call->timeout = self->timeout_;
      call->finish = finish;
      PendingCall* raw = call.release();  // on_call_done takes it back
      raw->timer = g_timeout_add(static_cast<guint>(self->timeout_.count()), on_call_timeout, raw);
      begin(&self->schema_, raw);
    });
  }

  std::string schema_name_;
  SecretSchema schema_{};
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretStore> desktop_secret_store(const std::string& identifier, std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(identifier, timeout);
}

}  // namespace quillory
