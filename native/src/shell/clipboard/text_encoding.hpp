#pragma once
// Text forms of the X selections: UTF8_STRING is UTF-8, STRING is ISO 8859-1.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::x11 {

// Invalid UTF-8 sequences become U+FFFD, so the text can travel as JSON.
std::string sanitize_utf8(std::string_view bytes);
std::string latin1_to_utf8(std::string_view bytes);
// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace quillory::x11
