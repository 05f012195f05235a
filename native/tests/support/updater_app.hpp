/*
 * Implements AppHandle for tests by recording channel messages and the exit code, while the other
 * calls do nothing or return fixed results. Messages are appended under the public mutex, which a
 * test should also hold while reading them; the exit code passes through a promise, so a test can
 * wait on its future.
 */
#pragma once
// The application as the updater sees it: the messages of channel 42 and the exit code.
#include <future>
#include <mutex>
#include <sodium.h>
#include <string>
#include <vector>

#include "shell/api/app_handle.hpp"

namespace quillory::test_support {

class UpdaterApp final : public AppHandle {
 public:
  static constexpr std::uint64_t kChannel = 42;
  std::mutex mutex;
  std::vector<Json> channel;
  // Takes one value: a second exit() would throw std::future_error.
  std::promise<int> exited;

  void emit(const std::string&, const Json&) override {}
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  void exit(int code) override { exited.set_value(code); }
  // Runs fn on the calling thread before returning, so the caller mustn't hold a non-recursive
  // lock that fn takes.
  void run_on_main(std::function<void()> fn) override { fn(); }
  ListenerId listen(const std::string&, std::function<void(const Json&)>) override { return 0; }
  void unlisten(ListenerId) override {}
  void send_to_channel(const std::string&, std::uint64_t id, const Json& message) override {
    std::lock_guard lock(mutex);
    // Messages for other ids are dropped.
    if (id == kChannel) channel.push_back(message);
  }
  const std::vector<std::string>& launch_args() const override { return args_; }
  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec) override { return make_error("no tray"); }
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  std::filesystem::path app_log_dir() const override { return "/nonexistent"; }

 private:
  std::vector<std::string> args_{"/usr/bin/quillory"};
};

// Standard base64, as the configuration holds keys and manifests carry signatures.
inline std::string base64_text(const std::string& s) {
  // The length macro counts the terminating NUL, which the resize below drops: one byte needs 5
  // characters here and leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace quillory::test_support
