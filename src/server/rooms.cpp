// The bounded executors of the HTTP handlers.
#include "server/rooms.h"

#include <algorithm>
#include <utility>

namespace lumivar::server {

// Gives each kind of work a thread pool and an admission counter; a request takes a ticket from
// enter, runs on the pool and gives its place back when the ticket is destroyed. Sizes are clamped
// to at least one thread and no negative queue, so a read room of 4 and 256 admits 260. Tickets
// point into the executors and must not outlive them.
Rooms::Executor::Executor(const RoomSize& size)
    : pool(static_cast<std::size_t>(std::max(size.threads, 1))),
      limit(std::max(size.threads, 1) + std::max(size.queue, 0)) {}

Rooms::Rooms(const RoomSizes& sizes)
    : executors_{std::make_unique<Executor>(sizes.read), std::make_unique<Executor>(sizes.write),
                 std::make_unique<Executor>(sizes.hashing),
                 std::make_unique<Executor>(sizes.import)} {}

Rooms::~Rooms() {
  stop();
}

// The indexes must follow the order in the constructor. Room::io has no executor of its own and
// falls to the read one.
Rooms::Executor& Rooms::executor(Room room) {
  switch (room) {
    case Room::write:
      return *executors_[1];
    case Room::hashing:
      return *executors_[2];
    case Room::import:
      return *executors_[3];
    case Room::io:
    case Room::read:
      break;
  }
  return *executors_[0];
}

std::optional<Rooms::Ticket> Rooms::enter(Room room) {
  Executor& e = executor(room);
  int now = e.admitted.load(std::memory_order_relaxed);
  do {
    if (now >= e.limit) {
      return std::nullopt;
    }
  } while (!e.admitted.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  return Ticket(&e.admitted);
}

boost::asio::thread_pool& Rooms::pool(Room room) {
  return executor(room).pool;
}

void Rooms::stop() {
  // All pools are told to stop before the first join, so they wind down together.
  for (auto& e : executors_) {
    e->pool.stop();
  }
  for (auto& e : executors_) {
    e->pool.join();
  }
}

}  // namespace lumivar::server
