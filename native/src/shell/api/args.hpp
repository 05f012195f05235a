#pragma once
// Reading a command's named arguments. Every refusal has one form:
//   "invalid args `<key>` for command `<command>`: <reason>"
// with one of two kinds of reason:
// - checked (a reader called without a reason): what the page's own argument decoder says,
//   "command C missing required key K", "invalid type: string \"x\", expected a boolean",
//   "invalid value: integer `-1`, expected u64";
// - brief (a reader called with a reason): that reason for an absent and a wrong value alike,
//   "expected a string".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/ipc.hpp"

namespace quillory {

// The decoder's words for a value of the wrong type: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

class Args {
 public:
  // How a checked refusal shows the wrong value: in the decoder's words, or as its JSON text.
  enum class Shown { Described, AsJson };

  // The command's name in the texts defaults to the invocation's own, without its plugin prefix
  // ("plugin:store|get" reads "get").
  explicit Args(const Invocation& inv, std::string command = {}, Shown shown = Shown::Described);
  // Arguments without an invocation (no body).
  Args(const Json& args, std::string command, Shown shown = Shown::Described);

  // A command whose bytes travel as the body keeps its other arguments in the request's argument
  // header: they are read from there. Otherwise a checked reader refuses a bytes request.
  Args& named_beside_body() {
    named_with_body_ = true;
    return *this;
  }

  // Checked readers.
  Result<bool> boolean(const std::string& key) const;
  Result<std::string> string(const std::string& key) const;
  Result<std::uint64_t> u64(const std::string& key) const;
  // Any value that is not an integer from 0 to 2^32 - 1 is an invalid value.
  Result<std::uint32_t> u32(const std::string& key) const;
  // An array of byte values.
  Result<Bytes> byte_array(const std::string& key) const;
  // The body of a bytes request, else the key's array of byte values.
  Result<Bytes> body_or_byte_array(const std::string& key) const;
  Result<std::vector<std::string>> strings(const std::string& key) const;

  // Brief readers: `reason` for an absent and a wrong value alike.
  Result<bool> boolean(const std::string& key, std::string_view reason) const;
  Result<std::string> string(const std::string& key, std::string_view reason) const;
  // An integer of at least 0.
  Result<std::uint64_t> u64(const std::string& key, std::string_view reason) const;
  Result<std::vector<std::string>> strings(const std::string& key, std::string_view reason) const;
  // Absent or null is no value; anything else of the wrong type is refused with `reason`.
  Result<std::optional<std::string>> optional_string(const std::string& key, std::string_view reason) const;
  Result<std::optional<bool>> optional_boolean(const std::string& key, std::string_view reason) const;

  // The value as it came, null when absent.
  Json value(const std::string& key) const;
  // The value as it came, nullptr when absent (a null value is present).
  const Json* find(const std::string& key) const;

  // A refusal of `key` in the one form.
  Error refuse(const std::string& key, std::string_view reason) const;
  const std::string& command() const { return command_; }

 private:
  Result<const Json*> checked(const std::string& key) const;
  Error type_error(const std::string& key, const Json& v, std::string_view expected) const;
  Error value_error(const std::string& key, const Json& v, std::string_view expected) const;
  std::string shown(const Json& v) const;

  const Json& args_;
  std::string command_;
  Shown shown_;
  const Bytes* body_ = nullptr;  // a bytes request's body
  bool named_with_body_ = false;
};

}  // namespace quillory
