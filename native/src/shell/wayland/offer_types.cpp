/*
 * Picks from the type names of an offer the one to read as text or as PNG, and turns the text
 * bytes into a UTF-8 string. choose_text_type returns a name together with a TextForm, and that
 * form goes to decode_text with the bytes read under that name. Nothing here keeps state between
 * calls apart from a constant list built on first use.
 */
#include "shell/wayland/offer_types.hpp"

#include <algorithm>
#include <cctype>

#include "shell/clipboard/text_encoding.hpp"
#include "shell/clipboard/x11_clipboard.hpp"

namespace quillory::wayland {

namespace {

// A MIME type in a form fit for comparing: lower case, without spaces around its parameters.
std::string normalized(std::string_view mime) {
  std::string out;
  out.reserve(mime.size());
  for (char c : mime)
    if (c != ' ' && c != '\t') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

struct Known {
  const char* name;  // normalized
  TextForm form;
};

// In order of preference. Exact names of X11 targets are compared as they are.
constexpr Known kTextTypes[] = {
    {"text/plain;charset=utf-8", TextForm::Utf8},
    {"UTF8_STRING", TextForm::Utf8},
    {"text/plain", TextForm::Utf8OrLatin1},
    {"TEXT", TextForm::Utf8OrLatin1},
    {"text/plain;charset=iso-8859-1", TextForm::Latin1},
    {"STRING", TextForm::Latin1},
};

// Upper-case names must skip normalized(), whose lower-case result could never equal them.
bool is_x11_name(const char* name) { return std::isupper(static_cast<unsigned char>(name[0])) != 0; }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload: for C3 A9, n is 2, 0xc3 & 0x1f is 3, and the next
    // byte makes it 0xe9.
    std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond Unicode.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

// The table is the outer loop, so its preference beats the order of the offer. The name comes back
// as offered, not normalized.
std::optional<TextType> choose_text_type(const std::vector<std::string>& offered) {
  for (const Known& known : kTextTypes) {
    for (const std::string& mime : offered) {
      const bool match = is_x11_name(known.name) ? mime == known.name : normalized(mime) == known.name;
      if (match) return TextType{mime, known.form};
    }
  }
  return std::nullopt;
}

std::optional<std::string> png_type(const std::vector<std::string>& offered) {
  for (const std::string& mime : offered)
    if (normalized(mime) == kPngType) return mime;
  return std::nullopt;
}

bool marked_secret(const std::vector<std::string>& offered) {
  return std::find(offered.begin(), offered.end(), kSecretHintTarget) != offered.end();
}

const std::vector<std::string>& own_text_types() {
  static const std::vector<std::string> types{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                              kLatin1Type};
  return types;
}

std::string decode_text(std::string_view bytes, TextForm form) {
  switch (form) {
    case TextForm::Latin1:
      return x11::latin1_to_utf8(bytes);
    case TextForm::Utf8OrLatin1:
      // A lone byte 0xe9 fails the check and is read as Latin-1; empty input passes and stays
      // empty.
      if (!valid_utf8(bytes)) return x11::latin1_to_utf8(bytes);
      return std::string(bytes);
    case TextForm::Utf8:
      break;
  }
  return x11::sanitize_utf8(bytes);
}

}  // namespace quillory::wayland
