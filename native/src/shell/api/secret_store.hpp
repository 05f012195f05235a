#pragma once
// The desktop's keyring (a Secret Service on the session bus: GNOME Keyring, KWallet, KeePassXC),
// for the few secrets the program keeps. No call blocks: each answers once, on the event-loop
// thread. A keyring that is absent, stays locked or does not answer in time answers an error.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/api/result.hpp"

namespace quillory {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret kept under `key`, or nothing when there is none.
  virtual void lookup(const std::string& key, std::function<void(Result<std::optional<std::string>>)> done) = 0;
  // Keeps `secret` under `key` (replacing one there); `label` is what the keyring's own window shows.
  virtual void store(const std::string& key, const std::string& label, const std::string& secret,
                     std::function<void(VoidResult)> done) = 0;
  // Removes the secret under `key`; none there is no error.
  virtual void clear(const std::string& key, std::function<void(VoidResult)> done) = 0;
};

// The session's Secret Service, with the program's own schema (named after `identifier`); a call
// that has not answered after `timeout` is given up.
std::shared_ptr<SecretStore> desktop_secret_store(const std::string& identifier, std::chrono::milliseconds timeout);

}  // namespace quillory
