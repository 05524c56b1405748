// The simulator's log lines on standard error.
#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace forwarder_sim::log {
namespace {

// Writes each message as one timestamped line to standard error, with a flag that silences info()
// but not error().
std::atomic<bool> quiet_lines{false};

void write(std::string_view level, std::string_view text) {
  // Keeps lines from different threads whole. The time is taken before the lock, so under
  // contention stamps may appear slightly out of order.
  static std::mutex mutex;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::lock_guard lock(mutex);
  // A string_view need not end in a null character, hence the explicit lengths.
  std::fprintf(stderr, "%s.%03d forwarder-sim %.*s: %.*s\n", stamp, static_cast<int>(millis),
               static_cast<int>(level.size()), level.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
}

}  // namespace

void set_quiet(bool quiet) {
  quiet_lines = quiet;
}

void info(std::string_view text) {
  if (!quiet_lines) {
    write("info", text);
  }
}

void error(std::string_view text) {
  write("error", text);
}

}  // namespace forwarder_sim::log
