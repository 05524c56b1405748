// The device hub: fan-out by device id, dropping of clients that fall behind, the feed to the
// debug stream, and the "/ws/{id}" handler with its pumps over real WebSocket connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_hub.h"
#include "bridge/ws_message.h"
#include "fake_tunnel.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/socket.h"
#include "support/ws_client.h"
#include "ws_harness.h"

namespace lumivar::bridge {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using testing::FakeRegistry;
using testing::HandlerServer;

// Liveness bound for waits; never a measure of speed.
constexpr auto kPatience = 10s;

using ::lumivar::test::eventually;

WSMessage snapshot(std::string id, std::string body, std::string server = "127.0.0.1:1883") {
  return WSMessage{std::move(id), std::move(server), std::move(body)};
}

std::vector<std::string> drain(SendQueue<WSMessage>& queue) {
  std::vector<std::string> bodies;
  bool closed = false;
  while (auto m = queue.take(closed)) {
    bodies.push_back(m->Payload);
  }
  return bodies;
}

// A stopped hub thread keeps nothing: stop() releases what its unrun tasks hold (clients, and
// through them connections that must not outlive the server), later posts are dropped at once,
// and calls run in the caller's thread.
TEST(HubThreadTest, AStoppedThreadKeepsNothing) {
  HubThread thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  thread.post([released] { released.wait(); });
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> queued = held;
  thread.post([held = std::move(held)] {});  // behind the waiting task
  std::thread stopper([&] { thread.stop(); });
  std::this_thread::sleep_for(100ms);  // lets stop() come first; either order must pass
  release.set_value();
  stopper.join();
  EXPECT_TRUE(queued.expired());

  auto late = std::make_shared<int>(2);
  const std::weak_ptr<int> posted = late;
  thread.post([late = std::move(late)] {});
  EXPECT_TRUE(posted.expired());

  bool ran = false;
  thread.call([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(SendQueue, HoldsUpToCapacityAndDrainsAfterClose) {
  SendQueue<int> queue(3);
  int wakes = 0;
  queue.set_waker([&] { ++wakes; });
  EXPECT_TRUE(queue.offer(1));
  EXPECT_TRUE(queue.offer(2));
  EXPECT_TRUE(queue.offer(3));
  EXPECT_FALSE(queue.offer(4));
  queue.close();
  EXPECT_FALSE(queue.offer(5));
  EXPECT_EQ(wakes, 4);  // three offers and the close

  bool closed = false;
  std::vector<int> got;
  while (auto v = queue.take(closed)) {
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(closed);
}

class HubTest : public ::testing::Test {
 protected:
  HubTest() { hub.start(); }

  std::shared_ptr<Client> add(const std::string& id) {
    auto client = std::make_shared<Client>(id, hub, nullptr);
    hub.register_client(client);
    return client;
  }

  MessageQueue from_device{kDeviceQueueCapacity};
  MessageQueue to_device{kDeviceQueueCapacity};
  ByteQueue feed{kCurrentFeedCapacity};
  Hub hub{from_device, to_device, feed};
};

TEST_F(HubTest, SnapshotsReachTheClientsOfTheirDeviceIdOnly) {
  auto a1 = add("DEV");
  auto a2 = add("DEV");
  auto other = add("OTHER");
  ASSERT_EQ(hub.client_count("DEV"), 2u);

  // The broker address of a snapshot plays no part: clients are grouped by device id alone.
  from_device.push(snapshot("DEV", "s1", "127.0.0.1:1883"));
  from_device.push(snapshot("DEV", "s2", "10.0.0.9:1883"));
  from_device.push(snapshot("NOBODY", "s3"));
  ASSERT_TRUE(eventually([&] { return feed.size() == 3; }));
  hub.client_count("DEV");  // everything handed to the hub before has been handled

  EXPECT_EQ(drain(a1->send), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(drain(a2->send), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(drain(other->send).empty());
  // Every snapshot goes to the debug feed, also one that no client wants.
  EXPECT_EQ(*feed.try_pop(), "s1");
  EXPECT_EQ(*feed.try_pop(), "s2");
  EXPECT_EQ(*feed.try_pop(), "s3");
}

TEST_F(HubTest, TheDebugFeedIsFedBeforeTheClients) {
  auto client = add("DEV");
  std::atomic<std::size_t> feed_size_at_offer{0};
  client->send.set_waker([&] { feed_size_at_offer = feed.size(); });
  from_device.push(snapshot("DEV", "s1"));
  ASSERT_TRUE(eventually([&] { return client->send.size() == 1; }));
  EXPECT_EQ(feed_size_at_offer.load(), 1u);
}

TEST_F(HubTest, AClientThatFallsBehindIsDroppedAndTheOthersKeepReceiving) {
  auto slow = add("DEV");
  auto fast = add("DEV");
  std::vector<std::string> fast_got;
  for (std::size_t i = 0; i < kSendQueueCapacity + 10; ++i) {
    from_device.push(snapshot("DEV", "s" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return fast->send.size() == 1; })) << i;
    auto more = drain(fast->send);
    fast_got.insert(fast_got.end(), more.begin(), more.end());
    feed.try_pop();
  }
  EXPECT_EQ(fast_got.size(), kSendQueueCapacity + 10);
  EXPECT_EQ(hub.client_count("DEV"), 1u);
  EXPECT_EQ(hub.connections(), 1u);
  // The slow client keeps the 256 snapshots it had, then its queue is closed.
  EXPECT_TRUE(slow->send.closed());
  auto kept = drain(slow->send);
  ASSERT_EQ(kept.size(), kSendQueueCapacity);
  EXPECT_EQ(kept.front(), "s0");
  EXPECT_EQ(kept.back(), "s255");
}

TEST_F(HubTest, UnregisterClosesTheSendQueueOnce) {
  auto client = add("DEV");
  auto stranger = std::make_shared<Client>("DEV", hub, nullptr);
  hub.unregister_client(stranger);  // never registered: nothing happens
  EXPECT_EQ(hub.client_count("DEV"), 1u);
  EXPECT_FALSE(stranger->send.closed());

  EXPECT_EQ(hub.connections(), 1u);
  hub.unregister_client(client);
  hub.unregister_client(client);
  EXPECT_EQ(hub.client_count("DEV"), 0u);
  EXPECT_EQ(hub.connections(), 0u);
  EXPECT_TRUE(client->send.closed());
}

TEST_F(HubTest, WaitsForRoomInTheDebugFeed) {
  ByteQueue small_feed(1);
  Hub blocked(from_device, to_device, small_feed);
  hub.stop();  // the fixture's hub must not take these messages
  blocked.start();
  auto client = std::make_shared<Client>("DEV", blocked, nullptr);
  blocked.register_client(client);
  from_device.push(snapshot("DEV", "s1"));
  from_device.push(snapshot("DEV", "s2"));
  ASSERT_TRUE(eventually([&] { return client->send.size() == 1; }));
  // s2 waits for the feed; nothing is lost once the feed is read.
  EXPECT_EQ(*small_feed.pop_for(kPatience), "s1");
  EXPECT_EQ(*small_feed.pop_for(kPatience), "s2");
  ASSERT_TRUE(eventually([&] { return client->send.size() == 2; }));
  EXPECT_EQ(drain(client->send), (std::vector<std::string>{"s1", "s2"}));
}

// --- "/ws/{id}" over real connections ---

class DeviceSocketTest : public ::testing::Test {
 protected:
  explicit DeviceSocketTest(PumpTimings timings = {}) : hub(from_device, to_device, feed, timings) {
    hub.start();
  }
  // The hub lets go of its connections before their event loop goes away.
  ~DeviceSocketTest() override { hub.stop(); }

  test::WsOptions options(const std::string& id, const std::string& server = "127.0.0.1:1883") {
    test::WsOptions o;
    o.port = http.port();
    o.target = "/ws/" + id + "?server=" + server;
    return o;
  }

  std::shared_ptr<testing::FakeTunnel> tunnel(const std::string& id,
                                              const std::string& server = "127.0.0.1:1883") {
    return registry.get_or_add(id, server);
  }

  MessageQueue from_device{kDeviceQueueCapacity};
  MessageQueue to_device{kDeviceQueueCapacity};
  ByteQueue feed{kCurrentFeedCapacity};
  FakeRegistry registry;
  Hub hub;
  audit::NoAudit audit;
  HandlerServer http{websocketHandler(hub, registry, audit), "/ws/"};
};

struct OriginCase {
  const char* origin;  // nullptr: no Origin header
  unsigned status;
};

class OriginTest : public DeviceSocketTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginTest, OriginRuleDecidesTheHandshake) {
  auto o = options("DEV");
  if (GetParam().origin != nullptr) {
    o.headers.emplace_back("Origin", GetParam().origin);
  }
  LogCapture log;
  auto result = test::WsClient::refused(o);
  EXPECT_EQ(result.status, GetParam().status);
  if (GetParam().status == 403) {
    EXPECT_EQ(log.lines_with("level=error").size(), 1u) << log.text();
    EXPECT_EQ(registry.size(), 0u);  // no connection, no tunnel
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginTest,
    ::testing::Values(OriginCase{nullptr, 101}, OriginCase{"http://localhost:5173", 101},
                      OriginCase{"lumivar://lumivar.localhost:34115", 101},
                      OriginCase{"http://LOCALHOST:8080", 101},
                      OriginCase{"http://localhost:1234", 101},
                      OriginCase{"http://127.0.0.1:9999", 101}, OriginCase{"http://[::1]:80", 101},
                      OriginCase{"https://localhost", 101}, OriginCase{"http://example.com", 403},
                      OriginCase{"http://localhost.example.com", 403},
                      OriginCase{"http://127.0.0.2:8149", 403},
                      // The selected view's pages are sandboxed: their origin is opaque.
                      OriginCase{"null", 101}));

TEST_F(DeviceSocketTest, SameHostAndPortAsTheHostHeaderIsAccepted) {
  auto o = options("DEV");
  o.headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(http.port()));
  o.host = "127.0.0.1";
  EXPECT_EQ(test::WsClient::refused(o).status, 101u);
  // Another port on a host that is not loopback and not the Host header's is refused.
  o.headers = {{"Host", "viewer.example:8149"}, {"Origin", "http://viewer.example:8149"}};
  EXPECT_EQ(test::WsClient::refused(o).status, 101u);
  o.headers = {{"Host", "viewer.example:8149"}, {"Origin", "http://viewer.example:9000"}};
  EXPECT_EQ(test::WsClient::refused(o).status, 403u);
}

TEST_F(DeviceSocketTest, MissingDeviceIdOrServerIsNotUpgraded) {
  for (const std::string target : {"/ws/DEV", "/ws/DEV?server=", "/ws/?server=127.0.0.1:1883"}) {
    LogCapture log;
    auto o = options("DEV");
    o.target = target;
    auto result = test::WsClient::refused(o);
    EXPECT_EQ(result.status, 200u) << target;
    EXPECT_EQ(result.body, "") << target;
    EXPECT_EQ(log.lines_with("msg=\"device UUID or server cannot be empty\"").size(), 1u)
        << log.text();
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(DeviceSocketTest, DeviceIdsThatWouldChangeTheTopicsAreRefused) {
  // "#" cannot be sent in a path; the check covers it (and "/", NUL) for every other way in.
  for (const std::string id : {"+", "a+b", "dev+"}) {
    LogCapture log;
    auto o = options("DEV");
    o.target = "/ws/" + id + "?server=127.0.0.1:1883";
    EXPECT_EQ(test::WsClient::refused(o).status, 400u) << id;
    EXPECT_EQ(log.lines_with("msg=\"device UUID cannot contain '+', '#', '/' or NUL: ").size(), 1u)
        << log.text();
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(DeviceSocketTest, APlainRequestGetsAnHttpErrorAndIsLogged) {
  LogCapture log;
  test::HttpClient client("127.0.0.1", http.port());
  auto response = client.get("/ws/DEV?server=127.0.0.1:1883");
  EXPECT_GE(response.status, 400u);
  EXPECT_LT(response.status, 500u);
  EXPECT_TRUE(eventually([&] { return !log.lines_with("level=error").empty(); })) << log.text();
}

TEST_F(DeviceSocketTest, BrowserFramesGoUnchangedToTheDeviceQueue) {
  test::WsClient browser(options("DEV", "broker.local:1883"));
  const std::string binary("\x00\xff\xfe{\"a\":1}", 10);
  browser.send_text(R"({"action":"update","data":{"data_1":"1"}})");
  browser.send_binary(binary);
  auto first = to_device.pop_for(kPatience);
  auto second = to_device.pop_for(kPatience);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ID, "DEV");
  EXPECT_EQ(first->Destination, "broker.local:1883");
  EXPECT_EQ(first->Payload, R"({"action":"update","data":{"data_1":"1"}})");
  EXPECT_EQ(second->Payload, binary);
}

// A masked client frame with FIN set: the header announces `length` bytes, `payload` follows.
std::string client_frame(unsigned char opcode, std::uint64_t length, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((length >> shift) & 0xff);
    }
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return frame;
}

TEST_F(DeviceSocketTest, MessagesTheWebSocketLayerRefusesFailTheConnection) {
  auto t = tunnel("DEV");
  const struct {
    const char* what;
    std::string frame;
    std::string close;  // the server's close frame: code 1007 or 1009, no reason
  } cases[] = {
      {"text that is not UTF-8", client_frame(0x1, 2, "a\xff"), std::string("\x88\x02\x03\xef", 4)},
      // Only the header is sent: the announced length alone is refused.
      {"message over the 16 MiB limit", client_frame(0x2, kDefaultMaxMessageSize + 1, ""),
       std::string("\x88\x02\x03\xf1", 4)},
  };
  for (const auto& c : cases) {
    LogCapture log;
    {
      test::TcpSocket socket("127.0.0.1", http.port());
      socket.send_all(
          "GET /ws/DEV?server=127.0.0.1:1883 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      // The frame follows the server's answer, as a browser's would.
      std::string head;
      while (!head.ends_with("\r\n\r\n")) {
        head += socket.read_exact(1, kPatience);
      }
      ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0U) << c.what << ": " << head;
      socket.send_all(c.frame);
      EXPECT_EQ(socket.read_until_close(kPatience), c.close) << c.what;
    }
    EXPECT_TRUE(eventually([&] { return t->activeWs() == 0; })) << c.what;
    EXPECT_TRUE(log.lines_with("level=error").empty()) << c.what << ": " << log.text();
  }
  EXPECT_EQ(to_device.size(), 0U);

  // A message of the limit's size still goes through whole.
  test::WsClient browser(options("DEV"));
  const std::string large(kDefaultMaxMessageSize, 'x');
  browser.send_binary(large);
  auto message = to_device.pop_for(kPatience);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Payload.size(), large.size());
  EXPECT_EQ(message->Payload, large);
}

TEST_F(DeviceSocketTest, AFullDeviceQueueHoldsBrowserFramesBack) {
  for (std::size_t i = 0; i < kDeviceQueueCapacity; ++i) {
    to_device.push(WSMessage{"FILL", "", std::to_string(i)});
  }
  test::WsClient browser(options("DEV"));
  browser.send_text("late");
  // Nothing is lost: once there is room, the frame follows the messages queued before it.
  for (std::size_t i = 0; i < kDeviceQueueCapacity; ++i) {
    auto m = to_device.pop_for(kPatience);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Payload, std::to_string(i));
  }
  auto late = to_device.pop_for(kPatience);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ID, "DEV");
  EXPECT_EQ(late->Payload, "late");
}

TEST_F(DeviceSocketTest, PastTheTunnelLimitNewPairsAreRefusedWith503) {
  registry.set_limit(1);
  test::WsClient first(options("DEV"));
  // The tunnel is attached once the 101 has gone out: wait for it, or the next pair may come first.
  ASSERT_TRUE(eventually([&] { return registry.size() == 1u; }));
  LogCapture log;
  const auto refused = test::WsClient::refused(options("OTHER"));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "Service Unavailable\n");
  EXPECT_EQ(log.lines_with("limit of open tunnels is reached").size(), 1u) << log.text();
  EXPECT_EQ(registry.find("127.0.0.1:1883", "OTHER"), nullptr);
  // The pair that has its tunnel still gets in.
  test::WsClient second(options("DEV"));
  EXPECT_TRUE(eventually([&] { return tunnel("DEV")->activeWs() == 2; }));
}

TEST_F(DeviceSocketTest, TheTunnelCountsItsOpenSockets) {
  auto t = tunnel("DEV");
  {
    test::WsClient one(options("DEV"));
    test::WsClient two(options("DEV"));
    ASSERT_TRUE(eventually([&] { return t->activeWs() == 2; }));
    EXPECT_EQ(registry.size(), 1u);  // both share the tunnel of DEV@127.0.0.1:1883
    one.close(1001);
    ASSERT_TRUE(eventually([&] { return t->activeWs() == 1; }));
    two.drop();  // no close frame at all
  }
  ASSERT_TRUE(eventually([&] { return t->activeWs() == 0; }));
  EXPECT_TRUE(eventually([&] { return hub.client_count("DEV") == 0; }));
}

TEST_F(DeviceSocketTest, SnapshotsReachEveryBrowserOfTheDevice) {
  test::WsClient a(options("DEV", "127.0.0.1:1883"));
  test::WsClient b(options("DEV", "127.0.0.1:1884"));  // another broker, the same device id
  test::WsClient other(options("OTHER"));
  ASSERT_TRUE(eventually([&] { return hub.client_count("DEV") == 2; }));
  ASSERT_TRUE(eventually([&] { return hub.client_count("OTHER") == 1; }));

  from_device.push(snapshot("DEV", R"({"action":"data","uuid":"DEV"})"));
  from_device.push(snapshot("OTHER", R"({"action":"data","uuid":"OTHER"})"));
  EXPECT_EQ(a.read(), R"({"action":"data","uuid":"DEV"})");
  EXPECT_EQ(b.read(), R"({"action":"data","uuid":"DEV"})");
  // The first thing OTHER receives is its own snapshot: none of DEV's came before it.
  EXPECT_EQ(other.read(), R"({"action":"data","uuid":"OTHER"})");
}

struct CloseCase {
  std::uint16_t code;  // 0: an empty close frame
  const char* reason;
  bool logged;
};

class CloseCodeTest : public DeviceSocketTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseCodeTest, AbnormalClosingIsLogged) {
  auto t = tunnel("DEV");
  LogCapture log;
  {
    test::WsClient browser(options("DEV"));
    ASSERT_TRUE(eventually([&] { return t->activeWs() == 1; }));
    browser.close(GetParam().code, GetParam().reason);
  }
  // The read pump logs before it unregisters, which ends the write pump and the count.
  ASSERT_TRUE(eventually([&] { return t->activeWs() == 0; }));
  auto lines = log.lines_with("closing websocket abnormally");
  if (GetParam().logged) {
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("level=error"), std::string::npos);
    EXPECT_NE(lines[0].find(std::to_string(GetParam().code)), std::string::npos);
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos);
  } else {
    EXPECT_TRUE(lines.empty()) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, CloseCodeTest,
                         ::testing::Values(CloseCase{1000, "", true}, CloseCase{1000, "done", true},
                                           CloseCase{4000, "bye", true}, CloseCase{1011, "", true},
                                           CloseCase{1001, "", false}, CloseCase{0, "", false}));

// Writes that may wait far longer than the test runs: on a loaded machine the write deadline
// must not end a slow client before its send queue has filled.
class PatientWritesTest : public DeviceSocketTest {
 protected:
  PatientWritesTest() : DeviceSocketTest(PumpTimings{54s, 60s, 300s}) {}
};

// A client that never reads falls behind; with big frames the TCP buffers fill quickly.
TEST_F(PatientWritesTest, ABrowserThatStopsReadingIsDroppedAfterItsQueueFills) {
  auto t = tunnel("DEV");
  auto slow_options = options("DEV");
  slow_options.receive_buffer = 4096;
  test::WsClient slow(slow_options);
  test::WsClient fast(options("DEV"));
  ASSERT_TRUE(eventually([&] { return hub.client_count("DEV") == 2; }));

  constexpr int kCount = 600;
  const std::string filler(32 * 1024, 'x');
  for (int i = 0; i < kCount; ++i) {
    from_device.push(snapshot("DEV", std::to_string(i) + ":" + filler));
    auto got = fast.read();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->substr(0, got->find(':')), std::to_string(i));
    feed.try_pop();
  }
  EXPECT_EQ(hub.client_count("DEV"), 1u);

  // The dropped client still gets what was queued, in order, then an empty close frame.
  int received = 0;
  while (auto got = slow.read()) {
    ASSERT_EQ(got->substr(0, got->find(':')), std::to_string(received));
    ++received;
  }
  EXPECT_GE(received, static_cast<int>(kSendQueueCapacity));
  EXPECT_LT(received, kCount);
  ASSERT_TRUE(slow.close_frame().has_value());
  EXPECT_EQ(slow.close_frame()->first, 0);
  EXPECT_TRUE(eventually([&] { return t->activeWs() == 1; }));
  // The other browser goes on receiving.
  from_device.push(snapshot("DEV", "after"));
  EXPECT_EQ(fast.read(), "after");
}

// --- pings and deadlines, with short timings ---

class ShortTimingsTest : public DeviceSocketTest {
 protected:
  ShortTimingsTest() : DeviceSocketTest(PumpTimings{100ms, 400ms, 10s}) {}
};

TEST_F(ShortTimingsTest, PongsKeepABrowserConnected) {
  test::WsClient browser(options("DEV"));
  // Reading answers every ping; several pong waits pass and the connection stays.
  EXPECT_FALSE(browser.read(1500ms).has_value());
  EXPECT_FALSE(browser.ended());
  EXPECT_GE(browser.pings(), 3);
  from_device.push(snapshot("DEV", "still here"));
  EXPECT_EQ(browser.read(), "still here");
}

TEST_F(ShortTimingsTest, ABrowserThatAnswersNoPingsIsDisconnected) {
  auto t = tunnel("DEV");
  // A raw handshake, and then never a pong.
  test::TcpSocket socket("127.0.0.1", http.port());
  socket.send_all(
      "GET /ws/DEV?server=127.0.0.1:1883 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string seen = socket.read_until_close(kPatience);
  EXPECT_EQ(seen.rfind("HTTP/1.1 101", 0), 0u) << seen;
  EXPECT_NE(seen.find("\x89\x00", 0, 2), std::string::npos);  // at least one empty ping
  EXPECT_TRUE(eventually([&] { return t->activeWs() == 0; }));
  EXPECT_TRUE(eventually([&] { return hub.client_count("DEV") == 0; }));
}

}  // namespace
}  // namespace lumivar::bridge
