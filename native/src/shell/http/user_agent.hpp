#pragma once
// How the program's HTTP requests name themselves.
#include <string>

#include "manifest/version.hpp"

namespace quillory {

inline const std::string& http_user_agent() {
  static const std::string agent = "quillory.native/" + std::string(build::app_version);
  return agent;
}

}  // namespace quillory
