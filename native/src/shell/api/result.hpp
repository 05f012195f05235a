#pragma once
// A small expected-style result: a value or an error (its text, and a code for callers that act on it).
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillory {

// What a caller may branch on; the text is for people and may change. Only kinds some caller
// tells apart get their own code.
enum class ErrorCode {
  Failed,          // anything else
  NoFormat,        // the clipboard holds content, but not in the requested form
  ClipboardEmpty,  // nobody owns the clipboard, or it offers nothing
  Secret,          // the clipboard's owner marks the content as secret (a password manager): not read
};

// The code's name as the page receives it.
constexpr std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::NoFormat:
      return "no_format";
    case ErrorCode::ClipboardEmpty:
      return "clipboard_empty";
    case ErrorCode::Secret:
      return "secret";
    case ErrorCode::Failed:
      break;
  }
  return "failed";
}

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::Failed;
};

inline Error make_error(std::string message, ErrorCode code = ErrorCode::Failed) {
  return Error{std::move(message), code};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorCode error_code() const { return std::get<1>(v_).code; }
  // The error as it came, code included: what a caller passing it on returns.
  const Error& failure() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  ErrorCode error_code() const { return error_.code; }
  const Error& failure() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using VoidResult = Result<void>;

}  // namespace quillory
