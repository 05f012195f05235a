/*
 * Pins down what a page may ask of the host: which platform commands are granted, how the router
 * answers granted, refused and unknown ones, and which URLs the opener lets out. The router test
 * sends each invocation through `dispatch` and reads the answer from a `Recorded` that the
 * invocation's `respond` callback fills in. The opener test builds its URLs out of the allow list
 * itself, so it follows a change of host but depends on the order and endings of the three
 * patterns.
 */
#include <gtest/gtest.h>

#include <set>

#include "manifest/permissions.hpp"
#include "shell/commands/command_router.hpp"

namespace quillory {
namespace {

// Stays empty until `respond` is called, which tells a command that was never answered from one
// answered with an error.
struct Recorded {
  std::optional<Reply> reply;
};

// The callback keeps a reference to `rec`, so `rec` must outlive the invocation and any late
// answer to it.
Invocation make(const std::string& cmd, Recorded& rec, const std::string& label = "main") {
  Invocation inv;
  inv.command = cmd;
  inv.window_label = label;
  inv.respond = [&rec](Reply r) { rec.reply = std::move(r); };
  return inv;
}

TEST(Grant, HoldsOnlyCommandsTheProgramServes) {
  const auto& keys = granted_command_keys();
  EXPECT_EQ(keys.size(), 84u);
  // A set drops duplicates, so an equal size proves that no key is listed twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 84u);
  std::map<std::string, int> per_module;
  // Skips the 7 characters of "plugin:" and stops at the bar: in "plugin:window|set_focus" the bar
  // is at 13, so 6 characters are taken, "window". The tallies below add up to the 84 above, so a
  // new grant changes both.
  for (const auto& k : keys) per_module[k.substr(7, k.find('|') - 7)]++;
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 6},
                                                    {"autostart", 3},
                                                    {"clipboard-manager", 5},
                                                    {"deep-link", 1},
                                                    {"dialog", 2},
                                                    {"event", 4},
                                                    {"global-shortcut", 3},
                                                    {"keyring", 3},
                                                    {"log", 2},
                                                    {"opener", 1},
                                                    {"os", 2},
                                                    {"store", 14},
                                                    {"updater", 4},
                                                    {"window", 31},
                                                    {"window-state", 3}}));
}

TEST(Grant, RouterChecksPlatformCommandsAndLetsOwnCommandsThrough) {
  CommandRouter router;
  int plugin_runs = 0, own_runs = 0;
  router.add("window", "set_focus", [&](Invocation inv) {
    ++plugin_runs;
    inv.respond(Reply::null());
  });
  router.add("window", "maximize", [&](Invocation inv) {  // registered but not granted
    ++plugin_runs;
    inv.respond(Reply::null());
  });
  // Names without the "plugin:" prefix end up here, and this handler words its own "not found"
  // error. That is how the cases tell an unknown own command from a refused platform one.
  router.set_own_commands([&](Invocation inv) {
    ++own_runs;
    if (inv.command == "show_app")
      inv.respond(Reply::null());
    else
      inv.respond(Reply::fail("Command " + inv.command + " not found"));
  });

  struct Case {
    std::string cmd;
    std::string label;
    // Passed to `dispatch` as its second argument; false gets even a granted command from "main"
    // refused.
    bool local;
    std::string error;  // empty: success
  } cases[] = {
      {"plugin:window|set_focus", "main", true, ""},
      {"plugin:window|maximize", "main", true, "Command plugin:window|maximize not allowed by ACL"},
      {"plugin:window|set_title", "main", true, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:dialog|save", "main", true, "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:window|set_focus", "other", true, "Command plugin:window|set_focus not allowed by ACL"},
      {"plugin:window|set_focus", "main", false, "Command plugin:window|set_focus not allowed by ACL"},
      {"plugin:menu|new", "main", true, "Command plugin:menu|new not allowed by ACL"},  // nobody serves it
      {"show_app", "main", true, ""},
      {"Show_App", "main", true, "Command Show_App not found"},
      {"no_such_command", "main", true, "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so an earlier reply cannot pass for this one.
    Recorded rec;
    router.dispatch(make(c.cmd, rec, c.label), c.local);
    // Must stop the test here, as the lines below dereference the reply. It also requires the
    // answer to have come before `dispatch` returned.
    ASSERT_TRUE(rec.reply) << c.cmd;
    if (c.error.empty())
      EXPECT_FALSE(rec.reply->is_error()) << c.cmd << ": " << rec.reply->error;
    else
      EXPECT_EQ(rec.reply->error, c.error) << c.cmd;
  }
  // The error text alone would not show whether a refused handler had run before the refusal.
  EXPECT_EQ(plugin_runs, 1);  // only the granted call ran
}

TEST(OpenerScope, ComparesTheParsedSchemeHostPortAndPath) {
  const auto& globs = opener_url_allow_globs();
  // The indexing below needs all three entries.
  ASSERT_EQ(globs.size(), 3u);
  const std::string site = globs[0].substr(0, globs[0].size() - 2);  // "https://<website>"
  const std::string host = site.substr(8);
  const std::string www = globs[1].substr(0, globs[1].size() - 2);
  // Only the star is dropped here, as no slash stands before it. As plain text the pattern would
  // therefore also match "authorizeX", which the table expects to be refused.
  const std::string auth = globs[2].substr(0, globs[2].size() - 1);  // ".../auth/v1/authorize"
  const std::string backend = auth.substr(0, auth.size() - std::string("/auth/v1/authorize").size());
  std::string upper = site;
  // `std::toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {site + "/", true},
      {site, true},  // the parser's path is "/"
      {site + "/pricing?x=1#top", true},
      {www + "/docs/a/b", true},
      {upper + "/", true},     // scheme and host compare without case
      {site + ":443/", true},  // the default port, written out
      {auth + "?provider=google&redirect_to=quillory://auth/callback", true},
      {site + ":8443/", false},                    // another port
      {"http://" + host + "/", false},             // plain http
      {site + ".evil.test/", false},               // another host that starts alike
      {"https://evil.test/" + host + "/", false},  // the website only in the path
      {"https://evil.test/?u=" + site + "/", false},
      {site + "@evil.test/", false},  // user info trick
      {"https://user@" + host + "/", false},
      {"https://" + host + ".:443/", false},  // a trailing dot is another name
      {site + "/a b", false},                 // whitespace
      {site + "/\\evil", false},
      {site + "/caf\xc3\xa9", false},      // raw non-ASCII
      {auth + "/../../rest/v1/x", false},  // leaves the sign-in path
      {auth + "%2F..%2Frest", false},
      {backend + "/auth/v1/token", false},  // another backend path
      {backend + "/auth/v1/authorizeX", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

// A star may stand for nothing, as in "a*" against "a", and the pattern has to cover the whole
// text: "abc" does not match "abcd".
TEST(OpenerScope, GlobStarMatchesAnyRun) {
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a*", "a"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("a*c", "abd"));
  EXPECT_FALSE(glob_match("abc", "abcd"));
}

}  // namespace
}  // namespace quillory
