/*
 * Binds a loopback socket and answers connections one at a time on a background thread: each
 * request's path is logged, looked up among the registered answers and met with that answer or a
 * 404. Tests register answers and read the log from their own thread, so one mutex guards both,
 * while an atomic flag tells the loop and a stalled answer to end. An answer has to be registered
 * before the client asks for its path.
 */
#pragma once
// A loopback HTTP/1.1 server with canned answers per path, for the updater's client: it can
// announce more bytes than it sends, stall mid-body, or redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory::test_support {

struct CannedAnswer {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  // Counts body bytes only and is ignored when stall is set; the npos default sends the whole
  // body.
  std::size_t send_bytes = std::string::npos;  // then close: a body cut short
  bool stall = false;                          // send the head and half the body, then hang
};

inline CannedAnswer ok_answer(std::string body, bool with_length = true) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close";
  // Announces the full body even if send_bytes is lowered later: a 10-byte body with send_bytes 4
  // promises 10 and delivers 4.
  if (with_length) head += "\r\nContent-Length: " + std::to_string(body.size());
  return {head, std::move(body)};
}

class ReleaseServer {
 public:
  ReleaseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The bind left the port at 0, so the system picked a free one; it has to be read back for
    // url().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    // Set before the join so that a stalled answer gives up at its next check; shutting the socket
    // down wakes a blocked accept, which ends serve().
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void answer(const std::string& path, CannedAnswer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The headers may arrive in several pieces, so read on until the blank line that ends them.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4,
      // "/a".
      auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      CannedAnswer a{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close", ""};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
        // Copied, so the lock is released before sending and a stall doesn't block answer() or
        // requests().
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      std::string out = a.head + "\r\n\r\n";
      if (a.stall) {
        out += a.body.substr(0, a.body.size() / 2);
        write_all(c, out);
        // Holds the connection open for up to 100 x 50 ms, about 5 seconds, unless the destructor
        // sets stop_.
        for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        out += a.body.substr(0, a.send_bytes);
        write_all(c, out);
      }
      ::close(c);
    }
  }
  static void write_all(int c, const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      // A client that hangs up early yields an error here, not a SIGPIPE that would end the test
      // process; a partial send continues from off.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, CannedAnswer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Standard base64, as the configuration holds keys and manifests carry signatures.
inline std::string base64_text(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace quillory::test_support
