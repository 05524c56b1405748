// The device writer task and the login notification.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_writer.h"
#include "fake_tunnel.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace lumivar::bridge {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using testing::FakeRegistry;

using ::lumivar::test::eventually;

// Stands in for the source of peers with a list that never changes; each call returns a copy.
class FixedPeers : public VorlanPeers {
 public:
  explicit FixedPeers(std::vector<NotifyPeer> peers) : peers_(std::move(peers)) {}
  std::vector<NotifyPeer> vorlanPeers() const override { return peers_; }

 private:
  std::vector<NotifyPeer> peers_;
};

TEST(DeviceWriter, PublishesInQueueOrderOnTheTunnelOfIdAndBroker) {
  MessageQueue queue(kDeviceQueueCapacity);
  FakeRegistry registry;
  // The same id on two brokers: a writer that looked at the id alone would mix up the frames.
  auto dev = registry.get_or_add("DEV", "127.0.0.1:1883");
  auto dev_other_broker = registry.get_or_add("DEV", "127.0.0.1:1884");
  DeviceWriter writer(queue, registry);
  writer.start();
  queue.push({"DEV", "127.0.0.1:1883", "one"});
  queue.push({"DEV", "127.0.0.1:1884", "elsewhere"});
  // The length is given because of the zero byte: the body is four bytes and must not end after
  // the first.
  queue.push({"DEV", "127.0.0.1:1883", std::string("t\0wo", 4)});
  // One task works through the queue in order, so once the second DEV frame is out, "elsewhere"
  // has been written as well and needs no wait of its own.
  ASSERT_TRUE(eventually([&] { return dev->written().size() == 2; }));
  EXPECT_EQ(dev->written(), (std::vector<std::string>{"one", std::string("t\0wo", 4)}));
  EXPECT_EQ(dev_other_broker->written(), std::vector<std::string>{"elsewhere"});
}

TEST(DeviceWriter, WithoutATunnelTheMessageIsDroppedSilently) {
  MessageQueue queue(kDeviceQueueCapacity);
  FakeRegistry registry;
  DeviceWriter writer(queue, registry);
  LogCapture log;
  // Called directly without start(), so the checks below need no waiting.
  writer.write({"DEV", "127.0.0.1:1883", "body"});
  EXPECT_EQ(registry.size(), 0u);  // looked up, never created
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(writer.frames_without_tunnel(), 1u);  // but counted
}

TEST(DeviceWriter, FailuresAreLoggedWithIdAndServerAndTheTaskGoesOn) {
  MessageQueue queue(kDeviceQueueCapacity);
  FakeRegistry registry;
  auto dev = registry.get_or_add("DEV", "broker:1883");
  // Writes to this tunnel fail with the given text until fail_with("") ends it.
  dev->fail_with("MQTT client to frontend/DEV is not connected");
  DeviceWriter writer(queue, registry);
  LogCapture log;
  writer.start();
  queue.push({"DEV", "broker:1883", "lost"});
  ASSERT_TRUE(eventually([&] { return !log.lines_with("failed to write").empty(); }));
  auto lines = log.lines_with("failed to write");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"failed to write to MQTT: MQTT client to "
                          "frontend/DEV is not connected\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" id=DEV"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" server=\"broker:1883\""), std::string::npos) << lines[0];

  dev->fail_with("");
  queue.push({"DEV", "broker:1883", "next"});
  ASSERT_TRUE(eventually([&] { return dev->written().size() == 1; }));
  // "lost" is not here: a frame that failed is given up, not tried again once the tunnel works.
  EXPECT_EQ(dev->written()[0], "next");
}

// One row of the table below: the peers and the level go in, the body is the exact text expected,
// and the name becomes part of the test's name.
struct BodyCase {
  const char* name;
  std::vector<NotifyPeer> peers;
  std::uint64_t level;
  std::string body;
};

class NotificationBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NotificationBodyTest, NamesTheLevelAndTheVirtualNode) {
  EXPECT_EQ(NotificationBody(GetParam().peers, "DEV", GetParam().level), GetParam().body);
}

// Without a node for the device the two vnode members are left out, and level 0 is still written.
// In NodeFound n2 and n3 both belong to DEV and the first is taken. In FirstPeerWins root-0 is
// passed over because "dev" differs from "DEV" in case, and root-1 comes before root-2.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationBodyTest,
    ::testing::Values(
        BodyCase{"NoPeers", {}, 5, R"({"action":"update","uuid":"DEV","data":{"data_2000":5}})"},
        BodyCase{"Logout", {}, 0, R"({"action":"update","uuid":"DEV","data":{"data_2000":0}})"},
        BodyCase{
            "NodeFound",
            {{"root-1", {{"n1", "OTHER"}, {"n2", "DEV"}, {"n3", "DEV"}}}},
            99,
            R"({"action":"update","uuid":"DEV","data":{"vnode_id":"n2","vnode_root":"root-1","data_2000":99}})"},
        BodyCase{
            "FirstPeerWins",
            {{"root-0", {{"x", "dev"}}}, {"root-1", {{"n1", "DEV"}}}, {"root-2", {{"n9", "DEV"}}}},
            1,
            R"({"action":"update","uuid":"DEV","data":{"vnode_id":"n1","vnode_root":"root-1","data_2000":1}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotifyDevice, QueuesTheBodyForTheDeviceAndBroker) {
  MessageQueue queue(kDeviceQueueCapacity);
  FixedPeers peers({{"root-1", {{"n1", "DEV"}}}});
  LogCapture log;
  ASSERT_TRUE(notifyDevice(queue, peers, "DEV", "10.0.0.2:1883", 7));
  // The message is already queued when notifyDevice returns, so a pop that does not wait is
  // enough.
  auto message = queue.try_pop();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->ID, "DEV");
  EXPECT_EQ(message->Destination, "10.0.0.2:1883");
  const std::string body =
      R"({"action":"update","uuid":"DEV","data":{"vnode_id":"n1","vnode_root":"root-1","data_2000":7}})";
  EXPECT_EQ(message->Payload, body);
  auto lines = log.lines_with("level=debug");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("notifying device DEV@10.0.0.2:1883: "), std::string::npos) << lines[0];
}

TEST(NotifyDevice, AFullQueueFailsAtOnceInsteadOfWaiting) {
  // Nothing takes messages out in this test, so two of them fill the queue.
  MessageQueue queue(2);
  FixedPeers peers({});
  ASSERT_TRUE(notifyDevice(queue, peers, "DEV", "b:1883", 1));
  ASSERT_TRUE(notifyDevice(queue, peers, "DEV", "b:1883", 2));
  // Capturing starts after the two calls that succeed, so the log holds only what the refused one
  // writes.
  LogCapture log;
  auto status = notifyDevice(queue, peers, "DEV", "b:1883", 3);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "the queue of messages to devices is full: device DEV was not told the new level");
  EXPECT_EQ(log.lines_with("level=error").size(), 1U) << log.text();
  // The refused message neither got in nor pushed out an older one.
  EXPECT_EQ(queue.size(), 2U);
}

// The own writer of a tunnel, driven by an event loop the test runs, with a publisher that
// completes at once or never.
class TunnelWriterTest : public ::testing::Test {
 protected:
  using Limits = TunnelWriter::Limits;

  struct Writer {
    // Shared with the writer, so the test reads the same counts that the writer raises.
    std::shared_ptr<TunnelCounters> counters = std::make_shared<TunnelCounters>();
    std::shared_ptr<TunnelWriter> writer;
    std::vector<std::string> started;  // bodies in the order their publish began
  };

  // Bodies starting with "stuck" never complete; others complete at once.
  std::unique_ptr<Writer> make(const std::string& id, Limits limits) {
    // Kept on the heap so that its address stays the same when it is returned: the publisher below
    // holds a plain pointer to it.
    auto w = std::make_unique<Writer>();
    // The strand belongs to io_, so the writer's work runs only while a test drives the loop.
    w->writer = std::make_shared<TunnelWriter>(
        id, "broker:1883", w->counters, boost::asio::make_strand(io_.get_executor()), limits);
    w->writer->set_publisher([raw = w.get()](const std::string& body, std::uint64_t attempt) {
      raw->started.push_back(body);
      if (!body.starts_with("stuck")) {
        // Reports completion from inside the publish call itself, so the writer has to cope with
        // finished() arriving before the publisher has returned. The attempt number says which
        // publish is meant.
        raw->writer->finished(attempt, {});
      }
      // Success here means only that the publish was started; for a "stuck" body no completion
      // ever follows.
      return Status{};
    });
    return w;
  }

  // Runs the loop until `done` or 10 s have passed.
  template <typename Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Short slices let `done` be checked often. An io_context that has run out of work stays
      // stopped, and without restart() each later run_for would return at once.
      io_.run_for(5ms);
      io_.restart();
    }
    return done();
  }

  boost::asio::io_context io_;
};

TEST_F(TunnelWriterTest, APublishPastItsDeadlineIsDroppedAndLoggedOncePerBurst) {
  auto w = make("DEV", Limits{.publish_deadline = 50ms});
  LogCapture log;
  for (const char* body : {"stuck-1", "stuck-2", "ok-1", "stuck-3", "ok-2"}) {
    ASSERT_TRUE(w->writer->offer(body));
  }
  // An empty queue is not enough: the fifth publish must also have begun, as a frame leaves the
  // queue when its publish starts.
  ASSERT_TRUE(run_until([&] { return w->started.size() == 5 && w->writer->waiting() == 0; }));
  ASSERT_TRUE(run_until([&] { return w->counters->frames_published.load() == 2; }));
  EXPECT_EQ(w->started,
            (std::vector<std::string>{"stuck-1", "stuck-2", "ok-1", "stuck-3", "ok-2"}));
  // The three stuck bodies each ran into the 50 ms deadline. Each drop freed the writer for the
  // next frame, so the order of the starts is that of the offers.
  EXPECT_EQ(w->counters->frames_dropped.load(), 3U);
  // Two bursts: stuck-1 and stuck-2, then stuck-3.
  auto lines = log.lines_with("dropping frames to frontend/DEV/command");
  // The completed ok-1 ends the first burst, which is why stuck-3 is logged again.
  ASSERT_EQ(lines.size(), 2U) << log.text();
  EXPECT_NE(lines[0].find("a publish did not complete within 50 ms"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" server=\"broker:1883\""), std::string::npos) << lines[0];
}

TEST_F(TunnelWriterTest, AStuckWriterHoldsUpOnlyItsOwnFrames) {
  // The deadline is far beyond the 2 s allowed below, so the healthy writer cannot owe its
  // progress to the stuck frame being dropped.
  auto stuck = make("STUCK", Limits{});  // a 10 s deadline
  auto healthy = make("OK", Limits{});
  for (int i = 0; i < 100; ++i) {
    stuck->writer->offer("stuck-" + std::to_string(i));
    healthy->writer->offer("ok-" + std::to_string(i));
  }
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return healthy->counters->frames_published.load() == 100; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A writer has one publish under way at a time: of 100 frames one has started and 99 wait.
  EXPECT_EQ(stuck->started.size(), 1U);
  EXPECT_EQ(stuck->writer->waiting(), 99U);
  // Stop the writer, then run the loop briefly so that work it has posted can finish before the
  // locals go away.
  stuck->writer->stop();
  io_.run_for(20ms);
}

TEST_F(TunnelWriterTest, AFullQueueDropsTheNewFrameAtOnce) {
  // By bytes, a second frame of 6 would make 12 and is refused, while one of 4 fits exactly at 10,
  // so a refusal does not close the queue to smaller frames. A frame of 20 is taken although the
  // limit is 10, because the queue is empty.
  const struct {
    const char* what;
    Limits limits;
    std::vector<std::string> offered;
    std::vector<bool> taken;
  } cases[] = {
      {"by frames", Limits{.frames = 2}, {"a", "b", "c"}, {true, true, false}},
      {"by bytes", Limits{.bytes = 10}, {"123456", "123456", "1234"}, {true, false, true}},
      {"a lone frame over the bytes", Limits{.bytes = 10}, {std::string(20, 'x')}, {true}},
  };
  for (const auto& c : cases) {
    auto w = make("DEV", c.limits);
    LogCapture log;
    std::vector<bool> taken;
    for (const auto& body : c.offered) {
      taken.push_back(w->writer->offer(body));  // the loop does not run: nothing is taken out
    }
    EXPECT_EQ(taken, c.taken) << c.what;
    const auto refused = static_cast<std::uint64_t>(std::count(taken.begin(), taken.end(), false));
    EXPECT_EQ(w->counters->frames_dropped.load(), refused) << c.what;
    // However many frames are refused in a row, one line is logged; a case without a refusal logs
    // none.
    EXPECT_EQ(log.lines_with("its queue is full").size(), refused > 0 ? 1U : 0U) << c.what;
    w->writer->stop();
    io_.run_for(20ms);
    // The next case uses the same loop, which may have stopped for lack of work.
    io_.restart();
  }
}

TEST_F(TunnelWriterTest, WithoutAConnectionEachFrameIsDroppedAndLogged) {
  TunnelWriter::Limits limits;
  auto counters = std::make_shared<TunnelCounters>();
  // Built without make(), so no publisher is set, which to the writer means that there is no
  // connection.
  auto writer = std::make_shared<TunnelWriter>(
      "DEV", "broker:1883", counters, boost::asio::make_strand(io_.get_executor()), limits);
  LogCapture log;
  writer->offer("one");
  writer->offer("two");
  // The drop happens on the loop and not inside offer(), so the loop has to run before anything is
  // counted.
  ASSERT_TRUE(run_until([&] { return counters->frames_dropped.load() == 2; }));
  auto lines =
      log.lines_with("failed to write to MQTT: MQTT client to frontend/DEV is not connected");
  // Each frame has its own line here, unlike the drops at a deadline or a full queue, which are
  // logged once per burst.
  EXPECT_EQ(lines.size(), 2U) << log.text();
}

}  // namespace
}  // namespace lumivar::bridge
