#pragma once
// The fatal-error hook: an uncaught exception, std::terminate or an explicit panic is reported at
// fatal level before the previous handler runs.
#include <exception>
#include <optional>
#include <source_location>
#include <string>

namespace quillory {

struct PanicInfo {
  std::string location;                // "file:line:column", or kUnknownPanicLocation
  std::optional<std::string> payload;  // the message, when there is one
};

inline constexpr const char* kUnknownPanicLocation = "unknown location";

// "C++ panic at " + location + ": " + message ("unknown panic payload" without one).
std::string panic_report_text(const PanicInfo& info);
std::string format_location(const std::source_location& loc);
// The message of an in-flight exception: what() of a std::exception, a thrown std::string or
// C string; nothing for any other thrown value or no exception.
std::optional<std::string> panic_payload(std::exception_ptr error);

// Installs the hook as the terminate handler; the previous handler runs after the report.
void install_panic_hook();

// Reports `message` as a fatal panic at the caller's location, prints it to standard error as
// the default hook would, and ends the process with exit code 101.
[[noreturn]] void panic(const std::string& message, std::source_location loc = std::source_location::current());

// The report step of the hook on its own (what the terminate handler and panic() both run).
void run_panic_hook(const PanicInfo& info);

}  // namespace quillory
