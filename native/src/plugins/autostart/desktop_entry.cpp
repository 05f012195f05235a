/*
 * Builds and reads the parts of desktop entries, and finds the per-user folders and the running
 * program's path. Writing applies two layers of escaping, first the Exec quoting and then the
 * string syntax of the file. Reading is a plain line scan that returns the raw value and undoes
 * neither layer.
 */
#include "plugins/autostart/desktop_entry.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace quillory {

namespace {

// A relative or empty variable is ignored, as the XDG rules ask. With HOME missing as well, the
// config folder becomes /tmp/.config.
std::filesystem::path xdg(const char* var, const char* under_home) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / under_home;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::filesystem::path xdg_config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path xdg_data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }

// Returns an empty string on failure, which AutostartEntry::enable refuses. readlink adds no
// terminating zero, so the length it returns sets the size.
std::string program_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  // A rebuilt binary replaces the file the process was started from.
  constexpr std::string_view deleted = " (deleted)";
  // Linux adds this suffix to the link once the file is gone: "/opt/app (deleted)" becomes
  // "/opt/app". The size test keeps the subtraction from wrapping below zero.
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0)
    buf.resize(buf.size() - deleted.size());
  return buf;
}

// The order of the two passes matters, since the second must also escape the backslashes the first
// one adds. For a$b the first gives "a\$b" and the second "a\\$b", quotes included; a single
// backslash ends up as four.
std::string desktop_exec_arg(std::string_view arg) {
  // Exec quoting: reserved characters need double quotes; inside them " ` $ \ take a backslash.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs the quotes too, or it would vanish from the line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    // A single % starts a field code in an Exec line, so 50% is written 50%%.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // Then the string syntax of every value: backslashes and control characters are escaped.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_exec_line(std::string_view program, const std::vector<std::string>& args, std::string_view extra) {
  std::string line = desktop_exec_arg(program);
  for (const auto& a : args) line += " " + desktop_exec_arg(a);
  // Left unescaped so that a field code keeps its single %.
  if (!extra.empty()) line += " " + std::string(extra);
  return line;
}

// Returns the first match within the group; a Hidden=true under another heading is ignored. Lines
// without '=' are skipped, and a key such as Name[de] does not match Name.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a line break empties the text, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so a value may contain more of them: "Exec=a b=c" gives "a b=c".
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace quillory
