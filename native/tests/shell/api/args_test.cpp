/*
 * Checks how Args reads named arguments out of an Invocation, and how a Result becomes a Reply. A
 * test builds the Invocation by hand, wraps it in Args and calls a reader; refusal() turns the
 * outcome into text that can be compared. A reader given just a key explains in detail what it
 * found, while one given a second text answers with that text for every refusal. The two also
 * differ on requests that carry a bytes body: the first kind refuses named arguments there unless
 * told otherwise, the second reads them.
 */
#include "shell/api/args.hpp"

#include <gtest/gtest.h>

namespace quillory {
namespace {

// `has_body` is set apart from `body`, so an empty body still counts as a bytes request. The
// command is given in its full form; messages show the part after the bar, `take`.
Invocation invocation(Json args, std::optional<Bytes> body = std::nullopt) {
  Invocation inv;
  inv.command = "plugin:demo|take";
  inv.args = std::move(args);
  if (body) {
    inv.body = *body;
    inv.has_body = true;
  }
  return inv;
}

// The marker for success equals none of the expected messages, so a value accepted by mistake
// shows up as a readable mismatch. error() is read on failure alone.
template <class T>
std::string refusal(const Result<T>& r) {
  return r ? std::string("(accepted)") : r.error();
}

const std::string kPrefix = "invalid args `k` for command `take`: ";

// Each reader against what it refuses, with the text the page receives.
TEST(Args, CheckedReadersRefuseInTheDecodersWords) {
  struct Case {
    const char* what;
    Json args;
    std::function<std::string(const Args&)> read;
    std::string reason;
  };
  // The readers return different Result types. Wrapping each one so that it gives a string lets a
  // single table hold them all.
  auto boolean = [](const Args& a) { return refusal(a.boolean("k")); };
  auto string = [](const Args& a) { return refusal(a.string("k")); };
  auto u64 = [](const Args& a) { return refusal(a.u64("k")); };
  auto u32 = [](const Args& a) { return refusal(a.u32("k")); };
  auto bytes = [](const Args& a) { return refusal(a.byte_array("k")); };
  auto strings = [](const Args& a) { return refusal(a.strings("k")); };
  // A value of the right kind but out of range is an "invalid value", a value of another kind
  // mostly an "invalid type": -1 against 1.5 for u64. The limits are tried one step past the end:
  // 4294967296 is 2^32, and 256 is one more than a byte holds. Arguments that are not an object at
  // all count as a missing key.
  const Case cases[] = {
      {"absent", Json::object(), boolean, "command take missing required key k"},
      {"not an object", Json::array({1}), string, "command take missing required key k"},
      {"string for boolean", {{"k", "yes"}}, boolean, "invalid type: string \"yes\", expected a boolean"},
      {"null for string", {{"k", nullptr}}, string, "invalid type: null, expected a string"},
      {"map for string", {{"k", Json::object()}}, string, "invalid type: map, expected a string"},
      {"float for u64", {{"k", 1.5}}, u64, "invalid type: floating point `1.5`, expected u64"},
      {"negative u64", {{"k", -1}}, u64, "invalid value: integer `-1`, expected u64"},
      {"u32 too large", {{"k", 4294967296ULL}}, u32, "invalid value: integer `4294967296`, expected u32"},
      {"u32 string", {{"k", "1"}}, u32, "invalid value: string \"1\", expected u32"},
      {"byte too large", {{"k", {1, 256}}}, bytes, "invalid value: integer `256`, expected u8"},
      {"byte not a number", {{"k", Json::array({true})}}, bytes, "invalid type: boolean `true`, expected u8"},
      {"bytes not a list", {{"k", "AAE="}}, bytes, "invalid type: string \"AAE=\", expected a sequence"},
      {"list of mixed", {{"k", {"a", 1}}}, strings, "invalid type: expected a sequence of strings"},
  };
  for (const auto& c : cases) {
    Invocation inv = invocation(c.args);
    EXPECT_EQ(c.read(Args(inv)), kPrefix + c.reason) << c.what;
  }
  // Shown as JSON text: the form some commands answer with.
  Invocation inv = invocation({{"k", "x"}});
  // AsJson shows the refused value as bare JSON, "x" in quotes, without the word `string` before
  // it. The empty second argument leaves the command name to the invocation, so the prefix still
  // says `take`.
  EXPECT_EQ(refusal(Args(inv, {}, Args::Shown::AsJson).boolean("k")),
            kPrefix + "invalid type: \"x\", expected a boolean");
}

TEST(Args, CheckedReadersTakeTheirValues) {
  // The accepted side of the same limits: 4294967295 is the largest u32, and 0 and 255 are the
  // ends of a byte.
  Invocation inv = invocation(
      {{"b", true}, {"s", "x"}, {"n", 7}, {"w", 4294967295ULL}, {"bytes", {0, 255}}, {"l", Json::array({"a"})}});
  const Args a(inv);
  EXPECT_TRUE(*a.boolean("b"));
  EXPECT_EQ(*a.string("s"), "x");
  EXPECT_EQ(*a.u64("n"), 7u);
  EXPECT_EQ(*a.u32("w"), 4294967295u);
  EXPECT_EQ(*a.byte_array("bytes"), (Bytes{0, 255}));
  EXPECT_EQ(*a.strings("l"), std::vector<std::string>{"a"});
}

// A bytes request has no named arguments, unless the command keeps them beside its body.
TEST(Args, BytesRequests) {
  // `name` is present in the arguments, yet the reader refuses it because the request has a body.
  Invocation inv = invocation({{"name", "a.png"}}, Bytes{1, 2});
  EXPECT_EQ(
      refusal(Args(inv).string("name")),
      "invalid args `name` for command `take`: command take expected a value for key name but the IPC call used a "
      "bytes payload");
  Args beside(inv);
  beside.named_beside_body();
  EXPECT_EQ(*beside.string("name"), "a.png");
  // The body wins when there is one, even though these arguments have no `png` key. Without a
  // body, as in `plain` below, the key is read as a list of bytes.
  EXPECT_EQ(*beside.body_or_byte_array("png"), (Bytes{1, 2}));
  Invocation plain = invocation({{"png", {3}}});
  EXPECT_EQ(*Args(plain).body_or_byte_array("png"), Bytes{3});
}

TEST(Args, BriefReadersSayOneReasonForAbsentAndWrong) {
  Invocation inv = invocation({{"s", 5}, {"n", -2}, {"f", 1.0}, {"l", {"a", nullptr}}, {"nul", nullptr}, {"ok", "v"}});
  // The second argument replaces the command name shown in messages: `other` here, although the
  // invocation's command ends in `take`.
  const Args a(inv, "other");
  const std::string k = "invalid args `";
  EXPECT_EQ(refusal(a.string("s", "expected a string")), k + "s` for command `other`: expected a string");
  EXPECT_EQ(refusal(a.string("gone", "expected a string")), k + "gone` for command `other`: expected a string");
  EXPECT_EQ(refusal(a.u64("n", "expected an id")), k + "n` for command `other`: expected an id");
  // 1.0 is a whole number but is stored as floating point, so it is refused as an id just as -2
  // is.
  EXPECT_EQ(refusal(a.u64("f", "expected an id")), k + "f` for command `other`: expected an id");
  EXPECT_EQ(refusal(a.strings("l", "expected names")), k + "l` for command `other`: expected names");
  EXPECT_EQ(refusal(a.boolean("nul", "expected a boolean")), k + "nul` for command `other`: expected a boolean");
  // Optional: absent and null are no value, a wrong type is refused.
  EXPECT_FALSE(a.optional_string("gone", "r")->has_value());
  EXPECT_FALSE(a.optional_string("nul", "r")->has_value());
  // Two layers to unwrap: the Result says whether the argument was acceptable, the optional inside
  // it whether there was a value.
  EXPECT_EQ(**a.optional_string("ok", "r"), "v");
  EXPECT_EQ(refusal(a.optional_boolean("ok", "expected a boolean")), k + "ok` for command `other`: expected a boolean");
  // A brief reader reads a bytes request's arguments as they are.
  Invocation with_body = invocation({{"rid", 3}}, Bytes{1});
  EXPECT_EQ(*Args(with_body).u64("rid", "expected an id"), 3u);
}

TEST(Args, RawValues) {
  Invocation inv = invocation({{"nul", nullptr}, {"v", {1, 2}}});
  const Args a(inv);
  EXPECT_EQ(a.value("v"), Json({1, 2}));
  // value() gives null both for a missing key and for a key holding null; find() tells them apart,
  // with no pointer for the missing one.
  EXPECT_TRUE(a.value("gone").is_null());
  EXPECT_EQ(a.find("gone"), nullptr);
  ASSERT_NE(a.find("nul"), nullptr);  // present, though null
  EXPECT_EQ(a.command(), "take");
}

TEST(Reply, FromAResultCarriesTheErrorsCode) {
  const Reply empty = Reply::from(Result<std::string>(make_error("nothing there", ErrorCode::ClipboardEmpty)));
  EXPECT_TRUE(empty.is_error());
  EXPECT_EQ(empty.error, "nothing there");
  EXPECT_EQ(empty.code, ErrorCode::ClipboardEmpty);
  // The code must come through for a result without a value too, so a caller can tell a secret
  // from other failures without reading the text.
  const Reply secret = Reply::from(VoidResult(make_error("kept secret", ErrorCode::Secret)));
  EXPECT_EQ(secret.code, ErrorCode::Secret);
  EXPECT_EQ(Reply::from(Result<int>(4)).value, Json(4));
  // Success with nothing to return becomes a null value, not an error.
  const Reply done = Reply::from(VoidResult{});
  EXPECT_FALSE(done.is_error());
  EXPECT_TRUE(done.value.is_null());
}

}  // namespace
}  // namespace quillory
