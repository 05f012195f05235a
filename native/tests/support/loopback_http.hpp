/*
 * Opens a listening socket and serves it from a thread of its own until the destructor stops it.
 * For a connection, that thread reads the head up to the blank line, then the body by its
 * Content-Length, writes the answer and only after that stores the request under the mutex. A
 * client can thus have its answer before the request is visible, so a test calls wait_for before
 * it reads requests().
 */
#pragma once
// A small HTTP/1.1 sink on 127.0.0.1: records each request (method, path, headers, body) and
// answers with a fixed status. One connection at a time; enough for clients under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory::test_support {

struct HttpRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class LoopbackHttpSink {
 public:
  explicit LoopbackHttpSink(int status = 200) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // Started last, since serve() uses the socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpSink() {
    // The order matters: the flag ends the loop, join waits for it, and only then may the socket
    // be closed, because serve() polls it until the end.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests have arrived or the limit has passed.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    // The count is checked before waiting, so requests that came earlier count too. Gives false
    // when fewer than n have arrived within the limit.
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Appends what one read brings. Gives false after two seconds of silence, on an error, or when
  // the peer has closed its side.
  static bool read_more(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void handle(int c) {
    std::string buf;
    std::size_t end;
    // Bytes past the blank line may already be in buf and become the start of the body. A client
    // that stops before the head is complete gets no answer and leaves no record.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(c, buf)) return;
    HttpRequest req;
    std::string head = buf.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The path lies between the first and the last space: in "POST /api/1 HTTP/1.1" these are at 4
    // and 11, so six characters from 5 give "/api/1".
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The last header has no line break after it, as head ends before the blank line; pos then
      // moves past the end and the loop stops.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string value = line.substr(colon + 1);
        // Drops leading spaces only; an empty value stays empty. A header sent twice keeps its
        // later value.
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    // Without a Content-Length the body is just what arrived along with the head.
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = buf.substr(end + 4);
    while (req.body.size() < length)
      if (!read_more(c, req.body)) return;
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " OK\r\nContent-Type: application/json\r\n" +
                         "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    ssize_t sent = ::write(c, answer.data(), answer.size());
    (void)sent;  // a client that hung up early misses the answer; tests look at the recorded request
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    arrived_.notify_all();
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace quillory::test_support
