#pragma once
// What the clipboard held, as last captured from its current owner: served again by the program
// when that owner goes away without a successor (it quit, or its window was destroyed), so a copy
// outlives the program it came from. Only what the history would take is kept: never content the
// owner marked secret, that was too large to read, or that the capture skips.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/api/ipc.hpp"

namespace quillory::x11 {

// Ownerships are numbered: each change of the selection's owner starts the next one.
using OwnershipId = std::uint64_t;

struct KeptClipboard {
  std::optional<std::string> text;
  std::shared_ptr<const Bytes> png;
  bool empty() const { return !text && !png; }
};

// How the selection's owner changed, as the server reports it.
enum class OwnerChange {
  NewOwner,   // a program (or nobody, on purpose) took the selection
  OwnerGone,  // the owner's client closed its connection, or its window was destroyed
};

// Whether the capture takes the text: it skips a text that is empty or only white space.
bool capturable_text(const std::string& text);
// Whether the capture takes an image of this size: 1 to 8000 pixels each way.
bool capturable_image(std::uint32_t width, std::uint32_t height);

class ContentKeeper {
 public:
  // A successful read of the owner's text or image during `ownership`.
  void read_text(OwnershipId ownership, const std::string& text);
  void read_image(OwnershipId ownership, std::shared_ptr<const Bytes> png, std::uint32_t width, std::uint32_t height);
  // A read in which the owner answered that it has nothing of that kind (any more).
  void missed_text(OwnershipId ownership);
  void missed_image(OwnershipId ownership);
  // The owner's content is secret: nothing of this ownership is kept.
  void secret(OwnershipId ownership);

  // The owner changed; `ended` is the ownership that ended. Answers the content to serve in its
  // place when its owner went away without a successor and content of it was captured. What was
  // kept is let go in every case.
  std::optional<KeptClipboard> owner_changed(OwnerChange change, OwnershipId ended);

  bool holds_content() const { return !kept_.empty(); }
  bool holds_image(OwnershipId ownership) const { return ownership == ownership_ && kept_.png != nullptr; }

 private:
  void switch_to(OwnershipId ownership);

  OwnershipId ownership_ = 0;
  bool secret_ = false;
  KeptClipboard kept_;
};

}  // namespace quillory::x11
