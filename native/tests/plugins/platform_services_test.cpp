// The smaller platform services: the autostart entry, the opener's scope, the page's log records,
// the dialogs' arguments and the scheme handler's desktop entry.
#include <gtest/gtest.h>

#include <sstream>

#include "logging/logging.hpp"
#include "manifest/build_settings.hpp"
#include "plugins/autostart/autostart_plugin.hpp"
#include "plugins/autostart/desktop_entry.hpp"
#include "plugins/deep_link/scheme_handler.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "plugins/log/log_plugin.hpp"
#include "plugins/opener/opener_plugin.hpp"
#include "plugins/os/os_plugin.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_registry.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The steps share one file and build on each other: enable writes it, the text read back becomes
// the base for the Hidden variants, and disable removes it. Reordering them changes what each
// answer proves.
TEST(AutostartEntry, StartsTheProgramWithExactlyTheAutostartFlag) {
  TempDir tmp;
  // The test creates no "autostart" folder in the temporary directory, so enabling has to create
  // the parent folder as well as the file.
  AutostartEntry entry{tmp.path() / "autostart" / "example.quillory.desktop",
                       "Quillory",
                       "/opt/quillory/bin/quillory",
                       {"--quillory-autostart"}};
  AutostartPlugin plugin(entry);
  test_support::FakeRegistry reg;
  plugin.register_commands(reg);

  EXPECT_EQ(reg.answer("plugin:autostart|is_enabled")->value, false);
  EXPECT_EQ(reg.answer("plugin:autostart|enable")->value, nullptr);
  EXPECT_EQ(reg.answer("plugin:autostart|is_enabled")->value, true);
  std::string text = read_text(entry.file);
  // The whole text is compared, so the order of the keys and the final newline count too. The
  // program's path needs no quotes here because it holds nothing special.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillory\n"
            "Exec=/opt/quillory/bin/quillory --quillory-autostart\nIcon=quillory\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_"
            "management\n");

  // Turned off by the desktop's own settings.
  write_text(entry.file, text + "Hidden=true\n");
  // The text has a single group, so the appended line belongs to [Desktop Entry] and switches the
  // entry off although the file still exists.
  EXPECT_EQ(reg.answer("plugin:autostart|is_enabled")->value, false);
  // A Hidden key of another group does not count.
  write_text(entry.file, text + "[Desktop Action x]\nHidden=true\n");
  // The file was rewritten from the saved text, so the earlier Hidden line is gone and the new one
  // stands below another group header.
  EXPECT_EQ(reg.answer("plugin:autostart|is_enabled")->value, true);

  EXPECT_EQ(reg.answer("plugin:autostart|disable")->value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(entry.file));
  EXPECT_EQ(reg.answer("plugin:autostart|disable")->value, nullptr);  // already off
  EXPECT_EQ(reg.answer("plugin:autostart|is_enabled")->value, false);
}

TEST(AutostartEntry, ExecQuotesWhatTheDesktopWouldSplitOrExpand) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/quillory", "/usr/bin/quillory"},
      {"/home/a b/quillory", "\"/home/a b/quillory\""},
      {"/opt/100%/quillory", "/opt/100%%/quillory"},
      {"/opt/$HOME/q", "\"/opt/\\\\$HOME/q\""},                // \$ inside quotes, the backslash escaped again
      {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},  // \\ inside quotes, each escaped again
      {"/opt/it's/q", "\"/opt/it's/q\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(desktop_exec_arg(path), exec) << path;
  // Each part is quoted by itself and the parts are joined with a space, so the flag stays outside
  // the quotes the path needs.
  EXPECT_EQ(desktop_exec_line("/a b/q", {"--quillory-autostart"}), "\"/a b/q\" --quillory-autostart");
}

TEST(SchemeHandlerEntry, MatchesThePackagedEntry) {
  // The packaged entry starts "quillory" from the PATH; the one written at first run, the program itself.
  auto packaged =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "packaging" / "quillory.desktop";
  // Three parent steps lead from this source file to the native folder, so the test needs the
  // source tree at run time. The comparison is exact: a change to the packaged file or to the
  // generator has to be made in both.
  EXPECT_EQ(read_text(packaged), scheme_handler_entry_text("quillory", "quillory"));
  std::string own = scheme_handler_entry_text("/home/a b/quillory", "quillory");
  // The %u stays outside the quotes and is not doubled, unlike a percent sign in a path, because
  // here it is meant as a field code that the desktop replaces with the link.
  EXPECT_EQ(desktop_entry_value(own, "Exec"), "\"/home/a b/quillory\" %u");
  EXPECT_EQ(desktop_entry_value(own, "MimeType"), "x-scheme-handler/quillory;");
}

TEST(Opener, OpensOnlyTheGrantedScope) {
  std::vector<std::string> opened;
  // The callback notes the address and reports success before it returns, so each answer is ready
  // at once and the list holds just what got past the scope check.
  OpenerPlugin plugin([&](const std::string& url, std::function<void(VoidResult)> done) {
    opened.push_back(url);
    done({});
  });
  test_support::FakeRegistry reg;
  plugin.register_commands(reg);
  const std::string site(build::app_website_url);
  const std::string www = "https://www." + site.substr(std::string("https://").size());
  const std::string backend(build::app_supabase_url);

  // The refused addresses are near misses of allowed ones. Dropping 5 characters removes "https"
  // and leaves "://...", which gives the same host over http. Adding ".evil.example" gives a host
  // that merely begins like the site, which a plain prefix comparison would accept. On the
  // backend, the sign-in path passes and the data path does not.
  const std::pair<std::string, bool> cases[] = {
      {site + "/pricing", true},
      {www + "/", true},
      {backend + "/auth/v1/authorize?provider=google", true},
      {backend + "/rest/v1/items", false},
      {"http" + site.substr(5) + "/", false},
      {site + ".evil.example/", false},
      {"https://user@" + site.substr(8) + "/", false},
      {site, true},  // parsed, its path is "/", as the page's own check reads it
      {"file:///etc/passwd", false},
      {"mailto:someone@example.com", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto r = reg.answer("plugin:opener|open_url", {{"url", url}});
    if (allowed) {
      EXPECT_FALSE(r->is_error()) << url << ": " << r->error;
    } else {
      EXPECT_EQ(r->error, "Not allowed to open url " + url);
    }
  }
  // The opener receives the addresses as the page wrote them: the bare site arrives without the
  // slash that parsing gives its path.
  EXPECT_EQ(opened, (std::vector<std::string>{site + "/pricing", www + "/",
                                              backend + "/auth/v1/authorize?provider=google", site}));
  // This address is inside the scope, so the refusal comes from the "with" argument alone.
  EXPECT_EQ(reg.answer("plugin:opener|open_url", {{"url", site + "/"}, {"with", "firefox"}})->error,
            "Not allowed to open url with a chosen program");
  EXPECT_EQ(reg.answer("plugin:opener|open_url", Json::object())->error,
            "invalid args `url` for command `open_url`: expected a string");
  EXPECT_NE(plugin.init_script().find("plugin:opener|open_url"), std::string::npos);
}

// The log plugin over a logger of its own, every line captured.
class PageLog : public ::testing::Test {
 protected:
  // The constructor's body runs after all members are built, so the plugin and the registry are
  // ready although they are declared further down.
  PageLog() { plugin.register_commands(reg); }
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("webview-test");
  // Must stay below the logger, which both this capture and the plugin refer to. Capturing from
  // trace upwards keeps level 1 visible.
  test_support::LogCapture log{*logger, spdlog::level::trace};
  LogPlugin plugin{*logger};
  test_support::FakeRegistry reg;
};

TEST_F(PageLog, LevelsOneToFiveUnderTheGivenLogger) {
  // Indexed by level minus one: level 1 is trace and level 5 is error.
  const char* names[] = {"trace", "debug", "info", "warning", "error"};
  for (int level = 1; level <= 5; ++level)
    EXPECT_EQ(
        reg.answer("plugin:log|log", {{"level", level}, {"message", "[BRIDGE] line " + std::to_string(level)}})->value,
        nullptr);
  (void)reg.answer("plugin:log|log", {{"level", 3}, {"message", "[UI] with place"}, {"location", "src/main.ts:4:2"}});
  std::string text = log.text();
  for (int level = 1; level <= 5; ++level)
    EXPECT_NE(text.find(std::string(names[level - 1]) + " [BRIDGE] line " + std::to_string(level) + "\n"),
              std::string::npos)
        << text;
  EXPECT_NE(text.find("info [UI] with place (src/main.ts:4:2)\n"), std::string::npos);
  // 6 is one past the highest level. A record without a message is refused as well.
  EXPECT_TRUE(reg.answer("plugin:log|log", {{"level", 6}, {"message", "x"}})->is_error());
  EXPECT_TRUE(reg.answer("plugin:log|log", {{"level", 3}})->is_error());
}

TEST_F(PageLog, ABatchWritesItsRecordsInOrderOrNoneAtAll) {
  // The third record's location is a number. That does not refuse the batch: the record is written
  // without a place, as the expected text below shows.
  const Json batch = {
      {"records", Json::array({{{"level", 3}, {"message", "[APP] first"}},
                               {{"level", 5}, {"message", "[APP] second"}, {"location", "src/main.ts:4:2"}},
                               {{"level", 4}, {"message", "[APP] third"}, {"location", 7}}})}};
  EXPECT_EQ(reg.answer("plugin:log|log_batch", batch)->value, nullptr);
  // An empty batch succeeds and adds no line, which the exact comparison that follows also
  // confirms.
  EXPECT_EQ(reg.answer("plugin:log|log_batch", {{"records", Json::array()}})->value, nullptr);
  EXPECT_EQ(log.text(), "info [APP] first\nerror [APP] second (src/main.ts:4:2)\nwarning [APP] third\n");

  struct Refused {
    Json args;
    std::string error;
  } refused[] = {
      {Json::object(), "invalid args `records` for command `log_batch`: expected an array of log records"},
      {{{"records", "x"}}, "invalid args `records` for command `log_batch`: expected an array of log records"},
      {{{"records", Json::array({{{"level", 3}, {"message", "kept out"}}, 3})}},
       "invalid args `records` for command `log_batch`: expected an array of log records"},
      {{{"records", Json::array({{{"level", 3}, {"message", "kept out"}}, {{"level", 6}, {"message", "x"}}})}},
       "invalid args `level` for command `log_batch`: expected a level from 1 to 5"},
      {{{"records", Json::array({{{"level", 3}}})}},
       "invalid args `message` for command `log_batch`: expected a string"},
  };
  for (const auto& each : refused) EXPECT_EQ(reg.answer("plugin:log|log_batch", each.args)->error, each.error);
  // Two of the refused batches begin with a valid record. It must not appear, so a batch has to be
  // checked to its end before its first record is written.
  EXPECT_EQ(log.text().find("kept out"), std::string::npos);
}

// A line break in a message or a location would let the rest pass for a record of its own. Both
// fields are therefore escaped, for single records and for batches.
TEST_F(PageLog, ARecordNeverStartsALineOfItsOwn) {
  (void)reg.answer("plugin:log|log", {{"level", 3}, {"message", "[UI] a\n[ERROR] forged line"}});
  (void)reg.answer(
      "plugin:log|log_batch",
      {{"records",
        Json::array(
            {{{"level", 5}, {"message", "[UI] b\r\n\x1b[2K\tc"}, {"location", "src/x.ts:1:1\n[ERROR] forged"}}})}});
  EXPECT_EQ(log.text(),
            "info [UI] a\\n[ERROR] forged line\n"
            "error [UI] b\\r\\n\\x1b[2K\\tc (src/x.ts:1:1\\n[ERROR] forged)\n");
}

TEST(LogText, ControlCharactersAreWrittenOut) {
  // Newline, return and tab get their short names, other ASCII controls two hex digits, and C1
  // controls and Unicode separators four. A backslash already in the text is not doubled, so a
  // typed \n and an escaped line break look the same afterwards. The explicit length of 5 keeps
  // the NUL byte, which would otherwise end the string.
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"ok\n[ERROR] forged line", "ok\\n[ERROR] forged line"},
      {std::string("a\r\tb\0", 5), "a\\r\\tb\\x00"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"a\u0085b\u2028c\u2029", "a\\u0085b\\u2028c\\u2029"},  // C1 next line, the Unicode separators
      {"na\u00efve \u65e5\u672c \\n \u20ac", "na\u00efve \u65e5\u672c \\n \u20ac"},  // left as they are
      {"cut \xc2", "cut \xc2"},                                                      // a broken sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.text;
}

// Whatever a line quotes (an error text of the backend, a clipboard text), the log file gets one line.
TEST(LogFile, EveryRecordIsOneLine) {
  TempDir tmp;
  init_logging(tmp.path());
  log_lib().error("[SYNC] Refused: {}", "backend text\n[2026-01-01 00:00:00.000] [quillory_lib] [error] forged");
  log_webview().info("[CLIPBOARD] {}", "copied\r\nlines\u2028");
  // Both loggers write to the same file, and it is read right away, so the records have to be on
  // disk first.
  log_lib().flush();
  std::vector<std::string> lines;
  std::istringstream in(read_text(tmp.path() / "quillory.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> ours;
  // Picks out the two records by a word from the end of each, so other lines in the log do not
  // disturb the count.
  for (const auto& line : lines)
    if (line.find("forged") != std::string::npos || line.find("lines") != std::string::npos) ours.push_back(line);
  ASSERT_EQ(ours.size(), 2u) << read_text(tmp.path() / "quillory.log");
  // A record broken in two could still yield one matching line, but that line would lack the
  // record's beginning and fail here. Comparing the end leaves out the time stamp.
  EXPECT_TRUE(
      ours[0].ends_with("[quillory_lib] [error] [SYNC] Refused: backend text\\n[2026-01-01 00:00:00.000] "
                        "[quillory_lib] [error] forged"))
      << ours[0];
  EXPECT_TRUE(ours[1].ends_with("[webview] [info] [CLIPBOARD] copied\\r\\nlines\\u2028")) << ours[1];
}

TEST(OsInfo, PlatformAndHostName) {
  OsPlugin plugin;
  test_support::FakeRegistry reg;
  plugin.register_commands(reg);
  EXPECT_EQ(reg.answer("plugin:os|platform")->value, "linux");
  // The name depends on the machine, so it is compared with the helper's result instead of a fixed
  // text.
  EXPECT_EQ(reg.answer("plugin:os|hostname")->value, host_name());
}

TEST(DialogArgs, AskAndMessage) {
  // The second argument is the command name quoted in error texts; the third says whether the
  // dialog has a cancel button.
  auto ask = dialog_spec_from_args({{"message", "Delete?"},
                                    {"title", "Confirm"},
                                    {"kind", "warning"},
                                    {"okLabel", "Delete"},
                                    {"cancelLabel", "Keep"}},
                                   "ask", true);
  ASSERT_TRUE(ask.ok());
  EXPECT_EQ(ask->title, "Confirm");
  EXPECT_EQ(ask->kind, DialogKind::Warning);
  EXPECT_EQ(ask->ok_label, "Delete");
  EXPECT_EQ(ask->cancel_label, "Keep");
  // A null title counts as not given. Without a cancel button the cancel label stays empty, and
  // the confirming label falls back to "OK".
  auto plain = dialog_spec_from_args({{"message", "Saved"}, {"title", nullptr}}, "message", false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->ok_label, "OK");
  EXPECT_TRUE(plain->cancel_label.empty());
  EXPECT_EQ(dialog_spec_from_args(Json::object(), "ask", true).error(),
            "invalid args `message` for command `ask`: expected a string");
  // An unknown kind is an error, not a silent fall back to a default.
  EXPECT_FALSE(dialog_spec_from_args({{"message", "m"}, {"kind", "fatal"}}, "message", false).ok());
}

TEST(DialogArgs, DefaultButtonAndGroup) {
  // When ok is false the last two fields are placeholders, because the loop stops before comparing
  // them.
  struct Case {
    Json args;
    bool with_cancel;
    bool ok;
    bool cancel_by_default;
    std::string group;
  };
  // Null counts as absent, but a value of the wrong type is refused, not converted: "yes" does not
  // become true, nor 3 a group name.
  for (const Case& c : {
           Case{{{"message", "m"}}, true, true, false, ""},
           Case{{{"message", "m"}, {"cancelByDefault", true}}, true, true, true, ""},
           Case{{{"message", "m"}, {"cancelByDefault", nullptr}}, true, true, false, ""},
           Case{{{"message", "m"}, {"cancelByDefault", "yes"}}, true, false, false, ""},
           Case{{{"message", "m"}, {"group", "route-failure"}}, false, true, false, "route-failure"},
           Case{{{"message", "m"}, {"group", 3}}, false, false, false, ""},
       }) {
    auto spec = dialog_spec_from_args(c.args, c.with_cancel ? "ask" : "message", c.with_cancel);
    ASSERT_EQ(spec.ok(), c.ok) << c.args.dump();
    // A refused call has no spec to read.
    if (!c.ok) continue;
    EXPECT_EQ(spec->cancel_by_default, c.cancel_by_default) << c.args.dump();
    EXPECT_EQ(spec->group, c.group) << c.args.dump();
  }
}

}  // namespace
}  // namespace quillory
