#include <gtest/gtest.h>

#include "manifest/loopback_backend.hpp"
#include "manifest/permissions.hpp"

namespace quillory {
namespace {

TEST(LoopbackBackend, AcceptsOnlyAPlainLoopbackAddressAndAJwtShapedKey) {
  struct Case {
    const char* url;
    const char* key;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:54321", "eyJh.eyJz.c2ln", true},
           {"http://127.0.0.1:1", "k", true},
           {"http://127.0.0.1:54321/", "k", false},
           {"http://127.0.0.1:99999", "k", false},
           {"http://127.0.0.1:", "k", false},
           {"http://127.0.0.1:80@evil.example", "k", false},
           {"http://localhost:54321", "k", false},
           {"https://127.0.0.1:54321", "k", false},
           {"http://10.0.0.1:54321", "k", false},
           {"http://127.0.0.1:54321", "", false},
           {"http://127.0.0.1:54321", "a'});alert(1);//", false},
       })
    EXPECT_EQ(parse_loopback_backend(c.url, c.key).has_value(), c.accepted) << c.url << " " << c.key;
}

TEST(LoopbackBackend, NothingIsAdmittedUnlessAsked) {
  EXPECT_FALSE(admitted_loopback_backend().has_value());
  EXPECT_EQ(loopback_backend_script(), "");
  EXPECT_FALSE(opener_url_allowed("http://127.0.0.1:54321/auth/v1/authorize?provider=google"));
  CspPolicy policy{{"connect-src", {"'self'"}}};
  EXPECT_EQ(csp_to_string(csp_with_loopback_backend(policy)), csp_to_string(policy));
}

TEST(LoopbackBackend, AnAdmittedBackendIsReachableAndItsSignInPageMayOpen) {
  admit_loopback_backend(*parse_loopback_backend("http://127.0.0.1:54321", "eyJh.eyJz.c2ln"));
  EXPECT_TRUE(opener_url_allowed(
      "http://127.0.0.1:54321/auth/v1/authorize?provider=google&redirect_to=quillory%3A%2F%2Fauth%2Fcallback"));
  // The right origin is not enough: the path counts too, and 5432 must not match 54321 by its
  // shared leading digits.
  EXPECT_FALSE(opener_url_allowed("http://127.0.0.1:54321/rest/v1/synced_items"));
  EXPECT_FALSE(opener_url_allowed("http://127.0.0.1:5432/auth/v1/authorize"));
  auto policy = csp_with_loopback_backend({{"default-src", {"'self'"}}, {"connect-src", {"'self'"}}});
  // Web sockets need a ws source of their own beside the http one.
  EXPECT_EQ(policy[1].second, (std::vector<std::string>{"'self'", "http://127.0.0.1:54321", "ws://127.0.0.1:54321"}));
  EXPECT_EQ(loopback_backend_script(),
            "Object.defineProperty(window, '__QUILLORY_TEST_BACKEND__', { value: Object.freeze({ url: "
            "'http://127.0.0.1:54321', anonKey: 'eyJh.eyJz.c2ln' }) });");
}

TEST(LoopbackBackend, AnAdmittedCompletionServiceIsReachableAndAnnounced) {
  for (const char* refused :
       {"http://127.0.0.1:54321/api", "https://127.0.0.1:1", "http://127.0.0.1:1'", "http://localhost:9"})
    EXPECT_FALSE(parse_loopback_completion(refused).has_value()) << refused;
  admit_loopback_completion(*parse_loopback_completion("http://127.0.0.1:41000"));
  auto policy = csp_with_loopback_backend({{"connect-src", {"'self'"}}});
  // Looks only at the last source, and below only for a part of the script, because the backend
  // admitted earlier in the same process may appear there too.
  EXPECT_EQ(policy[0].second.back(), "http://127.0.0.1:41000");
  EXPECT_NE(loopback_backend_script().find(
                "'__QUILLORY_TEST_COMPLETION__', { value: Object.freeze({ url: 'http://127.0.0.1:41000' }) }"),
            std::string::npos);
}

}  // namespace
}  // namespace quillory
