#pragma once
// Deep links: links of the program's own scheme that reach it at start, from a second launch or
// from the deep-link service. Each shows the main window, joins the pending list and goes to the
// page as a `deep-link` event. Links reach the log only as summaries: their query or fragment can
// carry a sign-in code or token.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/app_handle.hpp"

namespace quillory {

// The log form of one link.
struct DeepLinkSummary {
  std::string scheme;
  std::string host;
  std::string path;
  bool has_token = false;
  bool has_refresh_token = false;
  bool has_code = false;
};

DeepLinkSummary summarize_deep_link(std::string_view text);
// Whether the query of `url` has the key (after form decoding); false for a text that is no URL.
bool find_query_param(std::string_view url, std::string_view key);
// "scheme://host/path [token:false, refresh:false, code:true]"
std::string format_deep_link_summary(const DeepLinkSummary& summary);
// The summary text of each.
std::vector<std::string> summarize_deep_links(const std::vector<std::string>& texts);
// ["a", "b"]
std::string format_summary_list(const std::vector<std::string>& summaries);

// Limits on what other processes can hand the running one: a sign-in link with its tokens is a
// few KiB; a launch has a handful of arguments.
inline constexpr std::size_t kMaxDeepLinkLength = 16 * 1024;
inline constexpr std::size_t kMaxLaunchArgs = 64;
inline constexpr std::size_t kMaxDeepLinksPerEvent = 16;
inline constexpr std::size_t kMaxPendingDeepLinks = 64;

// The first kMaxLaunchArgs of a later launch's arguments; the rest are not looked at.
std::vector<std::string> capped_launch_args(const std::vector<std::string>& args);

// The process-wide pending list, in arrival order; past kMaxPendingDeepLinks the oldest go.
void push_pending_deep_link(std::string url);
// The whole list; it is empty afterwards.
std::vector<std::string> take_pending_deep_links();

// What the intake needs from the rest of the program.
struct DeepLinkHooks {
  // The show sequence with the caller's tag and no restore of the saved window state.
  std::function<VoidResult(AppHandle&, const std::string& tag)> show_window;
  // The start-hidden-on-boot setting.
  std::function<bool()> start_hidden_on_boot;
};
// Until the program sets its own, the window is unminimized, shown and focused, and the setting
// counts as off.
void configure_deep_links(DeepLinkHooks hooks);

// What a second launch asks for.
struct SingleInstanceDecision {
  std::optional<std::string> deep_link;  // normalized text of the first link of our scheme
  bool show = true;
};
SingleInstanceDecision decide_single_instance(const std::vector<std::string>& args, bool start_hidden_on_boot);

// The single-instance callback: called on the event-loop thread for every later launch.
void handle_single_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// Listener of `deep-link://new-url` (payload: an array of URL texts, or the JSON text of one).
void handle_deep_link_event(AppHandle& app, const Json& payload);
VoidResult show_window_for_deep_link(AppHandle& app);

// Set-up: forwards the links the process was started with (when the deep-link service has any)...
void forward_startup_deep_links(AppHandle& app);
// ...and listens for later ones from the service.
void listen_for_deep_links(AppHandle& app);
// Both, in that order.
void setup_deep_links(AppHandle& app);

}  // namespace quillory
