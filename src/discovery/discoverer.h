// The discovery task: repeated multicast scans that send this program's announcement and enter
// every announcement received into the table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/result.h"
#include "discovery/table.h"

namespace lumivar::discovery {

inline constexpr std::string_view kGroupAddress = "239.255.255.250";
inline constexpr std::uint16_t kGroupPort = 9999;
inline constexpr int kMulticastTtl = 2;
inline constexpr std::size_t kReceiveBufferSize = 66507;

// The receive handler: enters the datagram `payload` from `sender` (an IPv4 address without
// port) into `table`, unless the sender's address begins with "172.29". A payload that cannot
// be read still makes an entry, under whatever role it gave (the empty role when none).
void handle_announcement(DiscoveryTable& table, std::string_view sender, std::string_view payload);

class Discoverer {
 public:
  struct Timing {
    std::chrono::milliseconds send_interval{1'000};
    std::chrono::milliseconds scan_length{10'000};
    std::chrono::milliseconds pause{5'000};
  };

  // `table` must outlive the discoverer. With `interface_names`, scans use only the interfaces
  // of those names; without, every interface.
  explicit Discoverer(DiscoveryTable& table, std::vector<std::string> interface_names = {})
      : Discoverer(table, Timing{}, std::move(interface_names)) {}
  // For tests: shorter scans and pauses.
  Discoverer(DiscoveryTable& table, Timing timing, std::vector<std::string> interface_names = {});
  // Stops the task.
  ~Discoverer();
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  // Runs `Discover` on a task of its own. Once only.
  void start(std::string_view version, std::string_view build_date);
  // Ends the task at its next step (tests); the program itself never stops it.
  void stop();

  // Scans, logs a failed scan at error level, pauses, and again, until `stop` is requested.
  void Discover(std::string_view version, std::string_view build_date, const std::stop_token& stop);

  // One scan: sends `payload` at once and every send interval on every sending interface (of
  // the named ones, when names were given), a
  // last time when the scan length is over, and meanwhile receives on the group. Fails when no
  // interface can send or the group socket cannot be opened, or when receiving failed.
  Status scan(const std::string& payload, const std::stop_token& stop);

 private:
  DiscoveryTable& table_;
  const Timing timing_;
  const std::vector<std::string> interface_names_;

  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace lumivar::discovery
