#pragma once
// Starts the process-wide error-reporting client with a transport that records each envelope
// instead of sending it; the client is closed again when this object goes.
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_reporting.hpp"

namespace quillory::test_support {

class RecordingTransport : public ReportTransport {
 public:
  struct Store {
    std::mutex mutex;
    std::vector<std::string> bodies;
  };
  explicit RecordingTransport(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  VoidResult post(const std::string&, const std::string&, const std::string& body) override {
    std::lock_guard lock(store_->mutex);
    store_->bodies.push_back(body);
    return {};
  }

 private:
  std::shared_ptr<Store> store_;
};

// The event payload of an envelope (its third line).
inline nlohmann::json envelope_event(const std::string& body) {
  std::istringstream in(body);
  std::string header, item, payload;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, payload);
  return nlohmann::json::parse(payload);
}

class RecordingReports {
 public:
  RecordingReports()
      : store_(std::make_shared<RecordingTransport::Store>()),
        guard_(init_error_reporting("https://0123456789abcdef0123456789abcdef@errors.example/42", release_name(),
                                    std::make_unique<RecordingTransport>(store_))) {}

  // Every report sent so far, as (level, message).
  std::vector<std::pair<std::string, std::string>> reports() {
    flush_error_reports(std::chrono::milliseconds(2000));
    std::lock_guard lock(store_->mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& b : store_->bodies) {
      auto e = envelope_event(b);
      out.emplace_back(e["level"].get<std::string>(), e["message"]["formatted"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : reports()) out.push_back(r.second);
    return out;
  }

 private:
  std::shared_ptr<RecordingTransport::Store> store_;
  ErrorReportingGuard guard_;
};

}  // namespace quillory::test_support
