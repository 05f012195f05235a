#pragma once
#include <string>

namespace quillory {
std::string host_init_script(const std::string& page_origin, const std::string& ipc_base, const std::string& label);
}
