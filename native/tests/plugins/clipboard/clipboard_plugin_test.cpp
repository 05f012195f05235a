/*
 * Drives the clipboard commands from registration to reply. The plugin puts its handlers into a
 * fake registry, call() sends an invocation to one of them and waits for the answer, and a fake
 * clipboard supplies what is read and records what is written. A capture hands out a ticket for
 * its full-size file, and later calls use that ticket to fetch, write back, retain or release it,
 * so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "plugins/clipboard/clipboard_plugin.hpp"
#include "plugins/clipboard/image_capture.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_registry.hpp"

namespace quillory {
namespace {

using test_support::FakeApp;
using test_support::FakeClipboard;
using test_support::FakeRegistry;

// Keeps the thread that answered beside the reply, so a test can tell whether the work left the
// calling thread.
struct Answer {
  Reply reply;
  std::thread::id thread;
};

class ClipboardPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin_.register_commands(registry_); }

  // Turns an asynchronous command into a plain call: respond stores the reply under the mutex and
  // wakes the waiting test. After five seconds without an answer the caller gets a failed reply
  // saying "no answer", so a lost reply shows up as a failed expectation and not as a hang.
  Answer call(const std::string& command, Json args = Json::object(), std::optional<Bytes> body = std::nullopt) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> got;
    Invocation inv;
    inv.command = "plugin:clipboard-manager|" + command;
    inv.args = std::move(args);
    if (body) {
      inv.body = *body;
      inv.has_body = true;
    }
    inv.respond = [&](Reply r) {
      std::lock_guard lock(m);
      got = Answer{std::move(r), std::this_thread::get_id()};
      cv.notify_all();
    };
    // The handler is looked up by inv.command before inv is moved from: since C++17 the called
    // expression is evaluated before its arguments.
    registry_.handlers.at(inv.command)(std::move(inv));
    std::unique_lock lock(m);
    // The condition is checked before the first sleep, so a reply given inside the handler call,
    // before this wait starts, is not missed.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.has_value(); });
    return got.value_or(Answer{Reply::fail("no answer"), {}});
  }

  // Shared with the plugin, so a test can change what the next read finds. It must stay declared
  // above plugin_, because members are initialised in that order and plugin_ is built from it.
  std::shared_ptr<FakeClipboard> clip_ = std::make_shared<FakeClipboard>();
  ClipboardManagerPlugin plugin_{clip_};
  FakeRegistry registry_;
};

TEST_F(ClipboardPluginTest, RegistersTheFiveCommandsAndTheManagedService) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : registry_.handlers) keys.push_back(k);
  // The names are expected in alphabetical order, so handlers has to yield its keys sorted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"plugin:clipboard-manager|clear", "plugin:clipboard-manager|read_image",
                                      "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_image",
                                      "plugin:clipboard-manager|write_text"}));
  FakeApp app;
  ASSERT_TRUE(plugin_.initialize(app).ok());
  // Compares pointers: the app must hold the very service the plugin was given, not another one
  // like it.
  EXPECT_EQ(app.state<ClipboardService>(), clip_);
}

TEST_F(ClipboardPluginTest, ReadImageAnswersSizeHeaderAndPixelsAsBytesFromTheWorker) {
  // Width 0x0102 becomes the bytes 02 01 00 00, lowest first, height 3 becomes 03 00 00 00, and
  // the pixel bytes follow as they are. Four bytes are far too few for 258 by 3 pixels, so the
  // answer must not depend on the two agreeing.
  clip_->image = ClipboardImage{0x0102, 3, Bytes{9, 8, 7, 6}};
  auto a = call("read_image");
  ASSERT_EQ(a.reply.kind, Reply::Kind::Bytes) << a.reply.error;
  EXPECT_EQ(a.reply.bytes, (Bytes{0x02, 0x01, 0, 0, 3, 0, 0, 0, 9, 8, 7, 6}));
  EXPECT_NE(a.thread, std::this_thread::get_id());
}

TEST_F(ClipboardPluginTest, ReadImageInCaptureFormAnswersTheThumbnailAndServesTheFullSizeFileInParts) {
  clip_->image = ClipboardImage{2, 1, Bytes{9, 8, 7, 255, 9, 8, 7, 255}};
  auto a = call("read_image", {{"form", "capture"}});
  ASSERT_EQ(a.reply.kind, Reply::Kind::Json) << a.reply.error;
  const Json& answer = a.reply.value;
  EXPECT_EQ(answer["width"], 2);
  EXPECT_EQ(answer["thumbnail"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // The announced lengths count the characters of the data URL, prefix included, not the bytes of
  // the PNG.
  EXPECT_EQ(answer["thumbnailLength"], answer["thumbnail"].get<std::string>().size());
  ASSERT_EQ(answer["originalParts"], 1);
  const Json ticket = answer["original"];
  auto part = call("read_image", {{"form", "original"}, {"ticket", ticket}, {"part", 0}});
  ASSERT_EQ(part.reply.kind, Reply::Kind::Json) << part.reply.error;
  EXPECT_EQ(part.reply.value.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(answer["originalLength"], part.reply.value.get<std::string>().size());
  // Fetched again later (a save, then Smart Paste): still held.
  EXPECT_EQ(call("read_image", {{"form", "original"}, {"ticket", ticket}, {"part", 0}}).reply.value, part.reply.value);
  // One the page will not fetch is let go at its word.
  const Json unwanted = call("read_image", {{"form", "capture"}}).reply.value["original"];
  EXPECT_TRUE(call("read_image", {{"form", "release"}, {"ticket", unwanted}}).reply.value.is_null());
  EXPECT_EQ(call("read_image", {{"form", "original"}, {"ticket", unwanted}, {"part", 0}}).reply.error,
            kOriginalGoneText);
  // The page holds `ticket` no more and has not seen the newest capture yet.
  const Json unseen = call("read_image", {{"form", "capture"}}).reply.value["original"];
  // upTo names the newest ticket the page has seen, here `unwanted`. `ticket` is older and not in
  // the list, so it goes; `unseen` was issued later and stays, although the list does not name it
  // either. Without that bound a capture whose answer is still on its way to the page would be
  // dropped.
  auto retained =
      call("read_image",
           {{"form", "retain"}, {"tickets", Json::array()}, {"upTo", ticket_number(unwanted.get<std::string>())}});
  EXPECT_TRUE(retained.reply.value.is_null()) << retained.reply.error;
  EXPECT_EQ(call("read_image", {{"form", "original"}, {"ticket", ticket}, {"part", 0}}).reply.error, kOriginalGoneText);
  EXPECT_TRUE(call("read_image", {{"form", "original"}, {"ticket", unseen}, {"part", 0}}).reply.value.is_string());

  // A single non-string in `tickets` refuses the whole list. In the last row the unknown ticket
  // "x" comes with part -1 and the complaint is about the part, so arguments are checked before
  // the ticket is looked up.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"form", "pixels"}},
       "invalid args `form` for command `read_image`: expected \"capture\", \"original\", \"release\" or \"retain\""},
      {{{"form", "retain"}, {"tickets", {"original-1", 2}}, {"upTo", 1}},
       "invalid args `tickets` for command `read_image`: expected a list of strings"},
      {{{"form", "retain"}, {"tickets", "original-1"}, {"upTo", 1}},
       "invalid args `tickets` for command `read_image`: expected a list of strings"},
      {{{"form", "retain"}, {"tickets", Json::array()}, {"upTo", -1}},
       "invalid args `upTo` for command `read_image`: expected a ticket number"},
      {{{"form", "original"}, {"part", 0}}, "invalid args `ticket` for command `read_image`: expected a string"},
      {{{"form", "original"}, {"ticket", "x"}, {"part", -1}},
       "invalid args `part` for command `read_image`: expected a part number"},
  };
  for (const auto& [args, error] : refused) EXPECT_EQ(call("read_image", args).reply.error, error);
  clip_->image = make_error("The clipboard is empty");
  EXPECT_EQ(call("read_image", {{"form", "capture"}}).reply.error, "The clipboard is empty");
}

TEST_F(ClipboardPluginTest, ReadsPassTheServiceTextsAndCodesThrough) {
  // The two escaped bytes are one accented letter in UTF-8. The escape ends at the l only because
  // l is not a hex digit; a letter from a to f there would be read as part of it.
  clip_->text = std::string("h\xc3\xa9llo");
  EXPECT_EQ(call("read_text").reply.value, Json("h\xc3\xa9llo"));
  clip_->text = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  clip_->image = make_error("The clipboard content is not available in the requested format", ErrorCode::NoFormat);
  auto text = call("read_text").reply;
  EXPECT_EQ(text.error, "The clipboard is empty");
  EXPECT_EQ(text.code, ErrorCode::ClipboardEmpty);
  auto pixels = call("read_image").reply;
  EXPECT_EQ(pixels.error, "The clipboard content is not available in the requested format");
  EXPECT_EQ(pixels.code, ErrorCode::NoFormat);
  EXPECT_EQ(call("read_image", {{"form", "capture"}}).reply.code, ErrorCode::NoFormat);
  // The fake still holds a NoFormat error here, so getting Failed shows that a wrong form is
  // reported ahead of anything the clipboard says.
  EXPECT_EQ(call("read_image", {{"form", "pixels"}}).reply.code, ErrorCode::Failed);
}

TEST_F(ClipboardPluginTest, WritesCheckTheirArguments) {
  struct Row {
    std::string command;
    Json args;
    std::optional<Bytes> body;
    std::string error;  // empty: accepted
  };
  // A text that is absent, of the wrong type or sent as a raw body gets a different message each
  // time. The wrong-type message quotes the value it found, such as 5 or null.
  const std::vector<Row> rows = {
      {"write_text", {{"text", "A"}}, std::nullopt, ""},
      {"write_text", Json::object(), std::nullopt,
       "invalid args `text` for command `write_text`: command write_text missing required key text"},
      {"write_text",
       {{"text", 5}},
       std::nullopt,
       "invalid args `text` for command `write_text`: invalid type: 5, expected a string"},
      {"write_text",
       {{"text", nullptr}},
       std::nullopt,
       "invalid args `text` for command `write_text`: invalid type: null, expected a string"},
      {"write_text", Json::object(), Bytes{1},
       "invalid args `text` for command `write_text`: command write_text expected a value for key text but the IPC "
       "call used a bytes payload"},
      {"write_image", Json::object(), Bytes{1, 2, 3}, ""},
      {"write_image",
       {{"image", Json::array({1, 2})}},
       std::nullopt,
       "invalid args `image` for command `write_image`: command write_image expects the PNG file bytes as the request "
       "body"},
      {"clear", Json::object(), std::nullopt, ""},
  };
  for (const auto& r : rows) {
    auto a = call(r.command, r.args, r.body);
    if (r.error.empty()) {
      EXPECT_FALSE(a.reply.is_error()) << r.command << " " << r.args.dump() << ": " << a.reply.error;
      EXPECT_TRUE(a.reply.value.is_null());
    } else {
      EXPECT_EQ(a.reply.error, r.error) << r.command << " " << r.args.dump();
    }
  }
  // Still the bytes of the one accepted image write: the refused write_image row after it must not
  // have replaced them.
  EXPECT_EQ(clip_->written_png, (Bytes{1, 2, 3}));
}

TEST_F(ClipboardPluginTest, WriteImageWritesAKeptFullSizeFileBackByItsTicket) {
  clip_->image = ClipboardImage{2, 1, Bytes{9, 8, 7, 255, 9, 8, 7, 255}};
  const Json ticket = call("read_image", {{"form", "capture"}}).reply.value["original"];
  // With a ticket the request needs no body: the plugin takes the PNG it kept at capture, so the
  // file need not travel back from the page.
  auto written = call("write_image", {{"ticket", ticket}});
  EXPECT_TRUE(written.reply.value.is_null()) << written.reply.error;
  EXPECT_NE(written.thread, std::this_thread::get_id());
  ASSERT_FALSE(clip_->written_png.empty());
  // The file is compared as a data URL because that is the form reads answer in. An image of two
  // pixels fits in one part, so part 0 is the whole file.
  EXPECT_EQ(png_data_url(clip_->written_png),
            call("read_image", {{"form", "original"}, {"ticket", ticket}, {"part", 0}}).reply.value.get<std::string>());

  call("read_image", {{"form", "release"}, {"ticket", ticket}});
  // A released ticket is well formed but gone, while the number 7 is not a ticket string at all;
  // the two get different errors.
  EXPECT_EQ(call("write_image", {{"ticket", ticket}}).reply.error, kOriginalGoneText);
  EXPECT_EQ(call("write_image", {{"ticket", 7}}).reply.error,
            "invalid args `ticket` for command `write_image`: expected a string");
}

TEST(ClipboardImageAnswer, HeaderIsLittleEndianWidthThenHeight) {
  // The top byte has its high bit set, so a sign slip while splitting the width would show.
  // Without pixels the answer is just the eight header bytes.
  auto b = encode_image_answer(ClipboardImage{0xA1B2C3D4, 1, {}});
  EXPECT_EQ(b, (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace quillory
