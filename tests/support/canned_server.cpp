// A tiny canned-reply HTTP peer for tests.
#include "support/canned_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace lumivar::test {
namespace {

// A background thread takes one connection at a time, reads until a whole request has arrived,
// stores its raw bytes under the mutex and writes the fixed reply. Each wait for input is a loop
// of short polls, so the stop request made by the destructor is noticed between polls and the join
// does not hang in accept or recv.
constexpr int kPollMs = 20;

// Length of the request in `data` once it is complete (head and Content-Length body), else 0.
std::size_t complete_length(std::string_view data) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return 0;
  }
  std::size_t body = 0;
  std::string lower(data.substr(0, head_end));
  for (char& c : lower) {
    c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // The searched text is 17 characters long, so parsing starts right after the colon; strtoull
    // skips the blank and stops at the first non-digit.
    body = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  // With 60 bytes before the blank line and Content-Length 5, the total is 60 + 4 + 5 = 69;
  // shorter data gives 0, which makes serve read on.
  const std::size_t total = head_end + 4 + body;
  return data.size() >= total ? total : 0;
}

// Waits for `fd` to become readable, giving up when stop is requested.
bool wait_readable(int fd, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

CannedServer::CannedServer(std::string reply)
    : reply_(std::move(reply)), thread_([this](const std::stop_token& stop) { serve(stop); }) {}

CannedServer::~CannedServer() {
  thread_.request_stop();
  thread_.join();
}

std::vector<std::string> CannedServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void CannedServer::serve(const std::stop_token& stop) {
  while (wait_readable(listener_.fd(), stop)) {
    UniqueFd conn(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      continue;
    }
    std::string data;
    std::size_t length = 0;
    while ((length = complete_length(data)) == 0 && wait_readable(conn.get(), stop)) {
      char buf[8192];
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(data);
    }
    std::string_view rest = reply_;
    while (!rest.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(conn.get(), SHUT_WR);
  }
}

}  // namespace lumivar::test
