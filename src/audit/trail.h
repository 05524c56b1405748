// The audit trail: security events as JSON lines in "hmi-audit.log", appended by one writer
// thread from a bounded queue, so that recording never waits for the disk. The file rotates by
// size and a bounded number of old files is kept; ids keep growing across rotations and
// restarts. Events that cannot be kept (queue full, write failed) are counted, and the count is
// written as an event of its own as soon as the file takes writes again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/result.h"
#include "app/settings.h"
#include "audit/audit.h"

namespace lumivar::audit {

inline constexpr const char* kTrailFile = "hmi-audit.log";
// Size at which the file is rotated, in bytes (default 4 MiB, at least 4 KiB).
inline constexpr const char* kMaxBytesVariable = "LUMIVAR_AUDIT_MAX_BYTES";
// Old files kept beside it, "hmi-audit.log.1" the newest (default 5; 0 keeps none).
inline constexpr const char* kKeepFilesVariable = "LUMIVAR_AUDIT_KEEP_FILES";
// Events waiting for the writer at most (default 4096, at least 16).
inline constexpr const char* kQueueVariable = "LUMIVAR_AUDIT_QUEUE";

struct TrailSettings {
  std::filesystem::path path{kTrailFile};
  std::uint64_t max_bytes = 4u << 20;
  std::size_t keep_files = 5;
  std::size_t queue_capacity = 4096;
};

Result<TrailSettings> settings_from_environment(const EnvLookup& lookup);

// "2024-12-24T16:11:08.123+08:00": local time with milliseconds and the UTC offset.
std::string format_rfc3339_millis(std::chrono::system_clock::time_point t);

class Trail final : public Audit {
 public:
  // Finds the last id in the existing files and starts the writer. The file itself is opened by
  // the writer; a file that cannot be opened only loses events (counted) until it can.
  static std::unique_ptr<Trail> open(TrailSettings settings);

  explicit Trail(TrailSettings settings);
  // Writes what is queued, then stops the writer.
  ~Trail() override;
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Queues the event with the current time; when the queue is full the event is counted lost.
  void record(Event event) override;

  // Waits (at most `deadline`) until every event recorded before the call has been written or
  // counted lost. True when it has.
  bool flush(std::chrono::milliseconds deadline);

  // The newest written records whose id is above `since_id`, newest first, at most `limit`.
  std::vector<json::Value> newest(std::uint64_t since_id, std::size_t limit) const;

  // The id the next written record gets.
  std::uint64_t next_id() const;

 private:
  struct Queued {
    std::chrono::system_clock::time_point time;
    Event event;
  };

  void run(const std::stop_token& stop);
  void note_loss(std::uint64_t count, std::chrono::system_clock::time_point since);
  // Writes one line; false (and the file closed) when it could not be written whole.
  bool write_line(const std::string& line);
  bool ensure_open();
  void rotate_if_needed(std::size_t incoming);
  void close_file();
  std::string format(const Queued& item, std::uint64_t id) const;
  std::filesystem::path old_file(std::size_t n) const;

  const TrailSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable flushed_;
  std::deque<Queued> queue_;
  std::uint64_t recorded_ = 0;    // events taken or counted lost by record()
  std::uint64_t done_ = 0;        // of those, written or counted lost by the writer
  std::uint64_t lost_queue_ = 0;  // dropped because the queue was full, not yet taken over
  std::chrono::system_clock::time_point first_queue_loss_{};
  std::uint64_t next_id_ = 1;

  // Writer state (writer thread only).
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t unreported_ = 0;  // events lost and not yet reported in the file
  std::uint64_t queue_full_ = 0;  // of those, dropped because the queue was full
  std::chrono::system_clock::time_point loss_since_{};
  std::string write_error_;

  // Readers share it; rotation renames the files under it alone.
  mutable std::shared_mutex files_;

  std::jthread writer_;
};

}  // namespace lumivar::audit
