#include "plugins/keyring/session_keeper.hpp"

#include <memory>
#include <utility>

#include "logging/logging.hpp"

namespace quillory {

bool is_session_key(std::string_view key) {
  return key == kSessionKey || key == kCodeVerifierKey || key == kSessionUserKey;
}

namespace {

// What the keyring's own window shows for each key.
std::string label_of(const std::string& key) {
  if (key == kSessionKey) return "Quillory sign-in session";
  return key == kCodeVerifierKey ? "Quillory sign-in code verifier" : "Quillory signed-in user";
}

}  // namespace

SessionKeeper::SessionKeeper(SecretStore& keyring, StoreService& files) : keyring_(keyring), files_(files) {}

bool SessionKeeper::keeps_in_file() const {
  std::lock_guard lock(mutex_);
  return place_ == Place::File;
}

void SessionKeeper::enqueue(Step step) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(step));
    if (running_) return;
    running_ = true;
  }
  run_next();
}

void SessionKeeper::run_next() {
  Step step;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      running_ = false;
      return;
    }
    step = std::move(queue_.front());
    queue_.pop_front();
  }
  step([this] { run_next(); });
}

void SessionKeeper::fall_back(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (place_ == Place::File) return;
    place_ = Place::File;
  }
  log_lib().warn("[KEYRING] The desktop's keyring is not available ({}): the sign-in session is kept in the file {}",
                 reason, kAppStoreFile);
}

Result<StoreId> SessionKeeper::app_store() {
  const std::string name(kAppStoreFile);
  if (auto id = files_.find(name)) return *id;
  return files_.load(name);
}

namespace {

// Beside a key whose removal the keyring could not take: the removal is finished once one answers.
std::string removal_mark(const std::string& key) { return key + ".removed-from-keyring"; }

}  // namespace

SessionKeeper::InFile SessionKeeper::file_value(StoreId id, const std::string& key) {
  InFile in_file;
  auto mark = files_.get(id, removal_mark(key));
  in_file.cleared = mark && mark->second;
  auto found = files_.get(id, key);
  if (!found || !found->second || found->first.is_null()) return in_file;
  // Every value the page writes is a text; anything else was put there by hand.
  const Json& value = found->first;
  in_file.value = value.is_string() ? value.get<std::string>() : value.dump();
  return in_file;
}

void SessionKeeper::erase_from_file(const std::string& key, std::function<void(VoidResult)> done) {
  auto id = app_store();
  if (!id) return done(id.failure());
  bool changed = false;
  for (const std::string& each : {key, removal_mark(key)}) {
    auto removed = files_.remove(*id, each);
    if (!removed) return done(removed.failure());
    changed = changed || *removed;
  }
  if (!changed) return done({});
  files_.save_async(*id, std::move(done));
}

void SessionKeeper::get(const std::string& key, std::function<void(Result<std::optional<std::string>>)> done) {
  enqueue([this, key, done = std::move(done)](std::function<void()> finished) {
    auto answer = [this, key, done, finished](Result<std::optional<std::string>> value) {
      if (value) {
        std::lock_guard lock(mutex_);
        known_[key] = *value;
      }
      done(std::move(value));
      finished();
    };
    Place place;
    std::optional<std::optional<std::string>> known;
    {
      std::lock_guard lock(mutex_);
      if (auto it = known_.find(key); it != known_.end()) known = it->second;
      place = place_;
    }
    if (known) {
      done(std::move(*known));
      return finished();
    }
    auto id = app_store();
    if (!id) return answer(id.failure());
    const InFile found_in_file = file_value(*id, key);
    const std::optional<std::string>& in_file = found_in_file.value;
    // Once the keyring has failed in this run, the file's copy is the newest one there is.
    if (place == Place::File && (in_file || found_in_file.cleared)) return answer(in_file);
    if (!in_file && found_in_file.cleared) {
      // Removed while the keyring could not be reached: what the keyring still holds is gone too.
      keyring_.clear(key, while_alive([this, key, answer](VoidResult cleared) {
                       if (!cleared) {
                         fall_back(cleared.error());
                         return answer(std::optional<std::string>{});
                       }
                       erase_from_file(key, [answer](VoidResult) { answer(std::optional<std::string>{}); });
                     }));
      return;
    }
    if (!in_file) {
      keyring_.lookup(key, while_alive([this, answer](Result<std::optional<std::string>> found) {
                        if (found) {
                          std::lock_guard lock(mutex_);
                          if (place_ == Place::Unknown) place_ = Place::Keyring;
                        } else {
                          fall_back(found.error());
                        }
                        answer(found ? std::move(*found) : std::nullopt);
                      }));
      return;
    }
    // A session in the file (an older version's, or one kept there while no keyring answered):
    // it moves to the keyring, and leaves the file only once the keyring has it.
    keyring_.store(key, label_of(key), *in_file, while_alive([this, key, in_file, answer](VoidResult stored) {
                     if (!stored) {
                       fall_back(stored.error());
                       return answer(in_file);
                     }
                     {
                       std::lock_guard lock(mutex_);
                       place_ = Place::Keyring;
                     }
                     erase_from_file(key, [key, in_file, answer](VoidResult erased) {
                       if (erased)
                         log_lib().info("[KEYRING] Moved {} from {} to the desktop's keyring", key, kAppStoreFile);
                       else
                         log_lib().error("[KEYRING] {} is in the desktop's keyring but could not be erased from {}: {}",
                                         key, kAppStoreFile, erased.error());
                       answer(in_file);
                     });
                   }));
  });
}

void SessionKeeper::set(const std::string& key, std::string value, std::function<void(VoidResult)> done) {
  enqueue([this, key, value = std::move(value), done = std::move(done)](std::function<void()> finished) {
    auto answer = [this, key, value, done, finished](VoidResult outcome) {
      if (outcome) {
        std::lock_guard lock(mutex_);
        known_[key] = value;
      }
      done(outcome);
      finished();
    };
    auto into_file = [this, key, value, answer] {
      auto id = app_store();
      if (!id) return answer(id.failure());
      if (auto set = files_.set(*id, key, value); !set) return answer(set);
      // The client's refresh token changes with every refresh: only the newest one works.
      files_.save_async(*id, answer);
    };
    if (keeps_in_file()) return into_file();
    keyring_.store(key, label_of(key), value, while_alive([this, key, into_file, answer](VoidResult stored) {
                     if (!stored) {
                       fall_back(stored.error());
                       return into_file();
                     }
                     {
                       std::lock_guard lock(mutex_);
                       place_ = Place::Keyring;
                     }
                     // A copy kept in the file while the keyring was away is older now: it goes.
                     erase_from_file(key, answer);
                   }));
  });
}

void SessionKeeper::remove(const std::string& key, std::function<void(VoidResult)> done) {
  enqueue([this, key, done = std::move(done)](std::function<void()> finished) {
    // Both places, whichever holds it: a session left in the keyring would sign the person in
    // again at the next start with the keyring open.
    keyring_.clear(key, while_alive([this, key, done, finished](VoidResult cleared) {
                     auto answer = [this, key, done, finished](VoidResult erased) {
                       if (erased) {
                         std::lock_guard lock(mutex_);
                         known_[key] = std::nullopt;
                       }
                       done(erased);
                       finished();
                     };
                     if (cleared) return erase_from_file(key, answer);
                     // The file keeps a mark in its place until a keyring answers and the removal can be finished.
                     // Said once a run: without a keyring every sign-out would say it again.
                     if (!keeps_in_file())
                       log_lib().warn("[KEYRING] Could not remove {} from the desktop's keyring: {}", key,
                                      cleared.error());
                     fall_back(cleared.error());
                     auto id = app_store();
                     if (!id) return answer(id.failure());
                     if (auto removed = files_.remove(*id, key); !removed) return answer(removed.failure());
                     if (auto set = files_.set(*id, removal_mark(key), true); !set) return answer(set);
                     files_.save_async(*id, answer);
                   }));
  });
}

}  // namespace quillory
