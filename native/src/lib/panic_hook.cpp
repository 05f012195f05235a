#include "lib/panic_hook.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lib/error_reporting.hpp"

namespace quillory {

namespace {

std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_in_hook{false};

// A fatal report is the last thing the process does: give it time to leave.
constexpr std::chrono::milliseconds kFatalFlushLimit{2000};

[[noreturn]] void on_terminate() {
  if (!g_in_hook.exchange(true)) {
    try {
      run_panic_hook(PanicInfo{kUnknownPanicLocation, panic_payload(std::current_exception())});
    } catch (...) {
    }
  }
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::string format_location(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

std::string panic_report_text(const PanicInfo& info) {
  return "C++ panic at " + info.location + ": " + info.payload.value_or("unknown panic payload");
}

std::optional<std::string> panic_payload(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

void run_panic_hook(const PanicInfo& info) {
  capture_message(panic_report_text(info), ReportLevel::Fatal);
  flush_error_reports(kFatalFlushLimit);
}

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
}

void panic(const std::string& message, std::source_location loc) {
  std::string location = format_location(loc);
  if (!g_in_hook.exchange(true)) run_panic_hook(PanicInfo{location, message});
  std::fprintf(stderr, "quillory panicked at %s:\n%s\n", location.c_str(), message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace quillory
