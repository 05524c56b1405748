// Plain TCP sockets for tests.
#include "support/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace lumivar::test {
namespace {

sockaddr_in make_address(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  return addr;
}

// Returns an invalid descriptor on failure and puts the reason in `error`, which stays untouched
// on success.
UniqueFd connect_to(const std::string& host, std::uint16_t port, int& error) {
  const sockaddr_in addr = make_address(host, port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = errno;
    return {};
  }
  int r = 0;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved before the destructor of fd closes the socket, which could change errno.
    error = errno;
    return {};
  }
  return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() noexcept {
  return std::exchange(fd_, -1);
}

// Closes the held descriptor before taking the new one, so passing the descriptor it already holds
// would leave a closed number behind. Descriptor 0 is valid, which is why the test is >= 0.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

TcpSocket::TcpSocket(const std::string& host, std::uint16_t port) {
  int error = 0;
  fd_ = connect_to(host, port, error);
  if (!fd_.valid()) {
    throw std::system_error(error, std::generic_category(),
                            "connect " + host + ":" + std::to_string(port));
  }
}

// send may take only part of the data: if it accepts 4000 of 10000 bytes, the loop goes on with
// the remaining 6000. There is no deadline, so it blocks while the peer does not read and the
// buffers are full.
void TcpSocket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE exception; SIGPIPE would by
    // default end the test process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TcpSocket::shutdown_send() {
  ::shutdown(fd_.get(), SHUT_WR);
}

std::string TcpSocket::read_some(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted waits do not lengthen the total. The cast drops
    // fractions: with 0.4 ms left the count is 0 and the read times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("timed out waiting for data from the peer");
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Nothing arrived or a signal interrupted the wait; the check at the top of the loop decides
    // whether time is up.
    if (r <= 0) {
      continue;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A peer that closes with unread input may reset the connection. That counts as the end
      // here, so read_until_close() returns what it has collected.
      if (errno == ECONNRESET) {
        return {};
      }
      throw std::system_error(errno, std::generic_category(), "recv");
    }
    return {buf, static_cast<std::size_t>(n)};
  }
}

// For `n` 0 it returns an empty string without touching the socket. Unlike read_some(), it treats
// an early end of the stream as an error.
std::string TcpSocket::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    // Read at most what is still missing so bytes of a later message stay in the socket.
    pollfd p{fd_.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("timed out after " + std::to_string(out.size()) + " of " +
                               std::to_string(n) + " bytes");
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    // With 10 bytes wanted and 4 received, the next chunk has room for just 6.
    std::string chunk(n - out.size(), '\0');
    const ssize_t got = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      throw std::runtime_error("connection closed after " + std::to_string(out.size()) + " of " +
                               std::to_string(n) + " bytes");
    }
    out.append(chunk, 0, static_cast<std::size_t>(got));
  }
  return out;
}

std::string TcpSocket::read_until_close(std::chrono::milliseconds timeout) {
  // One deadline covers the whole exchange. When it passes, read_some() throws and the bytes
  // collected so far are lost.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  for (;;) {
    std::string chunk = read_some(deadline);
    if (chunk.empty()) {
      return out;
    }
    out += chunk;
  }
}

std::uint16_t TcpSocket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The sending side stays open after the bytes are out, so the peer has to close the connection on
// its own account, or the read times out.
std::string raw_exchange(const std::string& host, std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
  TcpSocket socket(host, port);
  socket.send_all(bytes);
  return socket.read_until_close(timeout);
}

TcpListener::TcpListener(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connections of an earlier server on the port may linger in TIME_WAIT; they must not keep a
  // test from taking the port (a live listener still does).
  const int on = 1;
  if (!fd_.valid() || ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 16) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "listen " + host + ":" + std::to_string(port));
  }
  // With port 0 the kernel picks the port during bind, so the real number has to be asked for
  // afterwards. It comes in network byte order.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
}

std::uint16_t free_port() {
  // The temporary listener is destroyed when the statement ends, after its port was read, so the
  // port is no longer reserved when the caller gets it.
  return TcpListener("127.0.0.1", 0).port();
}

bool can_connect(const std::string& host, std::uint16_t port) {
  int error = 0;
  // The probing connection closes again at once, so a listening server sees a brief connection
  // without data.
  return connect_to(host, port, error).valid();
}

}  // namespace lumivar::test
