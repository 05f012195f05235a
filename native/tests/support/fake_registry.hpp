#pragma once
// Collects the commands a plugin registers and calls them like the page would.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/api/ipc.hpp"

namespace quillory::test_support {

class FakeRegistry : public CommandRegistry {
 public:
  void add(const std::string& module, const std::string& command, CommandHandler handler) override {
    handlers["plugin:" + module + "|" + command] = std::move(handler);
  }
  // Runs the command from the main window; `respond` gets its answer, whenever that comes. A key
  // nobody registered answers as in the shell.
  void invoke(const std::string& key, Json args, Responder respond) {
    auto it = handlers.find(key);
    if (it == handlers.end()) return respond(Reply::fail("Command " + key + " not found"));
    Invocation inv;
    inv.command = key;
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.respond = std::move(respond);
    it->second(std::move(inv));
  }
  // Runs the command and waits up to `wait` for its first answer (some commands answer from
  // another thread); nothing when none came.
  std::optional<Reply> answer(const std::string& key, Json args = Json::object(),
                              std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    struct Pending {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<Reply> reply;
    };
    auto pending = std::make_shared<Pending>();
    invoke(key, std::move(args), [pending](Reply r) {
      std::lock_guard lock(pending->mutex);
      if (!pending->reply) pending->reply = std::move(r);
      pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    pending->cv.wait_for(lock, wait, [&] { return pending->reply.has_value(); });
    return pending->reply;
  }
  // The answer, or an error reply when none came.
  Reply call(const std::string& key, Json args = Json::object()) {
    return answer(key, std::move(args)).value_or(Reply::fail("no reply"));
  }
  std::map<std::string, CommandHandler> handlers;
};

}  // namespace quillory::test_support
