// What the page receives beside an answer: the headers it may read, and an error's code.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/api/ipc.hpp"
#include "shell/ipc_headers.hpp"

namespace quillory {
namespace {

// Compares names exactly, case included, and returns the first match. An absent header gives
// nullopt, which keeps it distinct from one that is present but empty.
std::optional<std::string> header(const HeaderList& h, const std::string& name) {
  auto it = std::find_if(h.begin(), h.end(), [&](const auto& kv) { return kv.first == name; });
  if (it == h.end()) return std::nullopt;
  return it->second;
}

TEST(IpcAnswer, AnErrorNamesItsCodeInAHeaderThePageMayRead) {
  const std::string origin = "quillory://localhost";
  struct Case {
    Reply reply;
    const char* code;
  } cases[] = {
      {Reply::fail("Command x not found"), "failed"},
      {Reply::fail(make_error("The clipboard is empty", ErrorCode::ClipboardEmpty)), "clipboard_empty"},
      {Reply::fail(make_error("not in that format", ErrorCode::NoFormat)), "no_format"},
  };
  for (const auto& c : cases) {
    // The code comes from the reply itself, so the first case also shows that a failure made from
    // bare text carries "failed".
    auto h = ipc_answer_headers(origin, c.reply.code);
    EXPECT_EQ(header(h, "Quillory-Error-Code"), c.code) << c.reply.error;
    EXPECT_EQ(header(h, "Access-Control-Allow-Origin"), origin);
  }
  // Without a code the error header is left out altogether, yet the list of exposed headers must
  // still name it.
  auto plain = ipc_answer_headers(origin);
  EXPECT_EQ(header(plain, "Quillory-Error-Code"), std::nullopt);
  // Unlisted, the header would be hidden from the page's fetch across origins.
  auto exposed = header(plain, "Access-Control-Expose-Headers").value_or("");
  EXPECT_NE(exposed.find("Quillory-Error-Code"), std::string::npos) << exposed;
  EXPECT_NE(exposed.find("Content-Type"), std::string::npos) << exposed;
}

// Follows one code through each hand-over: from a `Result<int>` into a `VoidResult` by way of
// `failure()`, then into a `Reply`. A step that rebuilt the error from its text alone would lose
// the code.
TEST(IpcAnswer, ACodePassesThroughResultsUnchanged) {
  Result<int> missing = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  VoidResult passed_on = missing.failure();
  EXPECT_EQ(passed_on.error(), "The clipboard is empty");
  EXPECT_EQ(passed_on.error_code(), ErrorCode::ClipboardEmpty);
  EXPECT_EQ(Reply::fail(passed_on.failure()).code, ErrorCode::ClipboardEmpty);
  // An error made without a code counts as `Failed`.
  EXPECT_EQ(VoidResult(make_error("x")).error_code(), ErrorCode::Failed);
}

}  // namespace
}  // namespace quillory
