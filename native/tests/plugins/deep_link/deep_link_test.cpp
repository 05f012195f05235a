// Deep links: their log summaries, the second-launch decision, and what each way in does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "lib/deep_link/deep_links.hpp"
#include "lib/host_state.hpp"
#include "logging/logging.hpp"
#include "plugins/deep_link/deep_link_plugin.hpp"
#include "plugins/deep_link/scheme_handler.hpp"
#include "plugins/deep_link/url.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_window_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

// The person's association file keeps its mode, owner and link; only the one entry changes.
TEST(SchemeRegistration, WritesThroughTheFileAsThePersonKeepsIt) {
  test_support::TempDir tmp;
  const auto config = tmp.path() / "config";
  const auto dotfiles = tmp.path() / "dotfiles";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(dotfiles);
  const std::string existing = "[Default Applications]\ntext/html=firefox.desktop\n";
  // Each case sets up its own starting state with `arrange`, and one shared body then makes the
  // call and checks the outcome.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::filesystem::path written;  // the regular file that ends with the entry; empty: left alone
    // Permission bits the written file must end with. The refused case has 0 because its pass ends
    // before the mode is compared.
    mode_t mode;
    // Part of the error text to expect. An empty string means the call must succeed, which
    // `*c.refusal` tests by looking at the first character.
    const char* refusal;
  } cases[] = {
      {"missing", [] {}, config / "mimeapps.list", 0644, ""},
      {"private",
       [&] {
         // The comma operator joins both calls into one statement and runs them left to right, so
         // the file exists by the time its mode is set.
         test_support::write_text(config / "mimeapps.list", existing),
             ::chmod((config / "mimeapps.list").c_str(), 0600);
       },
       config / "mimeapps.list", 0600, ""},
      {"linked",
       [&] {
         test_support::write_text(dotfiles / "mimeapps.list", existing);
         ::chmod((dotfiles / "mimeapps.list").c_str(), 0640);
         // The link sits in config and points at the regular file in dotfiles, so the entry has to
         // arrive in the target, and the target's 0640 has to survive.
         std::filesystem::create_symlink(dotfiles / "mimeapps.list", config / "mimeapps.list");
       },
       dotfiles / "mimeapps.list", 0640, ""},
      {"linked to nothing",
       [&] { std::filesystem::create_symlink(dotfiles / "gone.list", config / "mimeapps.list"); },
       {},
       0,
       "is a link to nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a symbolic link remove_all deletes the link and not its target, so dotfiles is emptied
    // separately. Without both steps a file from one case would leak into the next.
    std::filesystem::remove_all(config / "mimeapps.list");
    std::filesystem::remove_all(dotfiles);
    std::filesystem::create_directories(dotfiles);
    c.arrange();
    // symlink_status doesn't follow links. A link that had been replaced by a regular file would
    // therefore show up as a changed type, where status() would report a regular file both times.
    auto before = std::filesystem::symlink_status(config / "mimeapps.list").type();
    auto r =
        set_default_scheme_handler(config / "mimeapps.list", "x-scheme-handler/quillory", "com.quillory.app.desktop");
    // Only "missing" starts as not_found and must become a regular file. The other cases keep
    // their type, and that includes the dangling link, which must still be a link after the
    // refusal.
    EXPECT_EQ(std::filesystem::symlink_status(config / "mimeapps.list").type(),
              before == std::filesystem::file_type::not_found ? std::filesystem::file_type::regular : before);
    if (*c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
      // Opening a dangling link for writing can create its target, so this checks that the refusal
      // came without leaving a new file behind.
      EXPECT_FALSE(std::filesystem::exists(dotfiles / "gone.list"));
      // `written` is empty for a refusal, so the lstat below would have no file to look at.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    struct stat st {};
    // lstat reports on the path itself, so the S_ISREG check would fail if `written` had become a
    // link.
    ASSERT_EQ(::lstat(c.written.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 drops the file type bits and keeps the permissions along with the setuid,
    // setgid and sticky bits, so a stray special bit fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    const std::string text = test_support::read_text(c.written);
    EXPECT_NE(text.find("x-scheme-handler/quillory=com.quillory.app.desktop"), std::string::npos) << text;
    // "missing" began without a file, so it has no earlier association to keep. In the other
    // successful cases the old line must still stand beside the new one.
    if (std::string(c.name) != "missing") {
      EXPECT_NE(text.find("text/html=firefox.desktop"), std::string::npos) << text;
    }
  }
}

// A link as it comes in, and the exact log text its summary must give.
struct SummaryCase {
  const char* text;
  const char* summary;
};

TEST(DeepLinkSummary, Table) {
  // A summary says whether a key is present and never shows its value. A bare `code` counts as
  // present, a key in the fragment after "#" doesn't, and names must match in full and in case, so
  // `codes` and `Code` both give code:false. Text that doesn't parse as a URL, such as a flag or a
  // file path, gives one fixed invalid form that repeats none of the input.
  const SummaryCase cases[] = {
      {"quillory://auth/callback?code=X", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"QUILLORY://auth/callback?state=1&code", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"quillory://auth/callback#refreshToken=abc",
       "quillory://auth/callback [token:false, refresh:false, code:false]"},
      {"quillory://auth/otp?token=1&refreshToken=2", "quillory://auth/otp [token:true, refresh:true, code:false]"},
      // Keys are compared after form decoding: "%63ode" is "code"; "+" is a blank.
      {"quillory://auth/callback?%63ode=1", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"quillory://auth/callback?refresh%54oken=1", "quillory://auth/callback [token:false, refresh:true, code:false]"},
      {"quillory://auth/callback?code+=1&to+ken=2",
       "quillory://auth/callback [token:false, refresh:false, code:false]"},
      {"quillory://auth/callback?codes=1&Code=2", "quillory://auth/callback [token:false, refresh:false, code:false]"},
      {"quillory:auth", "quillory://auth [token:false, refresh:false, code:false]"},
      {"https://Example.COM:443/a/../b?code=1", "https://example.com/b [token:false, refresh:false, code:true]"},
      {"not a url", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
      {"--quillory-autostart", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
      {"/usr/bin/quillory", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
      {"https://", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
      {"", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_deep_link_summary(summarize_deep_link(c.text)), c.summary) << c.text;

  EXPECT_EQ(format_summary_list({}), "[]");
  // An entry that can't be parsed keeps its place in the list, so the summaries line up one to one
  // with the inputs.
  EXPECT_EQ(format_summary_list(summarize_deep_links({"quillory://a/b?code=1", "x"})),
            "[\"quillory://a/b [token:false, refresh:false, code:true]\", "
            "\"invalid://invalidinvalid [token:false, refresh:false, code:false]\"]");
}

TEST(DeepLinkUrl, NormalizedText) {
  // The scheme and the web host become lower case, outer blanks go and inner ones turn into %20.
  // Port 443 is dropped for https while 8443 stays, and an empty web path becomes "/". In
  // "/x/./y/../z" the "." vanishes and ".." takes back "y", which leaves "/x/z".
  const std::pair<const char*, const char*> cases[] = {
      {"QuilLory://auth/callback?code=abc#x", "quillory://auth/callback?code=abc#x"},
      {"  quillory://auth/call back?q=a b\n", "quillory://auth/call%20back?q=a%20b"},
      {"HTTPS://Quillory.Example:443", "https://quillory.example/"},
      {"https://quillory.example:8443/x/./y/../z", "https://quillory.example:8443/x/z"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& [in, out] : cases) {
    auto u = parse_url(in);
    // Stops the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->href(), out);
  }
  // In order: a scheme that starts with a digit, a blank in a web host, a port above 65535, a
  // blank in the host of a custom scheme, and an empty scheme.
  for (const char* bad : {"1abc:x", "https://exa mple.com/", "https://host:99999/", "quillory://a b/", ":nothing"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

// One command line with the start-hidden setting, and the link and visibility that must be decided
// from them.
struct DecisionCase {
  const char* name;
  std::vector<std::string> args;
  bool start_hidden;
  // Empty when no argument is a link of the program's own scheme.
  std::optional<std::string> link;
  bool show;
};

TEST(SingleInstanceDecision, Table) {
  // The window stays hidden only when the exact autostart flag is given, start_hidden is on and
  // there is no link. "plain_launch" has the setting but not the flag, so it shows.
  // "autostart_shown" has the flag but not the setting, so it shows as well. With two links the
  // first is taken, and an https address doesn't count as a link.
  const DecisionCase cases[] = {
      {"link", {"quillory", "quillory://auth/callback?code=X"}, false, "quillory://auth/callback?code=X", true},
      {"link_wins_over_hidden_autostart",
       {"quillory", "--quillory-autostart", "quillory://auth/callback"},
       true,
       "quillory://auth/callback",
       true},
      {"first_of_two_links", {"quillory", "quillory://one", "quillory://two"}, false, "quillory://one", true},
      {"web_address_only", {"quillory", "https://quillory.example/x"}, false, std::nullopt, true},
      {"autostart_start_hidden", {"quillory", "--quillory-autostart"}, true, std::nullopt, false},
      {"autostart_shown", {"quillory", "--quillory-autostart"}, false, std::nullopt, true},
      {"autostart_flag_must_match_exactly",
       {"quillory", "--quillory-autostart=1", "--QUILLORY-AUTOSTART"},
       true,
       std::nullopt,
       true},
      {"plain_launch", {"quillory"}, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto d = decide_single_instance(c.args, c.start_hidden);
    EXPECT_EQ(d.deep_link, c.link) << c.name;
    EXPECT_EQ(d.show, c.show) << c.name;
  }
}

class DeepLinkIntake : public ::testing::Test {
 protected:
  // The pending links live outside the fixture and outlast a test, so they are drained first.
  // Otherwise links left by an earlier test would turn up in this one's checks.
  void SetUp() override {
    (void)take_pending_deep_links();
    // The first callback records the tag of whoever asked for the window and then shows it. The
    // second reads start_hidden at the time of the call, so a test can still change the setting
    // after SetUp.
    configure_deep_links({[this](AppHandle& a, const std::string& tag) -> VoidResult {
                            shows.push_back(tag);
                            (void)a.get_window("main")->show();
                            return {};
                          },
                          [this] { return start_hidden; }});
  }

  std::vector<std::string> deep_link_events() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app.events())
      if (event == "deep-link") out.push_back(payload.get<std::string>());
    return out;
  }

  test_support::FakeApp app{test_support::FakeApp::Posts::RunAtOnce};
  // One tag for each time the show callback ran, which tells a second launch from a service event.
  std::vector<std::string> shows;
  bool start_hidden = false;
};

TEST_F(DeepLinkIntake, SecondLaunchWithCallbackLogsOnlyTheSummary) {
  // Captures from trace, the lowest level, so that a secret written in a debug line would be
  // caught as well.
  test_support::LogCapture log(log_lib(), spdlog::level::trace);
  handle_single_instance(app, {"/usr/bin/quillory", "quillory://auth/callback?code=SECRETCODE"}, "/home/u");
  std::string text = log.text();
  EXPECT_EQ(text.find("SECRETCODE"), std::string::npos) << text;
  EXPECT_NE(text.find("info App already running. Handling single-instance launch."), std::string::npos);
  // argv[0] is a path and not a URL, so the program's own name appears in the list as the invalid
  // form.
  EXPECT_NE(text.find("[DEEP_LINK] Single-instance argv: [\"invalid://invalidinvalid [token:false, refresh:false, "
                      "code:false]\", \"quillory://auth/callback [token:false, refresh:false, code:true]\"]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[DEEP_LINK] Forwarding deep link from single-instance launch: quillory://auth/callback "
                      "[token:false, refresh:false, code:true]"),
            std::string::npos);
  EXPECT_EQ(shows, std::vector<std::string>{"SINGLE_INSTANCE"});
  // The page gets the whole link, code included, both as an event and in the pending list. Only
  // the log is cut down to the summary.
  EXPECT_EQ(deep_link_events(), std::vector<std::string>{"quillory://auth/callback?code=SECRETCODE"});
  EXPECT_EQ(take_pending_deep_links(), std::vector<std::string>{"quillory://auth/callback?code=SECRETCODE"});
  // Taking the links empties the list, so a second take can't deliver the same sign-in twice.
  EXPECT_TRUE(take_pending_deep_links().empty());
}

// A launch with --toggle (a compositor's Alt+V binding) toggles the window, as the shortcut
// would: it hides a window on the screen, where any other launch brings it up.
TEST_F(DeepLinkIntake, SecondLaunchWithToggleTogglesTheWindow) {
  // This state is shared beyond the fixture, so it is reset here and again at the end to keep the
  // tests independent of their order.
  host_state().reset();
  app.manage<WindowStateService>(std::make_shared<test_support::FakeWindowState>());
  app.main->visible = true;
  app.main->focused = true;
  test_support::LogCapture log(log_lib(), spdlog::level::trace);
  handle_single_instance(app, {"/usr/bin/quillory", "--toggle"}, "/home/u");
  EXPECT_TRUE(shows.empty());
  EXPECT_NE(log.text().find("[SHORTCUT] Dispatching show/hide toggle"), std::string::npos) << log.text();
  EXPECT_FALSE(app.main->visible);
  EXPECT_TRUE(deep_link_events().empty());
  host_state().reset();
}

TEST_F(DeepLinkIntake, HiddenAutostartSecondLaunchShowsNothing) {
  start_hidden = true;
  test_support::LogCapture log(log_lib(), spdlog::level::trace);
  handle_single_instance(app, {"quillory", "--quillory-autostart"}, "");
  EXPECT_TRUE(shows.empty());
  // No event of any name may go out, which is stricter than checking for "deep-link" alone.
  EXPECT_TRUE(app.events().empty());
  EXPECT_NE(log.text().find("[STARTUP] Autostart single-instance launch requested hidden window; skipping show/focus."),
            std::string::npos);
}

TEST_F(DeepLinkIntake, ServiceEventForwardsEachUrlOrNothing) {
  listen_for_deep_links(app);
  app.emit("deep-link://new-url", Json::parse(R"(["quillory://auth/callback?code=1", "QUILLORY://auth/otp"])"));
  // Two links in one event bring the window up once, not once per link.
  EXPECT_EQ(shows, std::vector<std::string>{"DEEP_LINK"});
  EXPECT_EQ(deep_link_events(), (std::vector<std::string>{"quillory://auth/callback?code=1", "quillory://auth/otp"}));

  // Not a list of URLs: ignored whole, without a line.
  test_support::LogCapture log(log_lib(), spdlog::level::trace);
  for (const char* bad : {R"(["quillory://ok", "not a url"])", R"("quillory://a")", R"({"url":"quillory://a"})",
                          R"([1])", R"("[\"quillory://a\", 7]")"})
    app.emit("deep-link://new-url", Json::parse(bad));
  EXPECT_EQ(shows.size(), 1u);
  EXPECT_EQ(log.text(), "");
  // The JSON text of a list is a list too; an empty one still shows the window.
  app.emit("deep-link://new-url", Json("[]"));
  EXPECT_EQ(shows.size(), 2u);
  // Still just the two links from the first event: the rejected payloads left nothing behind, and
  // the empty list added nothing.
  EXPECT_EQ(take_pending_deep_links(),
            (std::vector<std::string>{"quillory://auth/callback?code=1", "quillory://auth/otp"}));
}

TEST_F(DeepLinkIntake, StartupLinksComeFromTheServiceInArrivalOrder) {
  app.args = {"/usr/bin/quillory", "--automation", "https://quillory.example/", "quillory://auth/callback?code=A"};
  // The service gets the scheme list and the arguments, and of the four arguments only the
  // quillory link becomes a startup link.
  app.manage(std::make_shared<DeepLinkService>(std::vector<std::string>{"quillory"}, app.args));
  test_support::LogCapture log(log_lib(), spdlog::level::trace);
  setup_deep_links(app);
  EXPECT_NE(log.text().find("[DEEP_LINK] App started via deep link: [\"quillory://auth/callback [token:false, "
                            "refresh:false, code:true]\"]"),
            std::string::npos);
  EXPECT_EQ(log.text().find("code=A"), std::string::npos);
  // The test never calls listen_for_deep_links itself, so this link arrives only if
  // setup_deep_links has also started listening. It must queue behind the startup link.
  app.emit("deep-link://new-url", Json::parse(R"(["quillory://auth/otp?token=T"])"));
  EXPECT_EQ(take_pending_deep_links(),
            (std::vector<std::string>{"quillory://auth/callback?code=A", "quillory://auth/otp?token=T"}));
  EXPECT_TRUE(take_pending_deep_links().empty());
}

TEST_F(DeepLinkIntake, StartWithoutLinkShowsAndLogsNothing) {
  app.args = {"/usr/bin/quillory", "--quillory-autostart"};
  app.manage(std::make_shared<DeepLinkService>(std::vector<std::string>{"quillory"}, app.args));
  test_support::LogCapture log(log_lib(), spdlog::level::trace);
  forward_startup_deep_links(app);
  EXPECT_TRUE(shows.empty());
  EXPECT_EQ(log.text(), "");
}

TEST(DeepLinkPluginCommands, GetCurrentAnswersTheStartLinksOrNull) {
  test_support::FakeApp app{test_support::FakeApp::Posts::RunAtOnce};
  // The arguments are set before initialize, and the mixed-case scheme must come back in lower
  // case.
  app.args = {"/usr/bin/quillory", "Quillory://auth/callback?code=1"};
  DeepLinkPlugin plugin({"quillory"}, /*register_handler=*/false);
  test_support::FakeRegistry reg;
  plugin.register_commands(reg);
  ASSERT_TRUE(plugin.initialize(app).ok());
  EXPECT_EQ(reg.answer("plugin:deep-link|get_current")->value, Json::parse(R"(["quillory://auth/callback?code=1"])"));

  test_support::FakeApp plain{test_support::FakeApp::Posts::RunAtOnce};
  DeepLinkPlugin none({"quillory"}, false);
  test_support::FakeRegistry reg2;
  none.register_commands(reg2);
  ASSERT_TRUE(none.initialize(plain).ok());
  // Without a start link the answer is null and not an empty list, so a caller has to handle both
  // shapes.
  EXPECT_EQ(reg2.answer("plugin:deep-link|get_current")->value, nullptr);
}

}  // namespace
}  // namespace quillory
