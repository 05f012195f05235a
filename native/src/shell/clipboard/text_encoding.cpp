/*
 * Converts selection text between UTF-8 and Latin-1 and repairs broken UTF-8. Both functions that
 * take UTF-8 step through it with one strict decoder; where it finds no valid sequence they emit
 * one substitute and advance a single byte, so a bad lead byte does not swallow the valid text
 * after it.
 */
#include "shell/clipboard/text_encoding.hpp"

namespace quillory::x11 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not valid (overlongs, surrogates
// and values above U+10FFFF included).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::uint32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point allowed per length, indexed by n: C0 80 decodes to 0 with n = 2, below
  // 0x80, so it is refused.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp;
    std::size_t n = valid_sequence(bytes, i, &cp);
    if (n == 0) {
      // Three bytes may replace one, so the output can outgrow the reservation; a cut-off E2 82
      // gives two replacements.
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Top two bits, then the low six: E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp;
    std::size_t n = valid_sequence(utf8, i, &cp);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    // One '?' per character, not per byte: the three bytes of U+20AC give a single one.
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += n;
  }
  return out;
}

}  // namespace quillory::x11
