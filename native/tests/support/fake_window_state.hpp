/*
 * Stores the flags of save and restore requests and touches neither a window nor a file. The two
 * kinds go to separate lists behind one mutex, so the order within a list is kept but not the
 * order between them.
 */
#pragma once
// The window-state service as the program sees it: records saves and restores.
#include <mutex>
#include <string>
#include <vector>

#include "plugins/window_state/window_state.hpp"

namespace quillory::test_support {

class FakeWindowState : public WindowStateService {
 public:
  std::string save_error, restore_error;

  VoidResult save_window_state(AppHandle&, std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    // Stored before the error check, so a save that is told to fail still appears in saves();
    // restore_state works the same way.
    saves_.push_back(flags);
    if (!save_error.empty()) return make_error(save_error);
    return {};
  }
  VoidResult restore_state(Window&, std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    restores_.push_back(flags);
    if (!restore_error.empty()) return make_error(restore_error);
    return {};
  }
  std::vector<std::uint32_t> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  std::vector<std::uint32_t> restores() const {
    std::lock_guard lock(mutex_);
    return restores_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> saves_, restores_;
};

}  // namespace quillory::test_support
