// Error reports: report_error's texts, the fatal-error hook, the DSN and the envelopes that reach
// a loopback service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "lib/error_reporting.hpp"
#include "lib/panic_hook.hpp"
#include "logging/logging.hpp"
#include "manifest/version.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/recording_reports.hpp"

namespace quillory {
namespace {

using Json = nlohmann::json;
using namespace test_support;
using namespace std::chrono_literals;

TEST(ReportError, LogsWithThePrefixAndReportsTheJoinedText) {
  RecordingReports reports;
  LogCapture log(log_lib());
  report_error("Failed to load tray icon", "the PNG image is damaged");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has(spdlog::level::err, "[SENTRY] Failed to load tray icon: the PNG image is damaged"));
  EXPECT_EQ(reports.reports(), (std::vector<std::pair<std::string, std::string>>{
                                   {"error", "Failed to load tray icon: the PNG image is damaged"}}));
}

TEST(ReportError, WithReportingOffItStillLogs) {
  ASSERT_FALSE(error_reporting_active());
  LogCapture log(log_lib());
  report_error("Failed to build the application", "setup failed");
  EXPECT_TRUE(log.has(spdlog::level::err, "[SENTRY] Failed to build the application: setup failed"));
}

TEST(PanicHook, ReportText) {
  EXPECT_EQ(panic_report_text({"native/src/lib/run.cpp:212:5", "error while running the application: boom"}),
            "C++ panic at native/src/lib/run.cpp:212:5: error while running the application: boom");
  EXPECT_EQ(panic_report_text({kUnknownPanicLocation, std::nullopt}),
            "C++ panic at unknown location: unknown panic payload");
}

TEST(PanicHook, PayloadOfWhatWasThrown) {
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_payload(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("disk gone")), "disk gone");
  EXPECT_EQ(of(std::string("owned text")), "owned text");
  EXPECT_EQ(of(static_cast<const char*>("static text")), "static text");
  EXPECT_EQ(of(42), std::nullopt);
  EXPECT_EQ(panic_payload(nullptr), std::nullopt);
}

// Writes each report to standard error, where a death test can see it next to what the
// previous handler prints.
class StderrTransport : public ReportTransport {
 public:
  VoidResult post(const std::string&, const std::string&, const std::string& body) override {
    auto e = envelope_event(body);
    std::fprintf(stderr, "REPORTED %s: %s\n", e["level"].get<std::string>().c_str(),
                 e["message"]["formatted"].get<std::string>().c_str());
    std::fflush(stderr);
    return {};
  }
};

void start_stderr_reporting() {
  static ErrorReportingGuard guard =
      init_error_reporting("https://key@errors.example/1", release_name(), std::make_unique<StderrTransport>());
  install_panic_hook();
}

TEST(PanicHookDeathTest, UncaughtExceptionIsReportedThenThePreviousHandlerRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start_stderr_reporting();
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      "REPORTED fatal: C\\+\\+ panic at unknown location: worker failed\n"
      "terminate called after throwing an instance of 'std::runtime_error'");
}

TEST(PanicHookDeathTest, TerminateWithoutAnExceptionHasNoPayload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start_stderr_reporting();
        std::terminate();
      },
      "REPORTED fatal: C\\+\\+ panic at unknown location: unknown panic payload");
}

TEST(PanicHookDeathTest, PanicReportsItsLocationAndExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_stderr_reporting();
        panic("error while running the application: setup failed");
      },
      ::testing::ExitedWithCode(101),
      "REPORTED fatal: C\\+\\+ panic at [^ ]*error_reporting_test\\.cpp:[0-9]+:[0-9]+: error while running the "
      "application: setup failed\nquillory panicked at");
}

TEST(Dsn, Parse) {
  auto d = Dsn::parse("https://0123456789abcdef0123456789abcdef@o123.ingest.errors.example/4505");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->envelope_url(), "https://o123.ingest.errors.example/api/4505/envelope/");
  EXPECT_EQ(
      d->auth_header("quillory.native/0.2.5"),
      "Sentry sentry_version=7, sentry_client=quillory.native/0.2.5, sentry_key=0123456789abcdef0123456789abcdef");

  auto p = Dsn::parse("http://key:secret@127.0.0.1:9000/base/path/7");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->envelope_url(), "http://127.0.0.1:9000/base/path/api/7/envelope/");
  EXPECT_NE(p->auth_header("c").find(", sentry_secret=secret"), std::string::npos);

  for (const char* bad : {"", "errors.example/1", "ftp://key@errors.example/1", "https://errors.example/1",
                          "https://key@errors.example/", "https://key@errors.example/abc", "https://key@/1",
                          "https://key@errors.example:99999/1", "https://key@errors.example"})
    EXPECT_FALSE(Dsn::parse(bad)) << bad;
}

TEST(ErrorReportingService, AReportArrivesWithLevelReleaseAndTags) {
  LoopbackHttpSink sink;
  {
    auto guard = init_error_reporting(
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(sink.port()) + "/42", release_name());
    ASSERT_TRUE(guard.is_active());
    configure_error_scope();
    report_error("[STARTUP] Failed to show window", "no display");
    ASSERT_TRUE(sink.wait_for(1, 5s));
  }
  auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 1u);
  HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/42/envelope/");
  EXPECT_EQ(r.headers["content-type"], "application/x-sentry-envelope");
  EXPECT_THAT(r.headers["x-sentry-auth"], ::testing::HasSubstr("sentry_key=0123456789abcdef0123456789abcdef"));

  std::istringstream lines(r.body);
  std::string header, item, payload;
  std::getline(lines, header);
  std::getline(lines, item);
  std::getline(lines, payload);
  auto h = Json::parse(header), i = Json::parse(item), e = Json::parse(payload);
  EXPECT_EQ(i["type"], "event");
  EXPECT_EQ(i["length"], payload.size());
  EXPECT_EQ(h["event_id"], e["event_id"]);
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["level"], "error");
  const std::string version(build::app_version);
  EXPECT_EQ(e["release"], "quillory@" + version);
  EXPECT_EQ(e["message"]["formatted"], "[STARTUP] Failed to show window: no display");
  EXPECT_EQ(e["tags"], (Json{{"runtime", "c++"}, {"app_version", version}, {"os", "linux"}, {"arch", "x86_64"}}));
}

TEST(ErrorReportingService, AnEmptyDsnSendsNothing) {
  LoopbackHttpSink sink;
  auto guard = init_error_reporting("", release_name());
  EXPECT_FALSE(guard.is_active());
  EXPECT_FALSE(error_reporting_active());
  configure_error_scope();  // nothing to tag
  report_error("context", "detail");
  capture_message("fatal text", ReportLevel::Fatal);
  EXPECT_FALSE(sink.wait_for(1, 300ms));
}

TEST(ErrorReportingService, AFailingServiceIsLoggedAndNeverReachesTheCaller) {
  LoopbackHttpSink sink(500);
  LogCapture log(log_lib());
  {
    auto guard = init_error_reporting("http://key@127.0.0.1:" + std::to_string(sink.port()) + "/1", release_name());
    capture_message("text", ReportLevel::Error);
    ASSERT_TRUE(sink.wait_for(1, 5s));
    flush_error_reports(5s);
  }
  EXPECT_TRUE(log.has(spdlog::level::err, "[SENTRY] Failed to send an error report: the service answered HTTP 500"));
}

TEST(ErrorReportingService, ReleaseName) { EXPECT_EQ(release_name(), "quillory@" + std::string(build::app_version)); }

TEST(ErrorReportText, LocalPathsKeepOnlyTheirFileName) {
  struct Case {
    const char* text;
    const char* sent;
  } cases[] = {
      {"cannot read /home/ann/.local/share/q/app-store.json: Permission denied",
       "cannot read app-store.json: Permission denied"},
      {"Failed to write PNG image: /home/ann/Pictures/x.png", "Failed to write PNG image: x.png"},
      {"moved \"/home/ann/a b/c.json\" aside", "moved \"a b/c.json\" aside"},  // a blank ends the path
      {"(/tmp/x/y.txt) and ~/notes/z.md", "(y.txt) and z.md"},
      {"the folder /home/ann/data/ is unsafe", "the folder data is unsafe"},
      {"Not allowed to open url https://site.example/a/b", "Not allowed to open url https://site.example/a/b"},
      {"a/b relative and plain text", "a/b relative and plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_local_paths(c.text), c.sent) << c.text;
}

}  // namespace
}  // namespace quillory
