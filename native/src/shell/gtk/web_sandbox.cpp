/*
 * Finds out by a trial run of bubblewrap whether the web process can be sandboxed. The probe gives
 * an empty text or a reason, and decide_web_sandbox turns that into true, into false with consent,
 * or into an error carrying the reason.
 */
#include "shell/gtk/web_sandbox.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"

namespace quillory {

std::string probe_bubblewrap() {
  GCharPtr tool(g_find_program_in_path("bwrap"));
  if (!tool) return "bubblewrap (bwrap) is not installed";
  if (!GCharPtr(g_find_program_in_path("xdg-dbus-proxy"))) return "xdg-dbus-proxy is not installed";
  // The namespaces WebKit asks for; without user namespaces (or the rights to make them) this fails.
  const gchar* argv[] = {tool.get(),
                         "--unshare-all",
                         "--die-with-parent",
                         "--ro-bind",
                         "/",
                         "/",
                         "--proc",
                         "/proc",
                         "--dev",
                         "/dev",
                         "--",
                         "/bin/true",
                         nullptr};
  gchar* err_text = nullptr;
  gint status = 0;
  GError* error_out = nullptr;
  // Waits for the trial to finish; standard output is discarded and standard error kept for the
  // reason.
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                              nullptr, &err_text, &status, &error_out);
  // The raw out-pointers get owners here, so neither is freed by hand below.
  GCharPtr err_out(err_text);
  GErrorPtr error(error_out);
  std::string why;
  if (!ran) {
    why = std::string("bubblewrap could not be started: ") + (error ? error->message : "unknown error");
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    // Trailing newlines and spaces are cut so the text fits in brackets: "denied\n" ends up as "
    // (denied)".
    std::string text = err_out ? err_out.get() : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    why = "bubblewrap cannot create its namespaces" + (text.empty() ? std::string() : " (" + text + ")");
  }
  return why;
}

Result<bool> decide_web_sandbox(const SandboxProbe& probe) {
  std::string why = probe();
  if (why.empty()) return true;
  // Consent is read after a failed probe, so the variable does not switch off a sandbox that
  // works. Just "1" counts; "true" still gives the error.
  const char* consent = std::getenv(kAllowUnsandboxedVar);
  if (consent && std::string_view(consent) == "1") {
    log_lib().error("[WINDOW] The web process runs WITHOUT its sandbox: {}; {}=1 is set", why, kAllowUnsandboxedVar);
    return false;
  }
  return make_error("the web process sandbox cannot run here: " + why + "; set " + kAllowUnsandboxedVar +
                    "=1 to run without it");
}

}  // namespace quillory
