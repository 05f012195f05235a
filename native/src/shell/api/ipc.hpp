#pragma once
// Commands the page sends to the host: a key, JSON arguments or raw bytes, and one reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/result.hpp"

namespace quillory {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// What a command answers: JSON, raw bytes, or an error: its text (passed to the page unchanged)
// and its code (sent beside it, for the page to branch on).
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  Json value;   // Kind::Json
  Bytes bytes;  // Kind::Bytes
  std::string error;
  ErrorCode code = ErrorCode::Failed;

  static Reply json(Json v) { return Reply{Kind::Json, std::move(v), {}, {}}; }
  static Reply null() { return Reply{Kind::Json, nullptr, {}, {}}; }
  static Reply raw(Bytes b) { return Reply{Kind::Bytes, nullptr, std::move(b), {}}; }
  static Reply fail(std::string text, ErrorCode code = ErrorCode::Failed) {
    return Reply{Kind::Error, nullptr, {}, std::move(text), code};
  }
  static Reply fail(const Error& e) { return fail(e.message, e.code); }
  // A result as the answer: its value as JSON, or its error with its code.
  template <class T>
  static Reply from(const Result<T>& r) {
    return r ? json(Json(*r)) : fail(r.failure());
  }
  // A result without a value: null, or its error with its code.
  static Reply from(const VoidResult& r) { return r ? null() : fail(r.failure()); }
  bool is_error() const { return kind == Kind::Error; }
};

// Called exactly once per invocation, from any thread; the shell moves the answer to the page.
using Responder = std::function<void(Reply)>;

struct Invocation {
  std::string command;         // "show_app", "plugin:store|get", ...
  Json args = Json::object();  // the named arguments (camelCase keys)
  Bytes body;                  // raw request bytes when the page sent bytes
  bool has_body = false;
  std::string window_label;  // the calling window ("main")
  Responder respond;
};

using CommandHandler = std::function<void(Invocation)>;

// Where platform plugins register their commands by module and name ("store", "get").
class CommandRegistry {
 public:
  virtual ~CommandRegistry() = default;
  virtual void add(const std::string& module, const std::string& command, CommandHandler handler) = 0;
};

// The one form of a refused argument (shell/api/args.hpp reads them):
// "invalid args `key` for command `cmd`: <reason>".
std::string invalid_args_text(const std::string& key, const std::string& command, std::string_view reason);

}  // namespace quillory
