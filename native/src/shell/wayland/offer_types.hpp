#pragma once
// Which of the MIME types a Wayland selection offers the program reads, and which it offers for
// its own writes. Wayland programs name text "text/plain;charset=utf-8" or "text/plain"; the X11
// programs behind XWayland bring their targets' names ("UTF8_STRING", "STRING", "TEXT").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::wayland {

inline constexpr const char* kPngType = "image/png";

// How the bytes of a text type are to be read.
enum class TextForm {
  Utf8,         // UTF-8; invalid sequences become U+FFFD
  Latin1,       // ISO 8859-1 (X11's STRING)
  Utf8OrLatin1  // "text/plain" without a charset: UTF-8 when it is valid UTF-8, else ISO 8859-1
};

struct TextType {
  std::string mime;  // as the offer spells it
  TextForm form;
};

// The text type to read from an offer listing `offered`, the best first: UTF-8 before the types
// without a charset, those before ISO 8859-1. None when the offer has no text.
std::optional<TextType> choose_text_type(const std::vector<std::string>& offered);
// The PNG type as the offer spells it, when it lists one.
std::optional<std::string> png_type(const std::vector<std::string>& offered);
// A password manager's mark (kSecretHintTarget) among the offered types.
bool marked_secret(const std::vector<std::string>& offered);

// The types of the program's own text writes, UTF-8 ones first; "STRING" carries ISO 8859-1.
const std::vector<std::string>& own_text_types();
inline constexpr const char* kLatin1Type = "STRING";

// The text of `bytes` read in `form`, as valid UTF-8.
std::string decode_text(std::string_view bytes, TextForm form);

}  // namespace quillory::wayland
