/*
 * Picks the paste keystroke by looking up the focused window's two names in two fixed tables of
 * terminals. The names are put in lower case first and compared whole, so a table entry has to be
 * lower case to match. A window found in neither table gets Ctrl+V.
 */
#include "lib/clipboard/paste_keys.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace quillory {

namespace {

// Terminals that paste the clipboard with Ctrl+Shift+V.
constexpr std::string_view kCtrlShiftV[] = {"xfce4-terminal",
                                            "gnome-terminal",
                                            "gnome-terminal-server",
                                            "konsole",
                                            "mate-terminal",
                                            "lxterminal",
                                            "qterminal",
                                            "tilix",
                                            "terminator",
                                            "kitty",
                                            "alacritty",
                                            "foot",
                                            "footclient",
                                            "terminology",
                                            "sakura",
                                            "guake",
                                            "tilda",
                                            "roxterm",
                                            "termite",
                                            "st",
                                            "st-256color",
                                            "kgx",
                                            "ptyxis",
                                            "org.wezfurlong.wezterm",
                                            "deepin-terminal"};
// Terminals whose paste key is Shift+Insert, which pastes the PRIMARY selection.
constexpr std::string_view kShiftInsert[] = {"xterm", "uxterm", "urxvt", "rxvt", "aterm"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a byte such as 0xC3 becomes where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <std::size_t N>
bool names(const std::string_view (&table)[N], const FocusedWindow& window) {
  // One matching name is enough, and an empty one is skipped: an empty instance with class "XTerm"
  // is found as "xterm".
  for (const std::string& name : {lower(window.instance), lower(window.klass)})
    if (!name.empty() && std::find(std::begin(table), std::end(table), name) != std::end(table)) return true;
  return false;
}

}  // namespace

// The Shift+Insert table is asked first, so it wins when the two names fall in different tables.
// Class "Kitty" misses it, matches "kitty" in the second and gives Ctrl+Shift+V; a window with
// both names empty gives Ctrl+V.
PasteKeys paste_keys_for(const FocusedWindow& window) {
  if (names(kShiftInsert, window)) return PasteKeys::ShiftInsert;
  if (names(kCtrlShiftV, window)) return PasteKeys::CtrlShiftV;
  return PasteKeys::CtrlV;
}

std::string_view paste_keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlShiftV:
      return "Ctrl+Shift+V";
    case PasteKeys::ShiftInsert:
      return "Shift+Insert";
    // Shares the return below the switch, which also serves a value outside the enumerators.
    case PasteKeys::CtrlV:
      break;
  }
  return "Ctrl+V";
}

}  // namespace quillory
