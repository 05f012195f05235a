/*
 * Carries an update from the release server to the system installer in three steps, each run on
 * the plugin's worker queue. A check stores a newer release in pending_ under a numeric handle; a
 * download streams that release's package into a temporary directory while its signature is
 * computed, and marks the entry verified; an install accepts only a verified entry, checks the
 * package's own version, runs the installer, arranges the restart and exits. mutex_ guards
 * pending_ and the handle counter, and is held for short lookups and changes, not during transfers
 * or installation.
 */
#include "plugins/updater/updater_plugin.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"
#include "manifest/build_kind.hpp"
#include "manifest/config.hpp"
#include "plugins/updater/installer.hpp"
#include "plugins/updater/minisign.hpp"
#include "shell/api/args.hpp"

namespace quillory {

namespace {

spdlog::logger& log() { return log_lib(); }

// A variable set to empty text counts as unset, so it cannot blank out a configured value.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

UpdaterOptions updater_options() {
  Configuration config = make_configuration();
  UpdaterOptions o;
  o.endpoints = config.updater.endpoints;
  o.pubkey = config.updater.pubkey;
  o.current_version = config.identity.version;
  o.installer_command = debian_install_command;
  o.restart_command = {own_executable().string()};
  // Outside test builds the environment is not consulted, so the endpoint, key and commands above
  // stand.
  if (build::test_build) {
    o.allow_loopback_http = true;
    if (auto e = env("QUILLORY_UPDATER_ENDPOINT")) o.endpoints = {*e};
    if (auto k = env("QUILLORY_UPDATER_PUBKEY")) o.pubkey = *k;
    // The text is copied into the function object, because the optional read here ends with this
    // statement while the command is built much later.
    if (auto i = env("QUILLORY_UPDATER_INSTALLER"))
      o.installer_command = [i = *i](const std::filesystem::path& p) {
        return std::vector<std::string>{i, p.string()};
      };
    if (auto r = env("QUILLORY_UPDATER_RESTART")) o.restart_command = {*r};
  }
  return o;
}

// The client is built from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before http_.
UpdaterPlugin::UpdaterPlugin(UpdaterOptions options)
    : options_(std::move(options)),
      http_(std::make_unique<ReleaseHttp>(options_.limits, options_.allow_loopback_http)) {}

UpdaterPlugin::~UpdaterPlugin() {
  http_->cancel();
  std::error_code ec;
  // The directory exists only once a download has needed it. The error_code form keeps a failed
  // removal from throwing out of the destructor.
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_, ec);
}

VoidResult UpdaterPlugin::initialize(AppHandle& app) {
  app_ = &app;
  own_executable();  // remember the path before an upgrade replaces the file
  return {};
}

UpdaterPlugin::Progress UpdaterPlugin::channel_of(const Invocation& inv) {
  // Without a channel of its own, the progress goes nowhere.
  auto channel = Args(inv).u64("onEvent", "expected a channel id");
  if (!channel || !app_) return [](const Json&) {};
  // Runs later on the worker, when the invocation is gone, so it holds its own copies of the
  // window label and channel id. The app handle is kept as a plain pointer and must outlive the
  // queued work.
  return [app = app_, label = inv.window_label, id = *channel](const Json& message) {
    app->send_to_channel(label, id, message);
  };
}

void UpdaterPlugin::register_commands(CommandRegistry& registry) {
  registry.add("updater", "check", [this](Invocation inv) {
    // The network wait happens on the worker, and the copied responder answers from there once the
    // manifest has been judged.
    worker_.post([this, respond = inv.respond] {
      auto r = check();
      respond(Reply::from(r));
    });
  });
  // Wraps the three commands that act on a handle. A missing or malformed rid is answered at once
  // without queuing anything; otherwise the progress channel is read from the invocation while it
  // still exists, and the body runs on the worker.
  auto with_rid = [this](const char* command, auto body) {
    return [this, command, body](Invocation inv) {
      auto rid = Args(inv, command).u64("rid", "expected an update handle");
      if (!rid) return inv.respond(Reply::fail(rid.failure()));
      worker_.post([this, rid = *rid, body, progress = channel_of(inv), respond = inv.respond] {
        body(this, rid, progress, respond);
      });
    };
  };
  registry.add(
      "updater", "download",
      with_rid("download", [](UpdaterPlugin* self, std::uint64_t rid, const Progress& p, const Responder& respond) {
        auto r = self->download(rid, p);
        respond(Reply::from(r));
      }));
  registry.add(
      "updater", "install",
      with_rid("install", [](UpdaterPlugin* self, std::uint64_t rid, const Progress&, const Responder& respond) {
        // Only a failure is answered: after a successful install the process is on its way out.
        if (auto r = self->install(rid, respond); !r) respond(Reply::fail(r.failure()));
      }));
  registry.add("updater", "download_and_install",
               with_rid("download_and_install",
                        [](UpdaterPlugin* self, std::uint64_t rid, const Progress& p, const Responder& respond) {
                          // One variable carries the outcome of both steps, so a failed download
                          // skips the install and either failure gives exactly one answer.
                          auto r = self->download(rid, p);
                          if (r) r = self->install(rid, respond);
                          if (!r) respond(Reply::fail(r.failure()));
                        }));
}

Result<Json> UpdaterPlugin::check() {
  // Without a key nothing could ever be verified, so nothing is installed: the release host is not
  // asked at all.
  if (options_.pubkey.empty()) {
    // Checks may be repeated, but this line goes to the log once per plugin.
    std::call_once(no_channel_logged_, [] {
      log().info("[UPDATER] No release channel is configured (no signing key): updates are not checked");
    });
    return Json(nullptr);
  }
  if (options_.endpoints.empty()) return make_error("No update address is configured");
  auto current = parse_release_version(options_.current_version);
  if (!current) return make_error("The running version " + options_.current_version + " is not a semantic version");
  std::string last_error;
  // Addresses are tried in order, and only a failed fetch moves on to the next. The first manifest
  // received decides the outcome, even when it is malformed or offers nothing newer.
  for (const auto& endpoint : options_.endpoints) {
    auto body = http_->get_manifest(endpoint);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto release = parse_release_manifest(*body);
    if (!release) return make_error(release.error());
    // A null answer means that there is no update, the same as without a key.
    if (compare_semver(release->version, *current) <= 0) return Json(nullptr);
    // Taken only now, after the fetch. Each check that finds an update issues a new handle, even
    // for the same version, and earlier handles stay valid.
    std::lock_guard lock(mutex_);
    std::uint64_t rid = next_rid_++;
    Json answer{{"rid", rid},
                {"currentVersion", options_.current_version},
                {"version", release->version.to_string()},
                {"date", release->date.empty() ? Json(nullptr) : Json(release->date)},
                {"body", release->notes.empty() ? Json(nullptr) : Json(release->notes)}};
    // Has to follow the building of the answer, since the move takes the release's texts away. No
    // file is verified yet, so install refuses this handle until download has succeeded.
    pending_[rid] = Pending{std::move(*release), std::nullopt};
    return answer;
  }
  return make_error(last_error);
}

VoidResult UpdaterPlugin::download(std::uint64_t rid, const Progress& progress) {
  Release release;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return make_error("The update handle is unknown");
    // A copy, so the lock is not held during the transfer.
    release = it->second.release;
  }
  // Nothing is fetched that could not be verified.
  if (options_.pubkey.empty())
    return make_error("Refusing to install the update: no public key is configured to verify it");
  auto key = parse_minisign_public_key(options_.pubkey);
  if (!key)
    return make_error("Refusing to install the update: the configured public key is unusable (" + key.error() + ")");
  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return make_error("The update's signature cannot be read: " + sig.error());
  // Compares key ids before the transfer so that a wrong key gets a message of its own; the
  // signature itself is still checked in full after the last byte.
  if (sig->key_id != key->key_id)
    return make_error("The update is not signed with the configured key: the signature was made with a different key");
  auto current = parse_release_version(options_.current_version);
  if (!current) return make_error("The running version " + options_.current_version + " is not a semantic version");
  // Refused before anything is fetched; the comment is checked again once its signature is.
  if (auto same = check_release_identity(release.version, *current, sig->trusted_comment); !same) {
    log().error("[UPDATER] {}", same.error());
    return same;
  }

  // Made on the first download and shared by later ones. GLib creates it with a unique name and
  // access for the owner only.
  if (work_dir_.empty()) {
    GError* error = nullptr;
    const GCharPtr dir(g_dir_make_tmp("quillory-update-XXXXXX", &error));
    if (!dir) return make_error("The update cannot be saved: " + take_error(error));
    work_dir_ = dir.get();
  }
  // The file name depends only on the version and the handle, so a repeated download uses the same
  // one. The earlier file must go first, or O_EXCL below would fail on it; the entry is also
  // unverified again until the new file passes.
  forget_file(rid);
  auto file = work_dir_ / ("quillory-" + release.version.to_string() + "-" + std::to_string(rid) + ".pkg");
  // O_EXCL refuses any existing file or link of that name, and O_CLOEXEC keeps the descriptor out
  // of child processes.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("The update cannot be saved: " + std::string(std::strerror(errno)));

  log().info("[UPDATER] Downloading update {} from {}", release.version.to_string(), release.url);
  MinisignVerifier verifier(*key, *sig);
  // Both callbacks refer to locals of this method, so they may run only until the transfer call
  // returns. Every chunk goes to the verifier before it is reported to the page.
  DownloadSink sink;
  sink.started = [&](std::optional<std::uint64_t> length) {
    progress(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  };
  sink.chunk = [&](std::span<const std::uint8_t> bytes) {
    verifier.update(bytes);
    progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", bytes.size()}}}});
  };
  VoidResult got = http_->download(release.url, fd, sink);
  // The close comes first in the condition so that it also happens after a failed transfer. Its
  // own error, which can report a late write failure, counts only if there is no earlier one.
  if (::close(fd) != 0 && got) got = make_error("The update cannot be saved: " + std::string(std::strerror(errno)));
  std::error_code ec;
  if (!got) {
    std::filesystem::remove(file, ec);
    return got;
  }
  // The path is needed for the legacy signature form, which reads the whole file again.
  if (auto ok = verifier.finish(file); !ok) {
    std::filesystem::remove(file, ec);
    log().error("[UPDATER] Signature check of update {} failed: {}", release.version.to_string(), ok.error());
    return make_error("The update's signature is not valid: " + ok.error());
  }
  if (auto same = check_release_identity(release.version, *current, sig->trusted_comment); !same) {
    std::filesystem::remove(file, ec);
    return same;
  }
  progress(Json{{"event", "Finished"}});
  log().info("[UPDATER] Update {} downloaded and its signature verified", release.version.to_string());
  // Set last, after every check has passed: install takes the presence of this path as proof of
  // verification. The signed comment is kept with it for the second identity check.
  std::lock_guard lock(mutex_);
  pending_[rid].verified = file;
  pending_[rid].trusted_comment = sig->trusted_comment;
  return {};
}

// Takes mutex_ itself, so a caller must not hold it: a std::mutex cannot be locked twice by one
// thread. Only the file and its verified mark go; the release stays, so the page can download it
// again under the same handle.
void UpdaterPlugin::forget_file(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(rid);
  if (it == pending_.end() || !it->second.verified) return;
  std::error_code ec;
  std::filesystem::remove(*it->second.verified, ec);
  it->second.verified.reset();
}

VoidResult UpdaterPlugin::install(std::uint64_t rid, const Responder& respond) {
  std::filesystem::path file;
  std::string version;
  SemVer offered;
  std::string signed_comment;
  {
    // Copies what is needed and lets go, since forget_file locks again and the installer may take
    // long.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return make_error("The update handle is unknown");
    if (!it->second.verified) return make_error("The update has not been downloaded and verified");
    file = *it->second.verified;
    offered = it->second.release.version;
    version = offered.to_string();
    signed_comment = it->second.trusted_comment;
  }
  if (!is_debian_package(file)) {
    forget_file(rid);
    return make_error("The downloaded update is not a Debian package");
  }
  // The package must be the release that was offered and signed, not an older one under its name.
  auto packaged = debian_package_version(file);
  if (!packaged) {
    forget_file(rid);
    return make_error("The update was refused: " + packaged.error());
  }
  auto current = parse_release_version(options_.current_version);
  // Same check as in download, now with the package's own version: an offer of 1.5.0 whose package
  // says 1.4.0 is refused here, before the installer sees it.
  if (auto same = current ? check_release_identity(offered, *current, signed_comment, *packaged)
                          : VoidResult(make_error("The running version is not a semantic version"));
      !same) {
    forget_file(rid);
    log().error("[UPDATER] {}", same.error());
    return same;
  }
  log().info("[UPDATER] Handing update {} to the system installer", version);
  auto installed = run_installer(options_.installer_command(file));
  // Removed whatever the result, but only after the installer has returned, as it reads this file.
  // After a failure the page has to download again.
  forget_file(rid);
  if (!installed) {
    log().error("[UPDATER] Installing update {} failed: {}", version, installed.error());
    return installed;
  }
  // The process id tells the helper whose end to wait for. A failure here is only logged, because
  // the package is already installed.
  if (auto started = start_after_exit(static_cast<int>(::getpid()), options_.restart_command); !started)
    log().error("[UPDATER] {}", started.error());
  log().info("[UPDATER] Update {} installed; the new version starts once this one has ended", version);
  // The process ends here; the page's call is left unanswered on purpose, as on every platform
  // where installing does not come back.
  (void)respond;
  if (app_) app_->exit(0);
  return {};
}

}  // namespace quillory
