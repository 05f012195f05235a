// What is put back on the clipboard when its owner goes away: only content captured from that very
// owner, only what the history would take, and never after a deliberate clear or a new owner.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/clipboard/kept_content.hpp"

namespace quillory::x11 {
namespace {

// The characters become the bytes as they are. They need not form a real image, because
// read_image() is given the width and height separately.
std::shared_ptr<const Bytes> png_of(std::string s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

// The number in each call names one period of ownership. Reads are filed under it, and
// owner_changed() gives content back only for OwnerGone with the number it was read under.
TEST(ContentKeeper, PutsBackOnlyWhatWasCapturedFromTheOwnerThatWentAway) {
  using Steps = std::function<std::optional<KeptClipboard>(ContentKeeper&)>;
  // Each case runs its steps on a keeper and returns the answer of its last owner_changed(). An
  // empty `png` means no image is expected.
  struct Case {
    const char* what;
    Steps steps;
    std::optional<std::string> text;  // what comes back; nothing at all when both are empty
    std::string png;
  };
  const std::vector<Case> cases = {
      {"text, owner quit",
       [](ContentKeeper& k) {
         k.read_text(1, "copied");
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       "copied", ""},
      {"image and text of one owner",
       [](ContentKeeper& k) {
         k.read_text(1, "caption");
         k.read_image(1, png_of("PNG"), 10, 20);
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       "caption", "PNG"},
      {"the latest read of the owner counts",
       [](ContentKeeper& k) {
         k.read_text(1, "first");
         k.read_text(1, "then this");
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       "then this", ""},
      {"cleared on purpose (a new owner, or none)",
       [](ContentKeeper& k) {
         // The number matches, but NewOwner means the content was replaced or cleared, so putting
         // it back would undo what the user did.
         k.read_text(1, "copied");
         return k.owner_changed(OwnerChange::NewOwner, 1);
       },
       std::nullopt, ""},
      {"content of an earlier owner",
       [](ContentKeeper& k) {
         k.read_text(1, "earlier");
         (void)k.owner_changed(OwnerChange::NewOwner, 1);
         // The next owner's content was never read.
         return k.owner_changed(OwnerChange::OwnerGone, 2);
       },
       std::nullopt, ""},
      {"nothing read before the owner left",
       [](ContentKeeper& k) {
         // Read under 3, gone under 4: the numbers differ, so the text is not offered, although no
         // change of owner was announced in between.
         k.read_text(3, "of another ownership");
         return k.owner_changed(OwnerChange::OwnerGone, 4);
       },
       std::nullopt, ""},
      {"a secret",
       [](ContentKeeper& k) {
         k.read_text(1, "caption");
         // The mark works both ways: it drops the caption read before it and keeps out the image
         // read after it under the same number.
         k.secret(1);
         k.read_image(1, png_of("PNG"), 10, 10);
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       std::nullopt, ""},
      {"the owner has no text any more",
       [](ContentKeeper& k) {
         k.read_text(1, "small");
         // A read that failed takes back the earlier text, since the owner no longer offers it.
         // missed_image() does the same for the image alone.
         k.missed_text(1);
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       std::nullopt, ""},
      {"a missed image keeps the text",
       [](ContentKeeper& k) {
         k.read_text(1, "text");
         k.read_image(1, png_of("PNG"), 10, 10);
         k.missed_image(1);
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       "text", ""},
      {"white space only",
       [](ContentKeeper& k) {
         // The escapes are the UTF-8 forms of U+00A0, U+3000 and U+FEFF, so blank text is not a
         // matter of ASCII spaces alone.
         k.read_text(1, " \t\r\n\xc2\xa0\xe3\x80\x80\xef\xbb\xbf");
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       std::nullopt, ""},
      {"text with white space around it, as copied",
       [](ContentKeeper& k) {
         k.read_text(1, "  x \n");
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       "  x \n", ""},
      {"an image beyond 8000 pixels",
       [](ContentKeeper& k) {
         // One side past the limit is enough to refuse the image; the next case shows that 8000
         // itself is still allowed on both sides.
         k.read_image(1, png_of("PNG"), 8001, 10);
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       std::nullopt, ""},
      {"an image of 8000 x 8000",
       [](ContentKeeper& k) {
         k.read_image(1, png_of("PNG"), 8000, 8000);
         return k.owner_changed(OwnerChange::OwnerGone, 1);
       },
       std::nullopt, "PNG"},
      {"put back once only",
       [](ContentKeeper& k) {
         // The first OwnerGone hands the text out and the keeper lets go of it, so the next one
         // finds nothing.
         k.read_text(1, "copied");
         (void)k.owner_changed(OwnerChange::OwnerGone, 1);
         return k.owner_changed(OwnerChange::OwnerGone, 2);
       },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new keeper for each case, so nothing read in one can come back in another.
    ContentKeeper keeper;
    auto back = c.steps(keeper);
    // Nothing expected means no KeptClipboard at all, not one with empty members.
    if (!c.text && c.png.empty()) {
      EXPECT_FALSE(back) << c.what;
      continue;
    }
    ASSERT_TRUE(back) << c.what;
    // Compared as optionals: a case with just an image needs an absent text, and an empty string
    // would fail.
    EXPECT_EQ(back->text, c.text) << c.what;
    EXPECT_EQ(back->png ? std::string(back->png->begin(), back->png->end()) : "", c.png) << c.what;
    EXPECT_FALSE(keeper.holds_content()) << c.what << ": nothing stays kept";
  }
}

}  // namespace
}  // namespace quillory::x11
