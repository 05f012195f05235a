#include "shell/wayland/offer_types.hpp"

#include <gtest/gtest.h>

namespace quillory::wayland {
namespace {

TEST(WaylandOfferTypes, ChoosesTheBestTextTypeOffered) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> mime;
    TextForm form;
  };
  const Case cases[] = {
      // wl-copy's list, in its own order: UTF-8 wins over the types without a charset.
      {{"text/plain", "text/plain;charset=utf-8", "TEXT", "STRING", "UTF8_STRING"},
       "text/plain;charset=utf-8",
       TextForm::Utf8},
      // GTK and Qt spell the charset in their ways; the offer's spelling is what is asked for.
      {{"text/plain;charset=UTF-8"}, "text/plain;charset=UTF-8", TextForm::Utf8},
      {{"text/plain; charset=utf-8"}, "text/plain; charset=utf-8", TextForm::Utf8},
      // An X11 program behind XWayland.
      {{"TARGETS", "STRING", "UTF8_STRING"}, "UTF8_STRING", TextForm::Utf8},
      {{"text/plain", "STRING"}, "text/plain", TextForm::Utf8OrLatin1},
      {{"STRING"}, "STRING", TextForm::Latin1},
      {{"text/plain;charset=ISO-8859-1"}, "text/plain;charset=ISO-8859-1", TextForm::Latin1},
      // X11 names are exact: a lower-case "string" is no text type of anyone's.
      {{"string", "utf8_string"}, std::nullopt, TextForm::Utf8},
      {{"image/png", "text/html"}, std::nullopt, TextForm::Utf8},
      {{}, std::nullopt, TextForm::Utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.offered));
    auto chosen = choose_text_type(c.offered);
    ASSERT_EQ(chosen.has_value(), c.mime.has_value());
    if (!chosen) continue;
    EXPECT_EQ(chosen->mime, *c.mime);
    EXPECT_EQ(chosen->form, c.form);
  }
}

TEST(WaylandOfferTypes, FindsPngAndTheSecretMark) {
  EXPECT_EQ(png_type({"text/plain", "IMAGE/PNG"}), "IMAGE/PNG");
  EXPECT_EQ(png_type({"image/jpeg", "image/bmp"}), std::nullopt);
  EXPECT_TRUE(marked_secret({"text/plain", "x-kde-passwordManagerHint"}));
  EXPECT_FALSE(marked_secret({"text/plain", "x-kde-passwordmanagerhint-other"}));
}

TEST(WaylandOfferTypes, DecodesTextByItsForm) {
  const std::string latin1_e = "caf\xe9";
  const std::string utf8_e = "caf\xc3\xa9";
  EXPECT_EQ(decode_text(utf8_e, TextForm::Utf8), utf8_e);
  EXPECT_EQ(decode_text(latin1_e, TextForm::Latin1), utf8_e);
  // Without a charset: valid UTF-8 stays, anything else is read as ISO 8859-1.
  EXPECT_EQ(decode_text(utf8_e, TextForm::Utf8OrLatin1), utf8_e);
  EXPECT_EQ(decode_text(latin1_e, TextForm::Utf8OrLatin1), utf8_e);
  EXPECT_EQ(decode_text("\xed\xa0\x80", TextForm::Utf8OrLatin1),
            "\xc3\xad\xc2\xa0\xc2\x80");  // a surrogate is no UTF-8
  // Declared UTF-8 that is not: the bad bytes become U+FFFD.
  EXPECT_EQ(decode_text(latin1_e, TextForm::Utf8), "caf\xef\xbf\xbd");
}

TEST(WaylandOfferTypes, OwnWritesOfferUtf8FirstAndLatin1Last) {
  const auto& types = own_text_types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "text/plain;charset=utf-8");
  EXPECT_EQ(types.back(), kLatin1Type);
  // What the program writes, it reads back as UTF-8.
  EXPECT_EQ(choose_text_type(types)->form, TextForm::Utf8);
}

}  // namespace
}  // namespace quillory::wayland
