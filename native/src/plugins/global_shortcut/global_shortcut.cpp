/*
 * Parses shortcut texts into a modifier mask plus one key code, grabs them through a hotkey
 * backend and passes their key events to the program's handler. Texts are reduced to one normal
 * form first, so different spellings of a combination compare equal. The list of registered
 * shortcuts is what both the duplicate check and the event dispatch search. The plugin's
 * initialize creates the service and shares it with the program; the page's commands then work on
 * that same service.
 */
#include "plugins/global_shortcut/global_shortcut.hpp"

#include <algorithm>
#include <cctype>

#include "shell/api/args.hpp"

namespace quillory {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects a lower-cased token. Zero means "not a modifier", which makes parse try the token as a
// key.
std::uint32_t modifier_bit(const std::string& t) {
  using namespace hotkey_mods;
  if (t == "shift") return kShift;
  if (t == "control" || t == "ctrl") return kControl;
  // The "command or control" modifier means Control on this desktop.
  if (t == "commandorcontrol" || t == "commandorctrl" || t == "cmdorctrl" || t == "cmdorcontrol") return kControl;
  if (t == "alt" || t == "option") return kAlt;
  if (t == "super" || t == "meta" || t == "cmd" || t == "command") return kSuper;
  return 0;
}

struct NamedKey {
  const char* token;
  const char* code;
  const char* keysym;
};

// Read in both directions: key_code searches by token, keysym_for by code. Where several tokens
// share a code, as "enter" and "return" do, their keysyms must agree, since the reverse search
// takes the first match.
constexpr NamedKey kNamedKeys[] = {
    {"space", "Space", "space"},
    {"enter", "Enter", "Return"},
    {"return", "Enter", "Return"},
    {"tab", "Tab", "Tab"},
    {"escape", "Escape", "Escape"},
    {"esc", "Escape", "Escape"},
    {"backspace", "Backspace", "BackSpace"},
    {"delete", "Delete", "Delete"},
    {"del", "Delete", "Delete"},
    {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},
    {"end", "End", "End"},
    {"pageup", "PageUp", "Prior"},
    {"pagedown", "PageDown", "Next"},
    {"up", "ArrowUp", "Up"},
    {"arrowup", "ArrowUp", "Up"},
    {"down", "ArrowDown", "Down"},
    {"arrowdown", "ArrowDown", "Down"},
    {"left", "ArrowLeft", "Left"},
    {"arrowleft", "ArrowLeft", "Left"},
    {"right", "ArrowRight", "Right"},
    {"arrowright", "ArrowRight", "Right"},
};

// Key code name for a token, or empty when the token is no key we know.
std::string key_code(const std::string& t) {
  if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'z') return std::string("Key") + static_cast<char>(t[0] - 'a' + 'A');
  if (t.size() == 4 && t.rfind("key", 0) == 0 && t[3] >= 'a' && t[3] <= 'z')
    return std::string("Key") + static_cast<char>(t[3] - 'a' + 'A');
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return std::string("Digit") + t[0];
  if (t.size() == 6 && t.rfind("digit", 0) == 0 && t[5] >= '0' && t[5] <= '9') return std::string("Digit") + t[5];
  // A lone "f" was already taken as the letter key above. For "f12", n goes 1, then 12, giving
  // "F12"; "f0" and "f25" fall outside the range and are refused. Rebuilding the text from n also
  // turns "f05" into "F5".
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return {};
      n = n * 10 + (t[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  for (const auto& k : kNamedKeys)
    if (t == k.token) return k.code;
  return {};
}

// Maps a key code to the name the backend's KeyCombo carries: "KeyV" gives "v", "Digit1" gives
// "1", "F5" stays as it is, and "PageUp" gives "Prior" through the table.
std::string keysym_for(const std::string& code) {
  if (code.size() == 4 && code.rfind("Key", 0) == 0)
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(code[3]))));
  if (code.rfind("Digit", 0) == 0) return code.substr(5);
  if (code.size() >= 2 && code[0] == 'F' && std::isdigit(static_cast<unsigned char>(code[1]))) return code;
  for (const auto& k : kNamedKeys)
    if (code == k.code) return k.keysym;
  return code;
}

// Folds the modifier byte and then each character of the key code into one number, so equal
// combinations get equal ids however they were spelled. Unsigned arithmetic wraps on overflow,
// which is well defined.
std::uint32_t combo_id(std::uint32_t mods, const std::string& key) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  mix(static_cast<unsigned char>(mods));
  for (char c : key) mix(static_cast<unsigned char>(c));
  return h;
}

}  // namespace

// Walks the parts between plus signs; the key must be the last part. "Ctrl + Shift + k" sets the
// control and shift bits, then the key "KeyK". "ctrl" alone fails for lack of a key, "alt+" fails
// on its empty last part, and "a+b" fails because a key is followed by another part.
Result<Shortcut> Shortcut::parse(std::string_view text) {
  Shortcut s;
  std::string_view rest = text;
  bool any = false;
  while (true) {
    auto plus = rest.find('+');
    std::string_view part = trim(rest.substr(0, plus));
    if (part.empty()) return make_error("Couldn't parse \"" + std::string(text) + "\" as a shortcut: empty part");
    any = true;
    std::string t = lower(part);
    if (std::uint32_t bit = modifier_bit(t)) {
      if (plus == std::string_view::npos)
        return make_error("Couldn't parse \"" + std::string(text) + "\" as a shortcut: it has no key");
      // Repeating a modifier changes nothing, so "ctrl+control+a" equals "ctrl+a".
      s.mods |= bit;
    } else {
      std::string code = key_code(t);
      if (code.empty())
        return make_error("Couldn't recognize \"" + std::string(part) + "\" as a valid key for a shortcut");
      if (!s.key.empty() || plus != std::string_view::npos)
        return make_error("Couldn't parse \"" + std::string(text) +
                          "\" as a shortcut: only one key may follow the modifiers");
      s.key = code;
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (!any || s.key.empty()) return make_error("Couldn't parse \"" + std::string(text) + "\" as a shortcut");
  s.id = combo_id(s.mods, s.key);
  return s;
}

std::string Shortcut::debug_description() const {
  std::string m;
  auto add = [&m](const char* name) {
    if (!m.empty()) m += " | ";
    m += name;
  };
  if (mods & hotkey_mods::kShift) add("SHIFT");
  if (mods & hotkey_mods::kControl) add("CONTROL");
  if (mods & hotkey_mods::kAlt) add("ALT");
  if (mods & hotkey_mods::kSuper) add("SUPER");
  if (m.empty()) m = "(empty)";
  return "Shortcut { mods: " + m + ", key: " + key + ", id: " + std::to_string(id) + " }";
}

KeyCombo Shortcut::combo() const { return KeyCombo{mods, keysym_for(key)}; }

// ---- The service ----

GlobalShortcuts::GlobalShortcuts(AppHandle& app, ShortcutHandler handler, HotkeyBackendFactory factory)
    : app_(app), handler_(std::move(handler)), factory_(std::move(factory)) {}

// Opens the backend on first use and keeps it. When the factory fails, backend_ stays null, so the
// next registration tries again.
VoidResult GlobalShortcuts::ensure_backend() {
  if (backend_) return {};
  if (!factory_) return make_error("no global-shortcut backend on this platform");
  auto b = factory_();
  if (!b) return make_error(b.error());
  backend_ = std::move(*b);
  backend_->on_key = [this](const KeyCombo& c, KeyTransition t) { on_key(c, t); };
  return {};
}

VoidResult GlobalShortcuts::register_shortcut(std::string_view text) {
  auto s = Shortcut::parse(text);
  if (!s) return make_error(s.error());
  // A combination already held counts as success and is not grabbed twice; "ctrl+a" and
  // "Control+KeyA" are the same one here.
  if (std::find(registered_.begin(), registered_.end(), *s) != registered_.end()) return {};
  if (auto r = ensure_backend(); !r) return r;
  if (auto r = backend_->grab(s->combo()); !r) return r;
  // Recorded only after the grab succeeded, so a refused combination is not reported as
  // registered.
  registered_.push_back(*s);
  return {};
}

// Text that does not parse gives false rather than an error.
bool GlobalShortcuts::is_registered(std::string_view text) const {
  auto s = Shortcut::parse(text);
  return s && std::find(registered_.begin(), registered_.end(), *s) != registered_.end();
}

// The backend stays open, so later registrations reuse it.
void GlobalShortcuts::unregister_all() {
  if (backend_)
    for (const auto& s : registered_) backend_->ungrab(s.combo());
  registered_.clear();
}

// Combos are compared in the backend's form, which is why each shortcut is converted first. Events
// that match no registered shortcut are dropped.
void GlobalShortcuts::on_key(const KeyCombo& combo, KeyTransition t) {
  for (const auto& s : registered_)
    if (s.combo() == combo) {
      Shortcut copy = s;  // the handler may change the registrations
      if (handler_)
        handler_(app_, copy, t == KeyTransition::Pressed ? ShortcutState::Pressed : ShortcutState::Released);
      // Leaving at once matters: the handler may have changed registered_, which would invalidate
      // the loop's iterators.
      return;
    }
}

// ---- The plugin ----

GlobalShortcutPlugin::GlobalShortcutPlugin(ShortcutHandler handler, HotkeyBackendFactory factory)
    : handler_(std::move(handler)), factory_(std::move(factory)) {}

VoidResult GlobalShortcutPlugin::initialize(AppHandle& app) {
  service_ = std::make_shared<GlobalShortcuts>(app, handler_, factory_);
  app.manage<ShortcutService>(service_);
  return {};
}

void GlobalShortcutPlugin::register_commands(CommandRegistry& registry) {
  registry.add(name(), "is_registered", [this](Invocation inv) {
    auto s = Args(inv.args, "is_registered", Args::Shown::AsJson).string("shortcut");
    if (!s) return inv.respond(Reply::fail(s.failure()));
    inv.respond(Reply::json(service_ && service_->is_registered(*s)));
  });
  // Shortcuts the page registers go to the same program handler as the built-in one.
  registry.add(name(), "register", [this](Invocation inv) {
    auto shortcuts = Args(inv.args, "register").strings("shortcuts");
    if (!shortcuts) return inv.respond(Reply::fail(shortcuts.failure()));
    if (!service_) return inv.respond(Reply::fail("the global-shortcut service is not started"));
    // Stops at the first shortcut that fails and answers with its error; those before it in the
    // list stay registered.
    for (const auto& s : *shortcuts)
      if (auto r = service_->register_shortcut(s); !r) return inv.respond(Reply::fail(r.failure()));
    inv.respond(Reply::null());
  });
  registry.add(name(), "unregister_all", [this](Invocation inv) {
    if (service_) service_->unregister_all();
    inv.respond(Reply::null());
  });
}

}  // namespace quillory
