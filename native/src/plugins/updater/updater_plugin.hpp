#pragma once
// plugin:updater|check, download, install and download_and_install: the release manifest, the
// package download with its progress on the page's channel, the signature check against the
// configured key before anything else, then the system installer, a restart and exit code 0.
// The page holds only a handle; the package bytes never leave this side.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/clipboard/task_queue.hpp"
#include "plugins/updater/release_manifest.hpp"
#include "shell/api/plugin.hpp"
#include "shell/api/release_http.hpp"

namespace quillory {

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key; empty: nothing is ever installed
  std::string current_version;
  bool allow_loopback_http = false;
  ReleaseHttpLimits limits;
  std::function<std::vector<std::string>(const std::filesystem::path& package)> installer_command;
  std::vector<std::string> restart_command;  // started once this process has ended
};

// From the built-in configuration. Test builds also admit loopback http and take the endpoint,
// key, installer and restart command from QUILLORY_UPDATER_ENDPOINT, QUILLORY_UPDATER_PUBKEY,
// QUILLORY_UPDATER_INSTALLER and QUILLORY_UPDATER_RESTART.
UpdaterOptions updater_options();

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = updater_options());
  ~UpdaterPlugin() override;
  std::string name() const override { return "updater"; }
  void register_commands(CommandRegistry& registry) override;
  VoidResult initialize(AppHandle& app) override;

 private:
  struct Pending {
    Release release;
    std::optional<std::filesystem::path> verified;  // the downloaded package, signature checked
    std::string trusted_comment;                    // of that signature
  };
  using Progress = std::function<void(const Json&)>;

  Result<Json> check();
  VoidResult download(std::uint64_t rid, const Progress& progress);
  VoidResult install(std::uint64_t rid, const Responder& respond);
  Progress channel_of(const Invocation& inv);
  void forget_file(std::uint64_t rid);

  UpdaterOptions options_;
  AppHandle* app_ = nullptr;
  std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_rid_ = 1;
  std::once_flag no_channel_logged_;
  std::filesystem::path work_dir_;
  std::unique_ptr<ReleaseHttp> http_;  // used on the worker thread only
  TaskQueue worker_;                   // last: its thread ends before the rest goes
};

}  // namespace quillory
