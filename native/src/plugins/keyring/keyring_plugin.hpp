#pragma once
// plugin:keyring|get, |set, |delete: the sign-in client's storage (`key` one of its keys: the
// session, the PKCE code verifier, the user record), kept in the desktop's keyring where one answers and in
// app-store.json otherwise (see SessionKeeper). `get` answers the text or null.
#include <memory>

#include "plugins/keyring/session_keeper.hpp"
#include "shell/api/plugin.hpp"

namespace quillory {

class KeyringPlugin final : public Plugin {
 public:
  // Without a keyring of its own, the desktop's Secret Service (tests hand in a stand-in).
  explicit KeyringPlugin(std::shared_ptr<SecretStore> keyring = nullptr) : keyring_(std::move(keyring)) {}
  std::string name() const override { return "keyring"; }
  void register_commands(CommandRegistry& registry) override;
  // Needs the store service: registered after the store plugin.
  VoidResult initialize(AppHandle& app) override;

 private:
  std::shared_ptr<SecretStore> keyring_;
  std::shared_ptr<StoreService> files_;
  std::unique_ptr<SessionKeeper> keeper_;
};

}  // namespace quillory
