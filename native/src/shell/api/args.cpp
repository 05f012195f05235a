/*
 * Turns the named values of a command's JSON arguments into typed results, or into errors that
 * name the key and the command. Checked readers go through `checked`, which handles bytes requests
 * and absent keys, and then test the JSON type themselves. Brief readers look the key up with
 * `find` directly, so a request body doesn't affect them, and they answer the caller's reason for
 * a bad value. Arguments and body are held by reference or pointer, not copied, so their source
 * must outlive the `Args`.
 */
#include "shell/api/args.hpp"

#include <algorithm>

namespace quillory {

std::string invalid_args_text(const std::string& key, const std::string& command, std::string_view reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + std::string(reason);
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // `dump` already adds the quotes and escapes, so the text needs no backticks.
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded JSON values end here.
    default:
      return "value";
  }
}

namespace {

// Static because `args_` may refer to it for as long as an `Args` lives.
const Json& no_args() {
  static const Json empty = Json::object();
  return empty;
}

std::string short_name(const std::string& command) {
  auto bar = command.rfind('|');
  return bar == std::string::npos ? command : command.substr(bar + 1);
}

// JSON integers can be stored as signed or unsigned, so a 5 set from a C++ `int` is accepted as
// well as a parsed 5. Floats give no value, even 5.0.
std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// An empty array passes, so the `strings` readers answer an empty list for it.
bool all_strings(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

}  // namespace

// Arguments that aren't an object count as empty: each key is then absent, instead of the whole
// call failing here.
Args::Args(const Invocation& inv, std::string command, Shown shown)
    : args_(inv.args.is_object() ? inv.args : no_args()),
      command_(command.empty() ? short_name(inv.command) : std::move(command)),
      shown_(shown),
      body_(inv.has_body ? &inv.body : nullptr) {}

Args::Args(const Json& args, std::string command, Shown shown)
    : args_(args.is_object() ? args : no_args()), command_(std::move(command)), shown_(shown) {}

Error Args::refuse(const std::string& key, std::string_view reason) const {
  return make_error(invalid_args_text(key, command_, reason));
}

// The pointer leads into the caller's JSON and is valid only while that stays alive and unchanged.
const Json* Args::find(const std::string& key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Json Args::value(const std::string& key) const {
  const Json* v = find(key);
  return v ? *v : Json();
}

std::string Args::shown(const Json& v) const { return shown_ == Shown::AsJson ? v.dump() : describe_unexpected(v); }

Error Args::type_error(const std::string& key, const Json& v, std::string_view expected) const {
  return refuse(key, "invalid type: " + shown(v) + ", expected " + std::string(expected));
}

Error Args::value_error(const std::string& key, const Json& v, std::string_view expected) const {
  return refuse(key, "invalid value: " + shown(v) + ", expected " + std::string(expected));
}

// A success never holds a null pointer, which is why the readers dereference it without a test.
Result<const Json*> Args::checked(const std::string& key) const {
  // Tested before the lookup, so a bytes request is refused even when the key is present, unless
  // `named_beside_body` was called.
  if (body_ && !named_with_body_)
    return refuse(
        key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
  const Json* v = find(key);
  if (!v) return refuse(key, "command " + command_ + " missing required key " + key);
  return v;
}

// ---- Checked readers ----

Result<bool> Args::boolean(const std::string& key) const {
  auto v = checked(key);
  if (!v) return v.failure();
  if (!(*v)->is_boolean()) return type_error(key, **v, "a boolean");
  return (*v)->get<bool>();
}

Result<std::string> Args::string(const std::string& key) const {
  auto v = checked(key);
  if (!v) return v.failure();
  if (!(*v)->is_string()) return type_error(key, **v, "a string");
  return (*v)->get<std::string>();
}

Result<std::uint64_t> Args::u64(const std::string& key) const {
  auto v = checked(key);
  if (!v) return v.failure();
  const Json& j = **v;
  if (auto n = non_negative(j)) return *n;
  // Only negative integers get this far: -1 is an invalid value, while 1.5 or "7" is an invalid
  // type.
  if (j.is_number_integer()) return value_error(key, j, "u64");
  return type_error(key, j, "u64");
}

Result<std::uint32_t> Args::u32(const std::string& key) const {
  auto v = checked(key);
  if (!v) return v.failure();
  auto n = non_negative(**v);
  // The range test must precede the cast, which would turn 4294967296 into 0.
  if (!n || *n > 0xffffffffULL) return value_error(key, **v, "u32");
  return static_cast<std::uint32_t>(*n);
}

Result<Bytes> Args::byte_array(const std::string& key) const {
  auto v = checked(key);
  if (!v) return v.failure();
  const Json& j = **v;
  if (!j.is_array()) return type_error(key, j, "a sequence");
  Bytes out;
  out.reserve(j.size());
  for (const Json& e : j) {
    auto n = non_negative(e);
    // The first bad element ends the read, and the error shows that element, not the array: 256
    // and -1 are invalid values, 1.5 and "a" invalid types.
    if (n && *n <= 255)
      out.push_back(static_cast<std::uint8_t>(*n));
    else if (e.is_number_integer())
      return value_error(key, e, "u8");
    else
      return type_error(key, e, "u8");
  }
  return out;
}

Result<Bytes> Args::body_or_byte_array(const std::string& key) const {
  // Returns before `checked`, which would refuse a bytes request. The key isn't looked up, and an
  // empty body still counts as a body.
  if (body_) return *body_;
  return byte_array(key);
}

Result<std::vector<std::string>> Args::strings(const std::string& key) const {
  auto v = checked(key);
  if (!v) return v.failure();
  if (!all_strings(**v)) return refuse(key, "invalid type: expected a sequence of strings");
  return (*v)->get<std::vector<std::string>>();
}

// ---- Brief readers ----

Result<bool> Args::boolean(const std::string& key, std::string_view reason) const {
  const Json* v = find(key);
  if (!v || !v->is_boolean()) return refuse(key, reason);
  return v->get<bool>();
}

Result<std::string> Args::string(const std::string& key, std::string_view reason) const {
  const Json* v = find(key);
  if (!v || !v->is_string()) return refuse(key, reason);
  return v->get<std::string>();
}

Result<std::uint64_t> Args::u64(const std::string& key, std::string_view reason) const {
  const Json* v = find(key);
  // An absent key and a negative, fractional or non-numeric value all end as no number, hence the
  // single refusal.
  auto n = v ? non_negative(*v) : std::nullopt;
  if (!n) return refuse(key, reason);
  return *n;
}

Result<std::vector<std::string>> Args::strings(const std::string& key, std::string_view reason) const {
  const Json* v = find(key);
  if (!v || !all_strings(*v)) return refuse(key, reason);
  return v->get<std::vector<std::string>>();
}

Result<std::optional<std::string>> Args::optional_string(const std::string& key, std::string_view reason) const {
  const Json* v = find(key);
  // A success without a value, distinct from an empty string, which comes back as a value.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return refuse(key, reason);
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> Args::optional_boolean(const std::string& key, std::string_view reason) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return refuse(key, reason);
  return std::optional<bool>(v->get<bool>());
}

}  // namespace quillory
