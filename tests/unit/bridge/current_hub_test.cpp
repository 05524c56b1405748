// The current-data hub: broadcast to every client, dropping of clients that fall behind, the
// UTF-8 repair of frames (GBK fallback), and "/ws/current" over real WebSocket connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/current_hub.h"
#include "fake_tunnel.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/ws_client.h"
#include "ws_harness.h"

namespace lumivar::bridge {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using testing::HandlerServer;

using ::lumivar::test::eventually;

// Tests the current-data path from the inside out: first the UTF-8 repair functions alone, then
// the hub with clients that have no socket, and last the handler behind a real server. Frames
// pushed into the feed are copied by the running hub to the send queue of each registered client,
// and from there reach the WebSocket. Delivery is asynchronous, so the tests wait with
// eventually() before they look at queues or counts.
struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

class MakeValidUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(MakeValidUtf8Test, RepairsFrames) {
  LogCapture log;
  EXPECT_EQ(make_valid_utf8(GetParam().in), GetParam().out);
  EXPECT_EQ(log.text(), "");  // a working GBK decoder logs nothing
}

// The name becomes part of the test name, so it must be unique and free of spaces and punctuation.
// The GBK pairs CE C2 and B6 C8 become the three-byte sequences E6 B8 A9 and E5 BA A6. Literals
// are split before "b" because b is a hex digit and would otherwise be read into the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeValidUtf8Test,
    ::testing::Values(Utf8Case{"Ascii", R"({"uuid":"DEV"})", R"({"uuid":"DEV"})"},
                      Utf8Case{"Utf8Chinese", "{\"v\":\"\xE6\xB8\xA9\xE5\xBA\xA6\"}",
                               "{\"v\":\"\xE6\xB8\xA9\xE5\xBA\xA6\"}"},
                      // "温度" in GBK arrives as the same text in UTF-8.
                      Utf8Case{"GbkChinese", "{\"v\":\"\xCE\xC2\xB6\xC8\"}",
                               "{\"v\":\"\xE6\xB8\xA9\xE5\xBA\xA6\"}"},
                      // Bytes that are not GBK either become U+FFFD, the rest is kept.
                      Utf8Case{"NotGbk",
                               "a\xFF"
                               "b",
                               "a\xEF\xBF\xBD"
                               "b"},
                      Utf8Case{"CutGbkPair", "a\xCE", "a\xEF\xBF\xBD"}, Utf8Case{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkInvalidUtf8Runs, EachRunBecomesOneMarker) {
  EXPECT_EQ(mark_invalid_utf8_runs("ok"), "ok");
  // FF and FE are adjacent and share one marker; the b ends that run, so 80 gets its own.
  EXPECT_EQ(mark_invalid_utf8_runs("a\xFF\xFE"
                                   "b\x80"),
            "a<INV>b<INV>");
  EXPECT_EQ(mark_invalid_utf8_runs("\xE6\xB8"
                                   "x"),
            "<INV>x");  // a cut sequence
  EXPECT_EQ(mark_invalid_utf8_runs("\xE6\xB8\xA9"), "\xE6\xB8\xA9");
}

class SimpleHubTest : public ::testing::Test {
 protected:
  SimpleHubTest() { hub.start(); }

  // Only the test empties this client's send queue, which lets it play a slow reader on purpose.
  std::shared_ptr<SimpleClient> add() {
    auto client = std::make_shared<SimpleClient>(hub, nullptr);
    hub.register_client(client);
    return client;
  }

  static std::vector<std::string> drain(SendQueue<std::string>& queue) {
    std::vector<std::string> out;
    bool closed = false;
    // take() yields nothing once the queue is empty, which ends the loop. Frames left in a closed
    // queue still come out, and the drop test relies on that.
    while (auto bytes = queue.take(closed)) {
      out.push_back(*bytes);
    }
    return out;
  }

  // Declared before the hub, which refers to it: the feed is built first and destroyed last.
  ByteQueue feed{kCurrentFeedCapacity};
  SimpleHub hub{feed};
};

TEST_F(SimpleHubTest, EveryClientGetsEverything) {
  auto a = add();
  auto b = add();
  feed.push("one");
  feed.push("two");
  ASSERT_TRUE(eventually([&] { return b->send.size() == 2; }));
  EXPECT_EQ(drain(a->send), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(drain(b->send), (std::vector<std::string>{"one", "two"}));
}

TEST_F(SimpleHubTest, AClientThatFallsBehindIsDropped) {
  auto slow = add();
  auto fast = add();
  // Runs one round more than the queue holds. The slow client's queue is full after
  // kSendQueueCapacity frames, and the extra one gets it dropped.
  for (std::size_t i = 0; i <= kSendQueueCapacity; ++i) {
    feed.push(std::to_string(i));
    // Waiting for and draining one frame per round keeps the fast client from falling behind too.
    ASSERT_TRUE(eventually([&] { return fast->send.size() == 1; })) << i;
    drain(fast->send);
  }
  EXPECT_EQ(hub.client_count(), 1u);
  EXPECT_EQ(hub.connections(), 1u);
  EXPECT_TRUE(slow->send.closed());
  // Dropping closes the queue but keeps what was already in it; the frame that did not fit is
  // missing.
  EXPECT_EQ(drain(slow->send).size(), kSendQueueCapacity);
  feed.push("later");
  ASSERT_TRUE(eventually([&] { return fast->send.size() == 1; }));
}

TEST_F(SimpleHubTest, UnregisterClosesTheSendQueue) {
  auto client = add();
  EXPECT_EQ(hub.client_count(), 1u);
  EXPECT_EQ(hub.connections(), 1u);
  hub.unregister_client(client);
  // Checked without waiting: unregistering has to take effect before the call returns.
  EXPECT_EQ(hub.client_count(), 0u);
  EXPECT_EQ(hub.connections(), 0u);
  EXPECT_TRUE(client->send.closed());
}

class CurrentSocketTest : public ::testing::Test {
 protected:
  CurrentSocketTest() { hub.start(); }
  // The hub lets go of its connections before their event loop goes away.
  ~CurrentSocketTest() override { hub.stop(); }

  test::WsOptions options() {
    test::WsOptions o;
    o.port = http.port();
    o.target = "/ws/current";
    return o;
  }

  ByteQueue feed{kCurrentFeedCapacity};
  SimpleHub hub{feed};
  // Declared last, so the server is destroyed before the hub its handler uses. The destructor
  // body, with hub.stop(), runs before either.
  HandlerServer http{currentDataHandler(hub), ""};
};

TEST_F(CurrentSocketTest, StreamsTheFeedToEveryClientAsValidUtf8) {
  test::WsClient a(options());
  test::WsClient b(options());
  // Both clients must be registered before the first push, as each is expected to read the stream
  // from its first frame.
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 2; }));
  // Input from a debug client has no effect.
  a.send_text("ignored");
  feed.push(R"({"uuid":"A"})");
  feed.push("{\"v\":\"\xCE\xC2\xB6\xC8\"}");
  for (auto* client : {&a, &b}) {
    EXPECT_EQ(client->read(), R"({"uuid":"A"})");
    EXPECT_EQ(client->read(), "{\"v\":\"\xE6\xB8\xA9\xE5\xBA\xA6\"}");
  }
}

TEST_F(CurrentSocketTest, OriginRuleAppliesHere) {
  auto o = options();
  o.headers.emplace_back("Origin", "http://example.com");
  EXPECT_EQ(test::WsClient::refused(o).status, 403u);
  // A page on localhost may connect although its port differs from the server's; 101 is the status
  // of a completed WebSocket upgrade.
  o.headers = {{"Origin", "http://localhost:5173"}};
  EXPECT_EQ(test::WsClient::refused(o).status, 101u);
}

TEST_F(CurrentSocketTest, ClosingUnregistersAndLogsAbnormalCodes) {
  LogCapture log;
  {
    test::WsClient client(options());
    ASSERT_TRUE(eventually([&] { return hub.client_count() == 1; }));
    client.close(1000);
  }
  // The client count reaching zero shows that the server has handled the close.
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 0; }));
  // Code 1000 is logged as abnormal here, even though its own text says normal.
  EXPECT_EQ(
      log.lines_with("msg=\"closing websocket abnormally: websocket: close 1000 (normal)\"").size(),
      1u)
      << log.text();
  {
    test::WsClient client(options());
    ASSERT_TRUE(eventually([&] { return hub.client_count() == 1; }));
    client.close(1001);
  }
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 0; }));
  // The capture covers both connections, so a count still at 1 means that closing with 1001 added
  // no line.
  EXPECT_EQ(log.lines_with("closing websocket abnormally").size(), 1u) << log.text();
}

}  // namespace
}  // namespace lumivar::bridge
