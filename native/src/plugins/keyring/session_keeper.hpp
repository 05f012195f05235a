#pragma once
// Where the sign-in session is kept: in the desktop's keyring, and in app-store.json (0600) only
// where no keyring answers. A session found in the file while a keyring answers is moved there
// and erased from the file; a removal clears both places. Requests run one at a time, in order,
// so a removal never overtakes the write before it. A removal the keyring could not take is
// marked in the file, and finished once a keyring answers.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/store/store_service.hpp"
#include "shell/api/secret_store.hpp"

namespace quillory {

// The sign-in client's keys: its session, its PKCE code verifier, and the user record it may keep
// apart from the session (it removes that one at every sign-out).
inline constexpr std::string_view kSessionKey = "quillory-auth-token";
inline constexpr std::string_view kCodeVerifierKey = "quillory-auth-token-code-verifier";
inline constexpr std::string_view kSessionUserKey = "quillory-auth-token-user";
bool is_session_key(std::string_view key);

// A keyring call that has not answered by then is given up (an unlock prompt left open included).
inline constexpr std::chrono::milliseconds kKeyringTimeout{10000};

class SessionKeeper {
 public:
  SessionKeeper(SecretStore& keyring, StoreService& files);

  // The value under the key, or nothing.
  void get(const std::string& key, std::function<void(Result<std::optional<std::string>>)> done);
  void set(const std::string& key, std::string value, std::function<void(VoidResult)> done);
  void remove(const std::string& key, std::function<void(VoidResult)> done);

  // Whether a keyring call failed in this run, so the session is kept in the file.
  bool keeps_in_file() const;

 private:
  enum class Place { Unknown, Keyring, File };
  using Step = std::function<void(std::function<void()> finished)>;

  void enqueue(Step step);
  void run_next();
  void fall_back(const std::string& reason);
  Result<StoreId> app_store();
  // What the file holds under a key: a value, a removal the keyring has yet to hear of, or nothing.
  struct InFile {
    std::optional<std::string> value;
    bool cleared = false;
  };
  InFile file_value(StoreId id, const std::string& key);
  // Removes the key from the file when it is there, and waits for the file to reach the disk.
  void erase_from_file(const std::string& key, std::function<void(VoidResult)> done);

  // A keyring call may answer after the keeper is gone (a quit while it waits): its answer is then
  // dropped, not handed to a keeper that no longer exists. Answers come on the event loop, where
  // the keeper is also destroyed.
  template <class F>
  auto while_alive(F fn) {
    return [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)](auto&&... args) mutable {
      if (!alive.expired()) fn(std::forward<decltype(args)>(args)...);
    };
  }

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  SecretStore& keyring_;
  StoreService& files_;
  mutable std::mutex mutex_;  // the queue and the state below
  std::deque<Step> queue_;
  bool running_ = false;
  Place place_ = Place::Unknown;
  std::map<std::string, std::optional<std::string>> known_;  // what each key holds, once read or written
};

}  // namespace quillory
