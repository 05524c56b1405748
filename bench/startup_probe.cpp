// Start-up time and idle memory of a server program: starts it, takes the time from the fork
// to the first answered request on 127.0.0.1:8149 (a connection tried every 0.2 ms, then one
// GET /api/v1/views read up to its status line), lets it idle, reads its VmRSS and stops it.
// Polling from this process keeps the measurement free of a client's own start-up.
// Usage: startup_probe IDLE_SECONDS PROGRAM [ARGS...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One request on a fresh connection; true when an HTTP status line came back.
bool answered() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8149);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /api/v1/views HTTP/1.1\r\nHost: 127.0.0.1:8149\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, head + got, 12 - got, 0);
        if (n <= 0) {
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      ok = got == 12 && std::string(head, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IDLE_SECONDS PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const int idle_seconds = std::atoi(argv[1]);
  std::vector<char*> args(argv + 2, argv + argc);
  args.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    // The program's own output (its request log) stays out of the probe's.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    std::perror("exec");
    ::_exit(127);
  }
  bool ready = false;
  while (Clock::now() - start < 30s) {
    if (answered()) {
      ready = true;
      break;
    }
    if (::waitpid(child, nullptr, WNOHANG) == child) {
      std::fprintf(stderr, "startup_probe: the program ended before it answered\n");
      return 1;
    }
    std::this_thread::sleep_for(200us);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!ready) {
    std::fprintf(stderr, "startup_probe: no answer within 30 s\n");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    std::printf("first answer after %.1f ms, idle RSS %ld KiB\n", ms, rss_kib(child));
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return ready ? 0 : 1;
}
