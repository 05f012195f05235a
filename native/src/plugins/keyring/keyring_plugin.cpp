/*
 * Exposes the sign-in storage to the page as three commands that check their arguments and hand
 * the work to a SessionKeeper. The keeper is built in initialize from a keyring and the store
 * service, and the commands look for it when they are called. Answers go out from the keeper's
 * callbacks.
 */
#include "plugins/keyring/keyring_plugin.hpp"

#include "manifest/build_settings.hpp"
#include "shell/api/args.hpp"

namespace quillory {

namespace {

// Limits the page to the session's own keys; any other name is refused before the keeper is
// reached.
Result<std::string> key_arg(const Args& args) {
  auto key = args.string("key", "expected a string");
  if (!key) return key;
  if (!is_session_key(*key)) return args.refuse("key", "not a key of the sign-in session");
  return key;
}

}  // namespace

VoidResult KeyringPlugin::initialize(AppHandle& app) {
  files_ = app.state<StoreService>();
  if (!files_) return make_error("the keyring plugin needs the store service");
  // A keyring handed to the constructor takes precedence over the desktop's.
  if (!keyring_) keyring_ = desktop_secret_store(std::string(build::app_identifier), kKeyringTimeout);
  // The keeper holds plain references to both objects; the shared pointers in this class keep them
  // alive.
  keeper_ = std::make_unique<SessionKeeper>(*keyring_, *files_);
  return {};
}

void KeyringPlugin::register_commands(CommandRegistry& registry) {
  registry.add("keyring", "get", [this](Invocation inv) {
    auto key = key_arg(Args(inv, "get"));
    if (!key) return inv.respond(Reply::fail(key.failure()));
    if (!keeper_) return inv.respond(Reply::fail("the keyring plugin is not running"));
    keeper_->get(*key, [respond = inv.respond](Result<std::optional<std::string>> value) {
      if (!value) return respond(Reply::fail(value.failure()));
      // Three outcomes reach the page: a failure, null when nothing is stored, or the text, which
      // may be empty.
      respond(*value ? Reply::json(**value) : Reply::null());
    });
  });
  registry.add("keyring", "set", [this](Invocation inv) {
    const Args args(inv, "set");
    auto key = key_arg(args);
    if (!key) return inv.respond(Reply::fail(key.failure()));
    auto value = args.string("value", "expected a string");
    if (!value) return inv.respond(Reply::fail(value.failure()));
    if (!keeper_) return inv.respond(Reply::fail("the keyring plugin is not running"));
    keeper_->set(*key, std::move(*value), [respond = inv.respond](VoidResult done) { respond(Reply::from(done)); });
  });
  registry.add("keyring", "delete", [this](Invocation inv) {
    auto key = key_arg(Args(inv, "delete"));
    if (!key) return inv.respond(Reply::fail(key.failure()));
    if (!keeper_) return inv.respond(Reply::fail("the keyring plugin is not running"));
    keeper_->remove(*key, [respond = inv.respond](VoidResult done) { respond(Reply::from(done)); });
  });
}

}  // namespace quillory
