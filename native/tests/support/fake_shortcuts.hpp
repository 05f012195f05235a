#pragma once
// A shortcut service that records what it is asked to register; the test may make it refuse.
#include <string>
#include <string_view>
#include <vector>

#include "plugins/global_shortcut/global_shortcut.hpp"

namespace quillory::test_support {

class FakeShortcuts : public ShortcutService {
 public:
  std::string error;  // register_shortcut fails with this text when set
  std::vector<std::string> registered;
  VoidResult register_shortcut(std::string_view text) override {
    if (!error.empty()) return make_error(error);
    registered.emplace_back(text);
    return {};
  }
  bool is_registered(std::string_view) const override { return false; }
  void unregister_all() override {}
};

}  // namespace quillory::test_support
