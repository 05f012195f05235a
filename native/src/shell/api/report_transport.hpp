#pragma once
// The HTTP POST error reports travel by; the shell owns the HTTP stack.
#include <memory>
#include <string>

#include "result.hpp"

namespace quillory {

// One blocking HTTP POST; used only from the client's worker thread.
class ReportTransport {
 public:
  virtual ~ReportTransport() = default;
  virtual VoidResult post(const std::string& url, const std::string& auth_header, const std::string& body) = 0;
};
std::unique_ptr<ReportTransport> make_report_transport();

}  // namespace quillory
