// The bounded executors that HTTP handlers run on, one per kind of work (see Room).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "server/http.h"

namespace lumivar::server {

// The size of one room: its threads, and how many requests may wait for one of them.
struct RoomSize {
  int threads = 1;
  int queue = 16;
};

struct RoomSizes {
  RoomSize read{4, 256};
  RoomSize write{2, 64};
  RoomSize hashing{2, 64};  // each password hash takes a core and 64 MiB for a quarter second
  // Uploads and rescans. The library itself admits LUMIVAR_MAX_UPLOADS imports at once and
  // answers the rest as busy, so the room has threads for more than that.
  RoomSize import{4, 4};
};

// A thread pool per room with a cap on the requests admitted to it (running and waiting). A
// request past the cap is not queued: the caller answers it at once as busy.
class Rooms {
 public:
  explicit Rooms(const RoomSizes& sizes = {});
  ~Rooms();
  Rooms(const Rooms&) = delete;
  Rooms& operator=(const Rooms&) = delete;

  // A place in a room, given back when the ticket goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (count_ != nullptr) {
        count_->fetch_sub(1, std::memory_order_acq_rel);
      }
    }

   private:
    friend class Rooms;
    explicit Ticket(std::atomic<int>* count) : count_(count) {}
    std::atomic<int>* count_;
  };

  // A place in `room` (not Room::io), or nothing when the room is full.
  std::optional<Ticket> enter(Room room);
  boost::asio::thread_pool& pool(Room room);

  // Ends the threads once the work they have taken is done; later work is dropped.
  void stop();

 private:
  struct Executor {
    Executor(const RoomSize& size);
    boost::asio::thread_pool pool;
    std::atomic<int> admitted{0};
    int limit;
  };
  Executor& executor(Room room);

  std::array<std::unique_ptr<Executor>, 4> executors_;
};

}  // namespace lumivar::server
