#pragma once
// The desktop entry that makes the program the handler of its URL scheme: MimeType
// x-scheme-handler/<scheme>, started as "<program> %u".
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/api/result.hpp"

namespace quillory {

// The entry's text; `program` is what its Exec line starts (quoted as needed).
std::string scheme_handler_entry_text(std::string_view program, std::string_view scheme);

// Makes `desktop_id` the default for `mime` in the association file `mimeapps`, keeping the file's
// mode and owner; a link is written through to its target (and stays a link). A link to nothing, a
// file of another user or one that cannot be read is left alone, with the reason.
VoidResult set_default_scheme_handler(const std::filesystem::path& mimeapps, const std::string& mime,
                                      const std::string& desktop_id);

// When the desktop knows no handler for `scheme`, writes $XDG_DATA_HOME/applications/<id>.desktop
// (if missing) for the running program and makes it the default in $XDG_CONFIG_HOME/mimeapps.list.
void register_scheme_handler_if_missing(const std::string& identifier, const std::string& scheme);

}  // namespace quillory
