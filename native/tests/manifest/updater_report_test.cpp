/*
 * Checks how the updater's report address is cut down to an origin and how that origin is added to
 * the content security policy. Only a plain loopback address yields one; any other leaves the
 * policy as it was.
 */
#include <gtest/gtest.h>

#include "manifest/updater_report.hpp"

namespace quillory {
namespace {

TEST(UpdaterReport, OnlyAPlainLoopbackAddressGivesAnOrigin) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  // A path is accepted and dropped, so /updater-events gives just scheme, host and port. A query
  // or a space refuses the whole address instead of being cut off.
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:4599", "http://127.0.0.1:4599"},
           {"http://127.0.0.1:4599/updater-events", "http://127.0.0.1:4599"},
           {"", std::nullopt},
           {"http://127.0.0.1:99999/events", std::nullopt},
           {"http://127.0.0.1:/events", std::nullopt},
           {"http://127.0.0.1:80@evil.example/events", std::nullopt},
           {"http://127.0.0.1:4599/events?x=1", std::nullopt},
           {"http://127.0.0.1:4599/a b", std::nullopt},
           {"http://localhost:4599/events", std::nullopt},
           {"http://10.0.0.1:4599/events", std::nullopt},
           {"https://reports.example/events", std::nullopt},
       })
    EXPECT_EQ(loopback_report_origin(c.url), c.origin) << c.url;
}

TEST(UpdaterReport, TheOriginJoinsConnectSourcesAndNothingElseChanges) {
  CspPolicy policy{{"default-src", {"'self'"}}, {"connect-src", {"'self'", "ipc:"}}};
  auto admitted = csp_with_updater_report(policy, "http://127.0.0.1:4599/updater-events");
  // The directives keep their order, so index 1 is still connect-src, and the new origin goes
  // after the sources already there.
  EXPECT_EQ(admitted[0], policy[0]);
  EXPECT_EQ(admitted[1].second, (std::vector<std::string>{"'self'", "ipc:", "http://127.0.0.1:4599"}));
  EXPECT_EQ(csp_to_string(csp_with_updater_report(policy, "https://reports.example/events")), csp_to_string(policy));
  EXPECT_EQ(csp_to_string(csp_with_updater_report(policy, "")), csp_to_string(policy));
}

}  // namespace
}  // namespace quillory
