#pragma once
// A page that answers the quit sequence's request at once, as a live page with nothing pending does.
#include <string>

#include "lib/quit.hpp"
#include "support/fake_app.hpp"

namespace quillory::test_support {

inline void answer_quit_requests(FakeApp& app) {
  app.listen(std::string(kQuitRequestedEvent),
             [&app](const Json&) { app.emit(std::string(kStoreWritesFinishedEvent), nullptr); });
}

}  // namespace quillory::test_support
