// The bridge under faults, through the real binary with real mosquitto brokers: a broker that
// stops reading while its device is flooded, a thousand tunnel ids, the tunnel limit and the
// WebSocket message limit. Each fault test also times the other routes while the fault lasts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Liveness bounds only; they never measure speed.
constexpr auto kPatience = 30s;

WsOptions device(const std::string& id, const std::string& server) {
  WsOptions o;
  o.target = "/ws/" + id + "?server=" + server;
  return o;
}

// A value of /proc/<pid>/status, such as "Threads".
std::size_t proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

bool connected_line(AppProcess& app, const std::string& server, const std::string& id) {
  return app
      .wait_line(Stream::err,
                 std::regex(".*msg=\"MQTT client for " + server + "@" + id + " connected\".*"),
                 kPatience)
      .has_value();
}

// The slowest of the answers timed so far, and how many there were.
struct Worst {
  Clock::duration worst{};
  int count = 0;
  void add(Clock::duration d) {
    worst = std::max(worst, d);
    ++count;
  }
  long long ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  }
};

// Asks `target` over and over, timing each answer, until `stop` is set.
Worst time_route(const std::string& target, const std::atomic<bool>& stop) {
  Worst w;
  HttpClient client;
  while (!stop.load()) {
    const auto asked = Clock::now();
    const auto reply = client.get(target);
    w.add(Clock::now() - asked);
    EXPECT_EQ(reply.status, 200u) << target;
    std::this_thread::sleep_for(20ms);
  }
  return w;
}

// Collects what is published on `topic`, each line "<receipt time, Unix seconds> <body>", until
// `count` messages came.
class TimedSubscriber {
 public:
  TimedSubscriber(const MosquittoBroker& broker, const std::string& topic, int count)
      : child_(SpawnOptions{.program = "/usr/bin/mosquitto_sub",
                            .args = {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                     topic, "-C", std::to_string(count), "-F", "%U %p"},
                            .stdout_path = dir_ / "out"}) {}

  bool wait_done(std::chrono::milliseconds timeout) { return child_.wait_for(timeout).has_value(); }
  std::vector<std::string> lines() {
    std::istringstream in(read_file(dir_ / "out"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

 private:
  TempDir dir_{"lumivar-sub"};
  ChildProcess child_;
};

double unix_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(BridgeIsolationTest, AFrozenBrokerHoldsUpOnlyItsOwnDevices) {
  MosquittoBroker stuck;
  MosquittoBroker healthy;
  LV_START_APP(app, AppOptions{.env = {{"LUMIVAR_PASSWORD_HASH_LIMITS", "minimum"},
                                       {"LUMIVAR_SUPERUSER_PASSWORD", "Plant-Pw1"}}});
  WsClient flooder(device("STUCK", stuck.address()));
  WsClient prober(device("OK", healthy.address()));
  ASSERT_TRUE(connected_line(app, stuck.address(), "STUCK")) << app.describe();
  ASSERT_TRUE(connected_line(app, healthy.address(), "OK")) << app.describe();
  HttpClient http;
  ASSERT_EQ(http.get("/api/v1/user/list?uuid=STUCK&is_admin=true").status, 200u);

  // The healthy path works before the fault: a frame reaches the healthy broker.
  {
    TimedSubscriber warm(healthy, "frontend/OK/command", 1);
    while (!warm.wait_done(200ms)) {
      prober.send_text("warm-up");
    }
  }

  stuck.freeze();
  // The flood: 64 KiB frames fill the socket buffers towards the frozen broker, then its
  // tunnel's queue, then they are dropped.
  std::atomic<bool> stop{false};
  auto flood = std::async(std::launch::async, [&] {
    const std::string frame(64 << 10, 'f');
    int sent = 0;
    while (!stop.load() && sent < 4000) {
      flooder.send_text(frame);
      ++sent;
    }
    return sent;
  });
  std::this_thread::sleep_for(3s);  // long enough for the buffers to fill
  auto version =
      std::async(std::launch::async, [&] { return time_route("/api/v1/version", stop); });
  auto page = std::async(std::launch::async, [&] { return time_route("/", stop); });

  // Frames to the healthy broker arrive within 1 s each.
  constexpr int kProbes = 20;
  TimedSubscriber sub(healthy, "frontend/OK/command", kProbes - 5);
  std::this_thread::sleep_for(500ms);  // its subscription
  for (int i = 0; i < kProbes; ++i) {
    std::ostringstream body;
    body.precision(17);
    body << "probe " << unix_seconds_now();
    prober.send_text(body.str());
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sub.wait_done(kPatience)) << "the healthy broker got too few frames";
  double worst_frame = 0;
  for (const auto& line : sub.lines()) {
    double received = 0;
    double sent = 0;
    std::string word;
    std::istringstream in(line);
    in >> received >> word >> sent;
    ASSERT_EQ(word, "probe") << line;
    worst_frame = std::max(worst_frame, received - sent);
  }
  EXPECT_LT(worst_frame, 1.0);

  // Logins and logouts of the frozen broker's device answer, and so do other routes.
  Worst logins;
  for (int i = 0; i < 5; ++i) {
    auto asked = Clock::now();
    auto login = http.post_form("/api/v1/user/login", {{"uuid", "STUCK"},
                                                       {"server", stuck.address()},
                                                       {"level", "99"},
                                                       {"password", "Plant-Pw1"},
                                                       {"is_admin", "true"}});
    logins.add(Clock::now() - asked);
    EXPECT_EQ(Json::parse(login.body)["success"], true) << login.body;
    asked = Clock::now();
    auto logout =
        http.post_form("/api/v1/user/logout", {{"uuid", "STUCK"}, {"server", stuck.address()}});
    logins.add(Clock::now() - asked);
    EXPECT_EQ(logout.body, "{\"success\":true,\"message\":\"\"}\n");
  }
  EXPECT_LT(logins.worst, 2s);
  stop = true;
  const int flooded = flood.get();
  const Worst version_times = version.get();
  const Worst page_times = page.get();
  EXPECT_LT(version_times.worst, 2s);
  EXPECT_LT(page_times.worst, 2s);

  // The frozen broker's frames were given up and counted.
  auto status = Json::parse(http.get("/api/v1/bridge/status").body);
  std::uint64_t dropped = 0;
  for (const auto& tunnel : status["data"]["tunnels"]) {
    if (tunnel["id"] == "STUCK") {
      dropped = tunnel["frames_dropped"];
    }
  }
  EXPECT_GT(dropped, 0u);
  std::cout << "[ figures  ] frozen broker: " << flooded << " frames of 64 KiB flooded, " << dropped
            << " dropped; worst healthy frame " << static_cast<int>(worst_frame * 1000)
            << " ms; worst login/logout " << logins.ms() << " ms (" << logins.count
            << "); worst /api/v1/version " << version_times.ms() << " ms (" << version_times.count
            << "); worst / " << page_times.ms() << " ms (" << page_times.count << ")\n";
  stuck.resume();
}

TEST(BridgeIsolationTest, AThousandTunnelIdsLeaveNoThreadBehindAndGoAfterTheIdleTime) {
  MosquittoBroker broker;
  // Room for all of them at once: the limit has a test of its own.
  LV_START_APP(app, AppOptions{.env = {{"LUMIVAR_TUNNEL_IDLE_SECONDS", "2"},
                                       {"LUMIVAR_TUNNEL_LIMIT", "2000"}}});
  {
    WsClient first(device("ID-0", broker.address()));
    ASSERT_TRUE(connected_line(app, broker.address(), "ID-0")) << app.describe();
  }
  const std::size_t threads_before = proc_status(app.pid(), "Threads");
  const std::size_t fds_before = open_descriptors(app.pid());
  const std::size_t rss_before = proc_status(app.pid(), "VmRSS");

  std::atomic<bool> stop{false};
  auto version =
      std::async(std::launch::async, [&] { return time_route("/api/v1/version", stop); });
  std::size_t threads_most = threads_before;
  constexpr int kIds = 1000;
  constexpr int kBatch = 50;
  for (int start = 1; start <= kIds; start += kBatch) {
    std::vector<std::unique_ptr<WsClient>> batch;
    for (int i = start; i < start + kBatch; ++i) {
      batch.push_back(
          std::make_unique<WsClient>(device("ID-" + std::to_string(i), broker.address())));
    }
    threads_most = std::max(threads_most, proc_status(app.pid(), "Threads"));
    for (auto& browser : batch) {
      browser->close(1001);
    }
  }
  stop = true;
  const Worst version_times = version.get();
  EXPECT_LT(version_times.worst, 2s);
  // Flat: no thread per tunnel (1000 before).
  EXPECT_LE(threads_most, threads_before + 4);

  // After the idle time every tunnel goes, with its connection.
  HttpClient http;
  ASSERT_TRUE(eventually(
      [&] {
        auto status = Json::parse(http.get("/api/v1/bridge/status").body);
        return status["data"]["tunnels"].empty();
      },
      kPatience));
  EXPECT_TRUE(eventually([&] { return open_descriptors(app.pid()) <= fds_before + 4; }, kPatience))
      << open_descriptors(app.pid()) << " descriptors, " << fds_before << " before";
  EXPECT_LE(proc_status(app.pid(), "Threads"), threads_before + 2);
  const auto closed =
      app.matching_lines(Stream::err, std::regex(".*MQTT tunnel for .* closed: no browser.*"));
  EXPECT_EQ(closed.size(), static_cast<std::size_t>(kIds + 1));
  std::cout << "[ figures  ] " << kIds << " tunnel ids: threads " << threads_before << " before, "
            << threads_most << " at most, " << proc_status(app.pid(), "Threads")
            << " after; descriptors " << fds_before << " before, " << open_descriptors(app.pid())
            << " after; RSS " << rss_before << " kB before, " << proc_status(app.pid(), "VmRSS")
            << " kB after; worst /api/v1/version " << version_times.ms() << " ms ("
            << version_times.count << ")\n";

  // The next browser for a removed pair makes a new tunnel.
  WsClient again(device("ID-7", broker.address()));
  EXPECT_TRUE(eventually([&] {
    return app.matching_lines(Stream::err, std::regex(".*MQTT client for " + broker.address() +
                                                      "@ID-7 connected.*"))
               .size() == 2;
  }));
}

TEST(BridgeIsolationTest, PastTheTunnelLimitANewDeviceGets503AndTheReasonIsLogged) {
  MosquittoBroker broker;
  LV_START_APP(app, AppOptions{.env = {{"LUMIVAR_TUNNEL_LIMIT", "2"}}});
  WsClient a(device("A", broker.address()));
  WsClient b(device("B", broker.address()));
  const auto refused = WsClient::refused(device("C", broker.address()));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_TRUE(app.wait_line(Stream::err,
                            std::regex(".*level=error msg=\"no room for another MQTT tunnel \\(the "
                                       "limit of open tunnels is reached\\): .*C.* refused\".*")))
      << app.describe();
  WsClient a_again(device("A", broker.address()));  // a pair with a tunnel still gets in
}

TEST(BridgeIsolationTest, AMessageOverTheLimitClosesWith1009) {
  struct Case {
    const char* limit;  // nullptr: the default, 16 MiB
    std::size_t allowed;
  };
  for (const Case c : {Case{nullptr, 16u << 20}, Case{"1024", 1024}}) {
    MosquittoBroker broker;
    EnvVars env;
    if (c.limit != nullptr) {
      env.emplace_back("LUMIVAR_WS_MAX_MESSAGE_BYTES", c.limit);
    }
    LV_START_APP(app, AppOptions{.env = env});
    {
      WsClient fits(device("DEV", broker.address()));
      ASSERT_TRUE(connected_line(app, broker.address(), "DEV")) << app.describe();
      TimedSubscriber sub(broker, "frontend/DEV/command", 1);
      const std::string frame(c.allowed, 'x');
      while (!sub.wait_done(500ms)) {
        fits.send_binary(frame);
      }
      const std::string line = sub.lines().at(0);  // a receipt time, a space, the frame
      EXPECT_EQ(line.size() - line.find(' ') - 1, c.allowed);
    }
    WsClient too_big(device("DEV", broker.address()));
    too_big.send_binary(std::string(c.allowed + 1, 'x'));
    EXPECT_TRUE(too_big.wait_closed(kPatience));
    ASSERT_TRUE(too_big.close_frame());
    EXPECT_EQ(too_big.close_frame()->first, 1009) << (c.limit ? c.limit : "default");
  }
  // A setting that is not a size stops the start with a clear text.
  AppProcess bad(AppOptions{.env = {{"LUMIVAR_WS_MAX_MESSAGE_BYTES", "lots"}}});
  EXPECT_EQ(bad.wait_exit(kPatience), ExitStatus::exited(1));
  EXPECT_NE(bad.text(Stream::err).find("LUMIVAR_WS_MAX_MESSAGE_BYTES must be a whole number"),
            std::string::npos)
      << bad.describe();
}

}  // namespace
}  // namespace lumivar::test
