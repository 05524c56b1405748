// The bounded rooms of the HTTP handlers: a full room refuses at once, places come back, and
// one room's load leaves the others free.
#include "server/rooms.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <vector>

namespace lumivar::server {
namespace {

TEST(RoomsTest, AFullRoomRefusesAndTheOthersStayOpen) {
  Rooms rooms(RoomSizes{.read = {1, 2}, .write = {1, 0}, .hashing = {1, 1}, .import = {1, 0}});
  std::vector<Rooms::Ticket> held;
  for (int i = 0; i < 3; ++i) {  // one running and two waiting
    auto ticket = rooms.enter(Room::read);
    ASSERT_TRUE(ticket.has_value()) << i;
    held.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(rooms.enter(Room::read).has_value());
  for (Room other : {Room::write, Room::hashing, Room::import}) {
    EXPECT_TRUE(rooms.enter(other).has_value());
  }
  held.pop_back();
  EXPECT_TRUE(rooms.enter(Room::read).has_value());
}

TEST(RoomsTest, WorkRunsOnTheRoomsThreadWhileAnotherRoomIsBlocked) {
  Rooms rooms(RoomSizes{.read = {1, 4}, .write = {1, 4}});
  std::promise<void> release;
  auto blocked = release.get_future().share();
  boost::asio::post(rooms.pool(Room::write), [blocked] { blocked.wait(); });
  std::promise<std::thread::id> ran;
  boost::asio::post(rooms.pool(Room::read), [&] { ran.set_value(std::this_thread::get_id()); });
  auto id = ran.get_future();
  EXPECT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(id.get() != std::this_thread::get_id());
  release.set_value();
}

}  // namespace
}  // namespace lumivar::server
