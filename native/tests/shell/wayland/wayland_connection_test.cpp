// A compositor that takes the connection and then never answers, or hangs up at once: opening the
// connection ends with an error (within the round trip's limit) instead of waiting for ever.
#include "shell/wayland/wayland_connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quillory {
namespace {

// A listening socket in place of the compositor's; WAYLAND_DISPLAY names it while it exists.
class StandInCompositor {
 public:
  explicit StandInCompositor(bool hang_up) {
    const std::string path = (dir_.path() / "wayland-silent").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (const char* old = std::getenv("WAYLAND_DISPLAY")) previous_ = old;
    ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
    // The silent one never even accepts: the client's request waits in the socket unread.
    if (hang_up)
      closer_ = std::thread([fd = fd_] {
        int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) ::close(client);
      });
  }
  ~StandInCompositor() {
    if (closer_.joinable()) closer_.join();
    ::close(fd_);
    if (previous_)
      ::setenv("WAYLAND_DISPLAY", previous_->c_str(), 1);
    else
      ::unsetenv("WAYLAND_DISPLAY");
  }

 private:
  test_support::TempDir dir_;
  int fd_ = -1;
  std::thread closer_;
  std::optional<std::string> previous_;
};

TEST(WaylandConnection, OpeningEndsWithAnErrorWhenTheCompositorDoesNotAnswer) {
  const struct {
    bool hang_up;
    std::string error;
  } cases[] = {
      {false, "the compositor did not answer within 2000 ms"},
      {true, "the connection to the compositor was lost"},
  };
  for (const auto& c : cases) {
    StandInCompositor compositor(c.hang_up);
    auto connection = WaylandConnection::open();
    ASSERT_FALSE(connection) << c.error;
    EXPECT_NE(connection.error().find(c.error), std::string::npos) << connection.error();
  }
}

}  // namespace
}  // namespace quillory
