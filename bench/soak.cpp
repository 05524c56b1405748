// Load and soak run of the whole program: `lumivar -b` in a fresh working directory beside a
// private mosquitto broker, with many browsers on the device WebSockets and on "/ws/current",
// devices publishing at a steady rate, and wrk on two HTTP routes, all for a given time. The
// program's memory, threads and descriptors are sampled along the way, and the run ends with a
// Markdown report.
//
// Every browser reads all the time and counts the snapshots it gets; two more browsers (one per
// kind) never read and are expected to be dropped. A reading browser that is dropped, a browser
// that fails, or a socket error seen by wrk fails the run (exit status 1).
//
// With --valgrind LOG the program runs under valgrind's memcheck with a full leak check: it is
// ended by SIGTERM (it has no handler, so memcheck reports as the process dies) and the leak
// summary goes into the report. Use small counts then; valgrind runs the program on one thread
// at a fraction of its speed.
//
// Only inside a private network namespace (bench/soak.sh): the program announces itself by
// multicast.
//
// Usage: soak --app PATH [--devices N] [--clients-per-device N] [--current-clients N]
//             [--rate MSG_PER_S] [--seconds N] [--warmup N] [--sample-every N]
//             [--http-rate REQ_PER_S] [--http-connections N] [--valgrind LOG] [--report FILE]
#include <mqtt/async_client.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/socket.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zip_builder.h"

namespace {

using namespace lumivar::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Makes each await return its error code as the first tuple element instead of throwing. The
// coroutines are spawned detached, which discards an exception, so a dropped connection has to
// arrive as a value to be recorded.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kPort = AppProcess::kPort;
const std::string kHost = "127.0.0.1";

struct Options {
  std::filesystem::path app;
  int devices = 50;
  int clients_per_device = 10;
  int current_clients = 20;
  int rate = 50;  // messages per second and device
  int seconds = 300;
  int warmup = 30;                     // seconds left out of the growth figures
  int sample_every = 5;                // seconds between samples of the program's process
  int http_rate = 200;                 // requests per second and URL; 0: as fast as wrk goes
  int http_connections = 4;            // per URL; 0: no HTTP load
  int slow_browsers = 1;               // per kind: 1 or 0
  std::filesystem::path valgrind_log;  // empty: the program runs as it is
  std::filesystem::path report;        // empty: standard output only
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Formats with a fixed number of decimals. A small negative such as -0.04 with one decimal prints
// as "-0.0"; nothing but minus, zeros and points is left in it, so the sign is cut and "0.0" is
// returned.
std::string fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  const std::string out = text;
  // No "-0.0" for a value just below zero.
  return out.starts_with('-') && out.find_first_not_of("-0.") == std::string::npos ? out.substr(1)
                                                                                   : out;
}

// --- the view ---

std::string device_id(int d) {
  // Turns the zero-based index into a one-based id: 0 gives "SOAK001", 49 gives "SOAK050". Three
  // digits is a minimum width, so index 999 gives "SOAK1000". The "SOAK" start is also what the
  // `/ws/current` browsers check in every frame, so change both together.
  char id[16];
  std::snprintf(id, sizeof id, "SOAK%03d", d + 1);
  return id;
}

// A few rules of each kind the formatter knows, and an indexed key whose 32 sub-keys are
// formatted too.
std::string view_description() {
  // The keys defined here have to match the ones device_message writes: data_1 to data_4 and the
  // indexed data_10001. A key renamed on one side only would leave its rule without work in the
  // run.
  return R"({"name":"soak","device_name":"soak device","version":1,"code":"S1",)"
         R"("company_id":"c","data_definitions":[)"
         R"({"id":"d1","key":"data_1","name":"temperature","rule_name":"r","suffix":"°C",)"
         R"("decimal_name":"","rule":"number","decimal":2,"values":[]},)"
         R"({"id":"d2","key":"data_2","name":"mode","rule_name":"r","suffix":"",)"
         R"("decimal_name":"","rule":"enum","decimal":0,"values":[{"value":"0","desc":"Off"},)"
         R"({"value":"1","desc":"On"},{"value":"2","desc":"Fault"}]},)"
         R"({"id":"d3","key":"data_3","name":"running","rule_name":"r","suffix":"",)"
         R"("decimal_name":"","rule":"boo","decimal":0,"values":[]},)"
         R"({"id":"d4","key":"data_4","name":"label","rule_name":"r","suffix":"",)"
         R"("decimal_name":"","rule":"text","decimal":0,"values":[]},)"
         R"({"id":"d5","key":"data_10001","name":"zones","rule_name":"r","suffix":"bar",)"
         R"("decimal_name":"","rule":"number","decimal":1,"values":[]}],)"
         R"("alarm_definitions":[],"meta_info":{"id":"m","name":"soak","projectData":)"
         R"({"assets":[],"styles":[],"symbols":[],"pages":[{"name":"main","type":"main",)"
         R"("id":"p","frames":[{"id":"f","component":{"type":"wrapper","components":[]}}]}]}}})";
}

// Has to return the same bytes on every call: import_view packs one result into the archive and
// compares the served page with another.
std::string view_page() {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>soak</title>"
      "</head><body>";
  // The cells go round the four plain ruled keys: cell 0 names data_1, cell 3 names data_4 and
  // cell 4 names data_1 again.
  for (int i = 0; i < 64; ++i) {
    page += "<div class=\"cell\" data-field=\"data_" + std::to_string(i % 4 + 1) + "\">value " +
            std::to_string(i) + "</div>\n";
  }
  return page + "</body></html>\n";
}

// Imports the view and checks that it is served; an empty string, or what went wrong.
std::string import_view(HttpClient& http) {
  // Builds the archive in memory and posts it as a form upload. main stops the run when this
  // returns a text, so no load is put on a program that lacks the view.
  MultipartBody form;
  form.add_file("file", "soak.zip",
                ZipBuilder()
                    .file("index.html", view_page())
                    .file("view-info.json", view_description())
                    .bytes(),
                "application/zip");
  const HttpResponse added = http.post_multipart("/api/v1/views", form);
  // Both checks are needed for a reply that has status 200 but reports a failure in its body. The
  // text is matched literally, without a space after the colon.
  if (added.status != 200 || added.body.find("\"success\":true") == std::string::npos) {
    return "POST /api/v1/views: " + std::to_string(added.status) + " " + added.body;
  }
  // "/view/index.html" is redirected to "/view/", which serves the page.
  const HttpResponse page = http.get("/view/");
  // The whole body is compared, not just the status, so a different page answered with 200 is
  // caught as well.
  if (page.status != 200 || page.body != view_page()) {
    return "GET /view/: " + std::to_string(page.status);
  }
  return {};
}

// --- devices ---

// Message `n` of device `d`: the ruled keys, the indexed key with its sub-keys, and two keys no
// rule names.
std::string device_message(const std::string& id, std::uint64_t n) {
  // Every value follows from `n`, so a message can be reproduced. For n = 5 the time is
  // 1700000000100, data_1 is "1.850", data_2 is 2, data_3 is 1, data_4 is "run-5" and data_10001
  // is 5.5. The time moves 20 ms per message, which is the pace of 50 messages per second whatever
  // --rate says.
  std::string body = R"({"action":"data","uuid":")" + id + R"(","time":)" +
                     std::to_string(1'700'000'000'000 + n * 20) + R"(,"data":{"data_1":)" +
                     fixed(static_cast<double>(n % 1000) * 0.37, 3) +
                     ",\"data_2\":" + std::to_string(n % 3) +
                     ",\"data_3\":" + std::to_string(n % 2) + ",\"data_4\":\"run-" +
                     std::to_string(n % 7) + "\",\"data_10001\":" + std::to_string(n % 100) + ".5";
  for (int s = 1; s <= 32; ++s) {
    char key[32];
    std::snprintf(key, sizeof key, ",\"data_10001_%02d\":", s);
    // Sub-keys run from data_10001_01 to data_10001_32. Adding `s` gives neighbours different
    // values: for n = 5, sub-key 1 holds 6 * 1.25 = "7.50" and sub-key 2 holds "8.75".
    body += key + fixed(static_cast<double>((n + s) % 50) * 1.25, 2);
  }
  return body + ",\"data_20\":" + std::to_string(n) + ",\"data_21\":\"x\"}}";
}

// One MQTT client per device, published to at `rate` messages per second each, paced on a
// 10 ms tick; a device that fell behind catches up on the next tick.
class Devices {
 public:
  // Returns only when every client is connected and throws otherwise, so start() never publishes
  // through a client that has not connected yet.
  Devices(const std::string& broker, int devices) {
    // All connect at once: one after the other they take over a second each.
    std::vector<mqtt::token_ptr> connecting;
    for (int d = 0; d < devices; ++d) {
      auto& client = clients_.emplace_back(std::make_unique<mqtt::async_client>(
          "tcp://" + broker, "soak-pub-" + device_id(d), nullptr));
      connecting.push_back(client->connect(mqtt::connect_options_builder()
                                               .mqtt_version(MQTTVERSION_3_1_1)
                                               .clean_session(true)
                                               .keep_alive_interval(30s)
                                               .finalize()));
    }
    for (int d = 0; d < devices; ++d) {
      // Each wait is bounded by 30 s. The connection state is asked afterwards, so a wait that
      // merely ran out is noticed too.
      connecting[d]->wait_for(30s);
      if (!clients_[d]->is_connected()) {
        throw std::runtime_error("publisher " + device_id(d) + " could not connect");
      }
    }
  }
  // The publishing thread uses the clients, so it is ended before any of them is disconnected. A
  // client whose connection is already lost must not keep the others from being disconnected,
  // hence the catch inside the loop.
  ~Devices() {
    stop();
    for (auto& client : clients_) {
      try {
        client->disconnect()->wait_for(5s);
      } catch (const mqtt::exception&) {
        // already gone
      }
    }
  }

  // Runs the publishing loop on its own thread, for `duration` or until stop(). The lambda holds
  // `this`, so the object has to stay where it is; its atomic members already make it immovable.
  void start(int rate, std::chrono::seconds duration) {
    thread_ = std::jthread(
        [this, rate, duration](const std::stop_token& stop) { run(rate, duration, stop); });
  }
  // May be called repeatedly: main calls it at the end of the window and the destructor calls it
  // again. Once it returns, the counters no longer change, so main reads its final figures after
  // it.
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  std::uint64_t published() const { return published_.load(); }
  std::uint64_t failures() const { return failures_.load(); }
  std::uint64_t stalls() const { return stalls_.load(); }

 private:
  // One thread serves all devices in turn. On each tick it works out how many messages every
  // device should have sent by now and publishes the difference, so the rate holds on average even
  // when single ticks are late.
  void run(int rate, std::chrono::seconds duration, const std::stop_token& stop) {
    constexpr auto kTick = 10ms;
    // Every 64th message leaves its token as a checkpoint, and the next checkpoint waits for it:
    // after publishing message 128 the loop waits until message 64 is out. Without this a slow
    // broker connection would let unsent messages pile up in the tool's memory.
    constexpr std::uint64_t kCheckEvery = 64;  // bounds what a client holds unsent
    const std::size_t n = clients_.size();
    std::vector<std::string> topics;
    std::vector<std::string> ids;
    for (std::size_t d = 0; d < n; ++d) {
      ids.push_back(device_id(static_cast<int>(d)));
      topics.push_back("frontend/" + ids.back() + "/data");
    }
    std::vector<std::uint64_t> sent(n, 0);
    std::vector<mqtt::delivery_token_ptr> checkpoint(n);
    const auto start = Clock::now();
    const auto end = start + duration;
    auto tick = start;
    while (!stop.stop_requested() && Clock::now() < end) {
      // Derived from the elapsed time, not from a count of ticks. At 50 messages per second `due`
      // is 0 after 10 ms, 1 after 20 ms and 50 after one second; a loop held up for 200 ms finds
      // 10 messages due per device and sends them in one go.
      const auto due = static_cast<std::uint64_t>(seconds_since(start) * rate);
      for (std::size_t d = 0; d < n; ++d) {
        while (sent[d] < due && !stop.stop_requested()) {
          const std::string body = device_message(ids[d], sent[d]);
          try {
            // Quality of service 0 and not retained: nothing is sent again, and a later subscriber
            // gets no old message.
            auto token = clients_[d]->publish(topics[d], body.data(), body.size(), 0, false);
            if (sent[d] % kCheckEvery == 0) {
              // The wait holds up the other devices too, as they share this thread; they catch up
              // from `due` afterwards. A wait of over 10 s is counted as a stall, and the loop
              // goes on.
              if (checkpoint[d] && !checkpoint[d]->wait_for(10s)) {
                stalls_.fetch_add(1);
              }
              checkpoint[d] = token;
            }
            published_.fetch_add(1, std::memory_order_relaxed);
          } catch (const mqtt::exception&) {
            failures_.fetch_add(1, std::memory_order_relaxed);
          }
          // Advances after a failure as well. The lost message is counted in `failures_` and not
          // tried again; otherwise a broken client would keep this inner loop spinning on the same
          // message.
          ++sent[d];
        }
      }
      // The next tick is counted from the previous planned one, so the time spent publishing adds
      // no drift. A tick already past makes sleep_until return at once.
      tick += kTick;
      std::this_thread::sleep_until(tick);
    }
  }

  std::vector<std::unique_ptr<mqtt::async_client>> clients_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> stalls_{0};  // checkpoints not sent within 10 s
  // Declared last so that it is destroyed first: the thread works on the clients and counters
  // above.
  std::jthread thread_;
};

// --- browsers ---

enum class Kind { device, current };

const char* kind_name(Kind kind) {
  return kind == Kind::device ? "device `/ws/{id}`" : "debug `/ws/current`";
}

// One reading browser. Its fields other than the atomics are touched on its strand only, and
// read by the main thread once the browsers' threads have ended.
struct Browser {
  using Strand = asio::strand<asio::io_context::executor_type>;

  // `strand` has to be declared before `ws`, since members are initialised in declaration order
  // and the stream is built on the strand. That way the stream's completions and both coroutines
  // of one browser never run at the same time, although two threads serve the context.
  Browser(asio::io_context& io, Kind kind_, std::string target_, std::string prefix_)
      : kind(kind_),
        target(std::move(target_)),
        prefix(std::move(prefix_)),
        strand(asio::make_strand(io)),
        ws(strand) {}

  const Kind kind;
  const std::string target;
  const std::string prefix;  // how every snapshot it may get begins
  Strand strand;
  websocket::stream<beast::tcp_stream> ws;

  // Set after the WebSocket handshake and never cleared, so it means "was connected once". A
  // browser dropped later still counts as connected in the report.
  std::atomic<bool> connected{false};
  std::atomic<bool> finished{false};  // its coroutine has returned
  std::atomic<std::uint64_t> snapshots{0};
  // These two are written by the main thread in mark_window and are not touched by the coroutines.
  // Their difference is the number of snapshots reported for the browser.
  std::uint64_t before_window = 0;  // snapshots when the devices started, and when they ended
  std::uint64_t after_window = 0;
  // Set on the strand before the close is sent. It is how browse tells an end the tool asked for
  // from a drop by the program.
  bool closing = false;  // the tool is closing it
  bool dropped = false;  // the program ended it
  double dropped_at = 0;
  std::uint64_t bad_frames = 0;
  // Covers the whole connection, including the time before the devices start, so the "longest gap"
  // in the report can exceed the largest interval given for the window.
  double max_gap = 0;  // seconds between two snapshots
  // Each gap between two snapshots, with the arrival that ended it.
  std::vector<std::pair<Clock::time_point, float>> gaps;
  std::string error;  // the first failure, or how it was dropped
};

// Takes the close code when the program sent a close frame and the error's own message otherwise,
// such as for a reset connection. The close reason is meaningful only in the first case.
std::string describe_end(const Browser& b, const beast::error_code& ec) {
  if (ec == websocket::error::closed) {
    return "close frame " + std::to_string(b.ws.reason().code);
  }
  return ec.message();
}

// The life of one reading browser: connect, handshake, then read until an error ends it. It works
// on `b` by reference, so the Browser has to outlive the coroutine; Browsers owns it and joins its
// threads before letting it go.
asio::awaitable<void> browse(Browser& b, Clock::time_point run_start) {
  auto& tcp = beast::get_lowest_layer(b.ws);
  // One limit of 30 s covers the connect and the handshake together. It is lifted below because a
  // connected browser may wait much longer for its first snapshot, and an expired timer would look
  // like a drop.
  tcp.expires_after(30s);
  auto [connect_ec] = co_await tcp.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address(kHost), kPort), kTuple);
  beast::error_code ec = connect_ec;
  if (!ec) {
    auto [handshake_ec] =
        co_await b.ws.async_handshake(kHost + ":" + std::to_string(kPort), b.target, kTuple);
    ec = handshake_ec;
  }
  tcp.expires_never();
  if (ec) {
    b.error = "handshake: " + ec.message();
    // A failed handshake also sets `finished`, so wait_connected does not wait for this browser
    // any further. `connected` stays false, which the report counts as an error.
    b.finished = true;
    co_return;
  }
  b.connected = true;
  beast::flat_buffer buffer;
  std::optional<Clock::time_point> last;
  for (;;) {
    auto [read_ec, size] = co_await b.ws.async_read(buffer, kTuple);
    // Every end of the connection arrives here as a read error. If the tool is not closing, the
    // program ended it, and the moment and manner are kept. If it is, a close frame or a cancelled
    // read is the normal outcome and other errors are recorded.
    if (read_ec) {
      if (!b.closing) {
        b.dropped = true;
        b.dropped_at = seconds_since(run_start);
        b.error = describe_end(b, read_ec);
      } else if (read_ec != websocket::error::closed && read_ec != asio::error::operation_aborted &&
                 b.error.empty()) {
        // The pending read ends the closing handshake: it sees the program's close frame.
        b.error = "close: " + read_ec.message();
      }
      break;
    }
    // Taken before the frame is checked, so that the check does not lengthen the measured gap.
    const auto now = Clock::now();
    // A view into the buffer without a copy, possible because a flat buffer is contiguous. It must
    // not be used after the consume below.
    const std::string_view frame(static_cast<const char*>(buffer.data().data()),
                                 buffer.data().size());
    // The order matters for an empty frame: it fails the prefix test first, so back() is not
    // called on it. Checking the start and the last character finds a foreign or cut-off frame
    // without parsing every snapshot.
    if (!b.ws.got_text() || !frame.starts_with(b.prefix) || frame.back() != '}') {
      // Every bad frame is counted, but only the first is quoted, cut to 80 characters. A bad
      // frame still counts as a snapshot further down.
      if (++b.bad_frames == 1 && b.error.empty()) {
        b.error = "unexpected frame: " + std::string(frame.substr(0, 80));
      }
    }
    // The first snapshot has no predecessor and gives no gap: n snapshots leave n - 1 entries.
    if (last) {
      const double gap = std::chrono::duration<double>(now - *last).count();
      b.max_gap = std::max(b.max_gap, gap);
      b.gaps.emplace_back(now, static_cast<float>(gap));
    }
    last = now;
    b.snapshots.fetch_add(1, std::memory_order_relaxed);
    // async_read appends to the buffer. Without this the next frame would land behind the old one,
    // and the prefix check would look at the old start again.
    buffer.consume(buffer.size());
  }
  // Set as the last step, because close_all polls it to learn that this browser is done.
  b.finished = true;
}

// Runs on the same strand as browse, so it may read and set the plain flags. Browsers that never
// connected or have already ended have nothing to close and are left alone.
asio::awaitable<void> close_browser(Browser& b) {
  if (!b.connected || b.finished || b.dropped) {
    co_return;
  }
  // Has to come before async_close: while that is suspended the pending read can complete, and
  // browse would take the end for a drop by the program.
  b.closing = true;
  beast::get_lowest_layer(b.ws).expires_after(10s);
  auto [ec] = co_await b.ws.async_close(websocket::close_code::normal, kTuple);
  // With a read pending, Beast lets the read finish the handshake and cancels the close.
  if (ec && ec != asio::error::operation_aborted && b.error.empty()) {
    b.error = "close: " + ec.message();
  }
}

// The reading browsers, served by two threads.
class Browsers {
 public:
  // The threads start before there is any browser. The work guard, already built as a member,
  // keeps run() from returning on the empty context.
  Browsers() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Browsers() { join(); }

  // Returns at once; connecting goes on in the background. The browsers are held by pointer so
  // that the reference given to the coroutine stays valid when `all_` grows. Call it from the main
  // thread only, as `all_` has no lock.
  void open(Kind kind, std::string target, std::string prefix, Clock::time_point run_start) {
    auto& b = *all_.emplace_back(
        std::make_unique<Browser>(io_, kind, std::move(target), std::move(prefix)));
    asio::co_spawn(b.strand, browse(b, run_start), asio::detached);
  }

  // Waits until every browser has connected or failed; false when the time ran out.
  bool wait_connected(std::chrono::seconds patience) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      // A browser that failed counts as settled, so one refused connection does not use up the
      // whole patience. True therefore does not mean that all are connected; the report finds
      // those that are not.
      if (std::all_of(all_.begin(), all_.end(),
                      [](const auto& b) { return b->connected.load() || b->finished.load(); })) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Marks the start (`start` true) or the end of the measured window in every browser's count.
  void mark_window(bool start) {
    // The counters keep running while this loop goes over them, so the browsers' windows differ by
    // the short time the loop takes.
    for (auto& b : all_) {
      (start ? b->before_window : b->after_window) = b->snapshots.load();
    }
  }

  // Adds up live counters one after the other. The sum is a running figure for the samples, not
  // the state at one instant.
  std::uint64_t snapshots() const {
    std::uint64_t total = 0;
    for (const auto& b : all_) {
      total += b->snapshots.load(std::memory_order_relaxed);
    }
    return total;
  }

  // Closes every open browser with a normal close and ends the threads.
  void close_all(std::chrono::seconds patience) {
    // All closings run side by side, so `patience` bounds the whole set rather than each browser.
    // After the join nothing runs on the context any more, so this can only be the last step.
    for (auto& b : all_) {
      asio::co_spawn(b->strand, close_browser(*b), asio::detached);
    }
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline && !std::all_of(all_.begin(), all_.end(), [](const auto& b) {
             return b->finished.load();
           })) {
      std::this_thread::sleep_for(50ms);
    }
    join();
  }

  const std::vector<std::unique_ptr<Browser>>& all() const { return all_; }

 private:
  // Stopping the context makes run() return even with operations still pending, so the join cannot
  // hang on a browser that never finished. The join is also what lets the main thread read the
  // browsers' plain fields. A second call, from the destructor, finds nothing left to join.
  void join() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<Browser>> all_;
  std::vector<std::thread> threads_;  // last: they use the members above
};

// A browser that never reads. Its receive buffer is small, so that the program's writes to it
// back up soon.
struct SlowBrowser {
  // One entry per kind, kept even when the connection failed: `ws` is then null, `error` says why
  // and `dropped` stays false.
  Kind kind = Kind::device;
  std::unique_ptr<WsClient> ws;
  std::string error;
  bool dropped = false;
  std::uint64_t buffered = 0;  // snapshots made before it was finally read
  Clock::time_point opened;
};

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "time" of a snapshot: when the program made it (Unix milliseconds), or -1.
std::int64_t snapshot_time(const std::string& frame) {
  // Skips the seven characters of the quoted key and its colon and reads digits up to the next
  // other character, so `"time":1700000000123,` gives 1700000000123. A frame without the key gives
  // -1, which lies before every real time and so counts as an old one in drain.
  const auto at = frame.find("\"time\":");
  return at == std::string::npos ? -1 : std::stoll(frame.substr(at + 7));
}

// Reads what a slow browser holds. It was dropped when its connection ends before a snapshot
// made after `since` (Unix milliseconds) arrives; such a snapshot shows that it is still served.
void drain(SlowBrowser& slow, std::int64_t since, std::chrono::seconds patience) {
  if (!slow.ws) {
    return;
  }
  // Three things end the loop: the overall deadline, a read that yields no frame within 5 s, and a
  // snapshot as new as `since`. With `since` at 1000, frames of 400 and 700 followed by the end of
  // the connection give `buffered` 2 and `dropped` true.
  const auto deadline = Clock::now() + patience;
  bool served = false;
  while (Clock::now() < deadline) {
    const auto frame = slow.ws->read(5s);
    if (!frame) {
      break;
    }
    if (snapshot_time(*frame) >= since) {
      served = true;
      break;
    }
    ++slow.buffered;
  }
  // A read can also come back empty because the line was merely quiet. Only an ended connection
  // counts as dropped, so a silent one that is still open does not.
  slow.dropped = !served && slow.ws->ended();
}

// --- wrk ---

struct WrkResult {
  std::string url;
  std::string output;
  std::optional<ExitStatus> status;
  std::uint64_t requests = 0;
  double requests_per_second = 0;
  // Shown in the report only. Unlike the socket errors it does not fail the run.
  std::uint64_t non_2xx_3xx = 0;
  std::uint64_t connect_errors = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t timeouts = 0;
  // The latencies stay texts as wrk prints them, unit included, and go into the report unchanged.
  std::string latency_avg;
  std::string latency_max;
  std::map<std::string, std::string> percentiles;  // "50%" to "99%"

  // Timeouts are included, so a single request over wrk's 10 s limit already fails the run.
  std::uint64_t socket_errors() const {
    return connect_errors + read_errors + write_errors + timeouts;
  }
};

// Paces every connection: `delay` milliseconds between its requests.
constexpr const char* kWrkPacing = R"(local pause = 0
function init(args)
  pause = tonumber(args[1]) or 0
end
function delay()
  return pause
end
)";

// Picks each figure out of wrk's text by its own pattern. A line that is not there leaves the
// field at zero or empty, which is right for the error lines: wrk prints them only when there is
// something to tell.
WrkResult parse_wrk(std::string url, std::string output, std::optional<ExitStatus> status) {
  WrkResult r;
  r.url = std::move(url);
  r.output = std::move(output);
  r.status = status;
  std::smatch m;
  // Refers to the stored copy, not the moved-from parameter. The match results point into this
  // string, so it has to live and stay unchanged while they are used.
  const std::string& out = r.output;
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in )"))) {
    r.requests = std::stoull(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) {
    r.requests_per_second = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    r.non_2xx_3xx = std::stoull(m[1]);
  }
  if (std::regex_search(out, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), )"
                                   R"(timeout (\d+))"))) {
    r.connect_errors = std::stoull(m[1]);
    r.read_errors = std::stoull(m[2]);
    r.write_errors = std::stoull(m[3]);
    r.timeouts = std::stoull(m[4]);
  }
  // The first match is the row of thread statistics, which comes before the latency distribution.
  // Its columns are average, standard deviation and maximum, so the second group is skipped.
  if (std::regex_search(out, m, std::regex(R"(Latency\s+(\S+)\s+(\S+)\s+(\S+))"))) {
    r.latency_avg = m[1];
    r.latency_max = m[3];
  }
  const std::regex percentile(R"(\n\s+(50|75|90|99)%\s+(\S+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), percentile);
       it != std::sregex_iterator(); ++it) {
    r.percentiles[(*it)[1].str() + "%"] = (*it)[2];
  }
  return r;
}

class Wrk {
 public:
  // Starts wrk at once, for the same number of seconds as the devices publish. The output goes to
  // a file and is read in finish().
  Wrk(const TempDir& dir, const std::string& name, const std::string& url, const Options& o)
      : url_(url), output_(dir / ("wrk-" + name + ".txt")) {
    std::vector<std::string> args{"-t1",
                                  "-c" + std::to_string(o.http_connections),
                                  "-d" + std::to_string(o.seconds) + "s",
                                  "--timeout",
                                  "10s",
                                  "--latency"};
    if (o.http_rate > 0) {
      const auto script = dir / "pacing.lua";
      write_file(script, kWrkPacing);
      args.insert(args.end(), {"-s", script.string()});
    }
    args.push_back(url);
    if (o.http_rate > 0) {
      // The pause per connection in milliseconds, handed to the script after "--". With 4
      // connections and 200 requests per second it is 4 * 1000 / 200 = 20 ms, so each connection
      // makes about 50. The division rounds down, and a rate above 1000 per connection gives no
      // pause at all. The time of each request adds to the pause, so the real rate is somewhat
      // lower.
      args.insert(args.end(), {"--", std::to_string(o.http_connections * 1000 / o.http_rate)});
    }
    child_.emplace(SpawnOptions{.program = "/usr/bin/wrk",
                                .args = args,
                                .stdout_path = output_,
                                .stderr_path = output_.string() + ".err"});
  }

  // Waits for wrk to end by itself and stops it when the patience is over, so `status` is set in
  // either case. Output that cannot be read becomes an empty text, which parses to zero requests
  // and is reported as a run that did not finish normally.
  WrkResult finish(std::chrono::seconds patience) {
    auto status = child_->wait_for(patience);
    if (!status) {
      status = child_->stop();
    }
    std::string output;
    try {
      output = read_file(output_) + read_file(output_.string() + ".err");
    } catch (const std::runtime_error&) {
      // nothing written
    }
    return parse_wrk(url_, std::move(output), status);
  }

 private:
  std::string url_;
  std::filesystem::path output_;
  std::optional<ChildProcess> child_;
};

// The tunnels of GET /api/v1/bridge/status; empty when the reply is not as expected.
Json bridge_tunnels(HttpClient& http) {
  // Parsing without exceptions turns an invalid body into a discarded value. That is not an
  // object, so it falls through to the empty array like any other unexpected shape.
  const Json status = Json::parse(http.get("/api/v1/bridge/status").body, nullptr, false);
  if (status.is_object() && status.contains("data") && status["data"].is_object() &&
      status["data"].contains("tunnels") && status["data"]["tunnels"].is_array()) {
    return status["data"]["tunnels"];
  }
  return Json::array();
}

// --- the program's process ---

struct Sample {
  double t = 0;  // seconds into the run
  double rss_mib = 0;
  double hwm_mib = 0;
  int threads = 0;
  int fds = 0;
  double cpu_percent = 0;  // since the previous sample, of one core
  double cpu_seconds = 0;
  // -1 means that the count could not be read, as opposed to zero sockets.
  long device_ws = -1;  // as the program's /metrics tells
  long current_ws = -1;
  std::uint64_t snapshots = 0;  // received by the reading browsers so far
  std::uint64_t published = 0;
};

// The number after "field:"; leading blanks are skipped and the unit behind it is ignored, so
// "VmRSS:   20480 kB" gives 20480. "Threads" is read the same way, although that is a plain count.
// A missing field gives -1.
long status_kib(const std::string& status, const std::string& field) {
  const auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// The processor time of all threads together, in user and system mode. The share worked out from
// it can therefore exceed 100 % of one core.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // The text now begins behind the closing parenthesis, at field 3, hence the start of the count.
  // The two wanted fields are in clock ticks: at 100 ticks per second a sum of 250 is 2.5 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) {  // utime, stime
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The line break in front and the blank behind pin the search to a whole series name at the start
// of a line, so comment lines and longer names do not match. Callers put a line break before the
// text so that its first line can match too.
long metric(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size() + 2));
}

// Reads everything the process itself can tell. `snapshots` and `published` stay zero here and are
// filled in by main. Without a previous sample the CPU share stays 0.
Sample take_sample(pid_t pid, HttpClient& http, double t, const Sample* previous) {
  Sample s;
  s.t = t;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  s.rss_mib = static_cast<double>(status_kib(status, "VmRSS")) / 1024.0;
  s.hwm_mib = static_cast<double>(status_kib(status, "VmHWM")) / 1024.0;
  s.threads = static_cast<int>(status_kib(status, "Threads"));
  std::error_code ec;
  // Counts the open descriptors. The loop works with an error code, so a directory that cannot be
  // read ends the count without an exception.
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  s.cpu_seconds = cpu_seconds_of(pid);
  if (previous != nullptr && t > previous->t) {
    // For example, 2.5 s of processor time within 5 s between two samples are 50 %.
    s.cpu_percent = 100.0 * (s.cpu_seconds - previous->cpu_seconds) / (t - previous->t);
  }
  try {
    const std::string text = "\n" + http.get("/metrics").body;
    s.device_ws = metric(text, R"(lumivar_websocket_clients{hub="device"})");
    s.current_ws = metric(text, R"(lumivar_websocket_clients{hub="current"})");
  } catch (const std::exception&) {
    // A failed request leaves both counts at -1 and does not spoil the rest of the sample. Closing
    // the client lets the next sample begin with a fresh connection.
    http.close();
  }
  return s;
}

// The first three fields of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " / " + five + " / " + fifteen;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 2) {
    return 0;
  }
  // For x = 0, 5, 10 and y = 10, 11, 12 the sums are 15, 33, 125 and 175, so the slope is (3 * 175
  // - 15 * 33) / (3 * 125 - 15 * 15) = 30 / 150 = 0.2. When all x are equal the divisor is 0 and
  // the result is 0 too.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// --- valgrind ---

// One loss record of a leak check.
struct LossRecord {
  std::string kind;  // "definitely", "indirectly" or "possibly"
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  std::string where;  // the first frame in a .cpp file, else the first library named
  // The first library outside valgrind itself. It serves only as a fallback for `where`, when no
  // frame of the record names a .cpp file.
  std::string library;
  std::string text;
};

struct LeakSummary {
  bool found = false;  // the log has a leak summary
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kinds;  // bytes, blocks
  // Includes the definitely and indirectly lost records, because main starts memcheck with those
  // kinds counted as errors.
  std::uint64_t errors = 0;
  std::uint64_t error_contexts = 0;
  std::string terminated_by;
  std::vector<LossRecord> records;
};

// Memcheck groups digits with commas; "1,234" gives 1234.
std::uint64_t number_with_commas(std::string text) {
  std::erase(text, ',');
  return text.empty() ? 0 : std::stoull(text);
}

// Works in two passes: patterns over the whole log for the summary figures, then a walk line by
// line that gathers each loss record with its stack.
LeakSummary parse_valgrind(const std::string& log) {
  LeakSummary s;
  std::smatch m;
  const std::regex kind(R"((definitely lost|indirectly lost|possibly lost|still reachable|)"
                        R"(suppressed): ([\d,]+) bytes in ([\d,]+) blocks)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kind); it != std::sregex_iterator();
       ++it) {
    s.found = true;
    // A later line of the same kind replaces an earlier one, so the last figures in the log count.
    s.kinds[(*it)[1]] = {number_with_commas((*it)[2]), number_with_commas((*it)[3])};
  }
  if (std::regex_search(log, m, std::regex(R"(ERROR SUMMARY: ([\d,]+) errors from ([\d,]+) )"))) {
    s.errors = number_with_commas(m[1]);
    s.error_contexts = number_with_commas(m[2]);
  }
  if (std::regex_search(log, m, std::regex(R"(Process terminating with default action of (.*))"))) {
    s.terminated_by = m[1];
  }
  // A loss record: its head line and the stack lines that follow, up to an empty line.
  const std::regex head(R"(^([\d,]+) (?:\([^)]*\) )?bytes in ([\d,]+) blocks are )"
                        R"((definitely|indirectly|possibly) lost in loss record)");
  // Matches only the calling frames, which begin with "by". The innermost one begins with "at" and
  // is normally the allocator, which says nothing about where the memory belongs.
  const std::regex own_frame(R"(by 0x[0-9A-F]+: (.*\(\w+\.cpp:\d+\)))");
  const std::regex library(R"(\(in (/\S+)\))");
  std::istringstream lines(log);
  std::string line;
  std::optional<LossRecord> record;
  while (std::getline(lines, line)) {
    // Cuts off the process number in front: "==4242== 16 bytes in" becomes "16 bytes in". The head
    // pattern is anchored to the line start and would not match otherwise.
    const auto body = line.find("== ");
    const std::string text = body == std::string::npos ? line : line.substr(body + 3);
    // A head line opens a record. In "1,234 (1,000 direct, 234 indirect) bytes in 1 blocks are
    // definitely lost" the first number is taken, which includes the indirect part.
    if (std::regex_search(text, m, head)) {
      record.emplace();
      record->bytes = number_with_commas(m[1]);
      record->blocks = number_with_commas(m[2]);
      record->kind = m[3];
      record->text = text + "\n";
      continue;
    }
    if (!record) {
      continue;
    }
    // A blank line closes the record. Only now is it certain that no .cpp frame will follow, so
    // the library is filled in here.
    if (text.find_first_not_of(' ') == std::string::npos) {
      if (record->where.empty()) {
        record->where = record->library;
      }
      s.records.push_back(std::move(*record));
      record.reset();
      continue;
    }
    record->text += text + "\n";
    // Only the first fitting frame is kept, as the stack runs from the innermost call outwards.
    // Cutting it to 140 characters keeps long template names out of the report table.
    if (record->where.empty() && std::regex_search(text, m, own_frame)) {
      record->where = m[1].str().substr(0, 140);
    }
    // Memcheck's own preloaded library tops the stacks because it replaces the allocator, so it is
    // passed over.
    if (record->library.empty() && std::regex_search(text, m, library) &&
        m[1].str().find("valgrind") == std::string::npos) {
      record->library = "in " + std::filesystem::path(m[1].str()).filename().string();
    }
  }
  return s;
}

// --- the report ---

struct Tally {
  std::size_t opened = 0;
  std::size_t connected = 0;
  std::size_t dropped = 0;
  // Not exclusive with `dropped`: a browser that got a bad frame and was dropped later counts in
  // both.
  std::size_t errors = 0;
  std::uint64_t bad_frames = 0;
  std::vector<std::uint64_t> snapshots;
  double max_gap = 0;
  std::vector<float> window_gaps;  // seconds between two snapshots, inside the window
  std::vector<std::string> problems;
};

// The p-th percentile (0–100, nearest rank) of `v`; 0 when empty.
double percentile(std::vector<float> v, double p) {
  if (v.empty()) {
    return 0;
  }
  // With five values p = 50 gives rank 3 and so index 2, and p = 99 gives rank 5 and index 4. p =
  // 0 would give rank 0 and is held at the first value. The vector is passed by value because
  // nth_element reorders it.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  const std::size_t at = std::min(v.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

std::uint64_t median(std::vector<std::uint64_t> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  // For an even number of values this is the upper of the two middle ones: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

std::string app_log_summary(const std::string& err) {
  // "level=error msg=..." lines, counted by message.
  std::map<std::string, int> by_message;
  std::map<std::string, int> by_level;
  std::istringstream lines(err);
  std::string line;
  const std::regex level(R"(level=(\w+))");
  // The message is either a quoted text, in which an escaped quote does not end it, or a single
  // bare word.
  const std::regex message(R"re(msg=("(?:[^"\\]|\\.)*"|\S+))re");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, level)) {
      continue;
    }
    const std::string lvl = m[1];
    ++by_level[lvl];
    // Info and debug lines are only counted by level. Messages are cut to 160 characters before
    // counting, so longer ones that differ only behind that point share one row.
    if (lvl != "info" && lvl != "debug" && std::regex_search(line, m, message)) {
      ++by_message[lvl + ": " + m[1].str().substr(0, 160)];
    }
  }
  std::ostringstream out;
  if (by_level.empty()) {
    out << "The program logged nothing.\n";
    return out.str();
  }
  out << "Lines by level:";
  for (const auto& [lvl, count] : by_level) {
    out << " " << lvl << " " << count << ";";
  }
  out << "\n";
  if (!by_message.empty()) {
    out << "\n| count | warning or error |\n|---:|---|\n";
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [text, count] : by_message) {
      sorted.emplace_back(count, text);
    }
    // Sorting through reverse iterators puts the highest count first. Only the first 15 rows are
    // printed.
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < sorted.size() && i < 15; ++i) {
      std::string text = sorted[i].second;
      // A vertical bar inside the text would start a new column in the Markdown table.
      std::replace(text.begin(), text.end(), '|', '/');
      out << "| " << sorted[i].first << " | `" << text << "` |\n";
    }
  }
  return out.str();
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --app PATH [--devices N] [--clients-per-device N] [--current-clients N]\n"
               "          [--rate MSG_PER_S] [--seconds N] [--warmup N] [--sample-every N]\n"
               "          [--http-rate REQ_PER_S] [--http-connections N (0: none)]\n"
               "          [--slow-browsers 1|0] [--valgrind LOG] [--report FILE]\n",
               argv0);
  return 2;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  // Arguments are read as pairs of flag and value. A flag left over at the end is not seen by this
  // loop and is caught by the count below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    const std::map<std::string, int*> numbers{
        {"--devices", &o.devices},
        {"--clients-per-device", &o.clients_per_device},
        {"--current-clients", &o.current_clients},
        {"--rate", &o.rate},
        {"--seconds", &o.seconds},
        {"--warmup", &o.warmup},
        {"--sample-every", &o.sample_every},
        {"--http-rate", &o.http_rate},
        {"--http-connections", &o.http_connections},
        {"--slow-browsers", &o.slow_browsers},
    };
    if (auto found = numbers.find(flag); found != numbers.end()) {
      *found->second = std::stoi(value);
    } else if (flag == "--app") {
      o.app = value;
    } else if (flag == "--valgrind") {
      // Made absolute because the program runs in a working directory of its own, where a relative
      // path would mean another place. The report path needs none of this, as the tool writes it
      // itself.
      o.valgrind_log = std::filesystem::absolute(value);
    } else if (flag == "--report") {
      o.report = value;
    } else {
      return std::nullopt;
    }
  }
  // argc includes the program's name, so complete pairs make it odd; "--app x --rate" gives 4 and
  // is refused.
  if (argc % 2 == 0 || o.app.empty() || o.devices < 1 || o.seconds < 1 || o.rate < 0 ||
      o.sample_every < 1 || o.http_connections < 0 || o.http_rate < 0 ||
      (o.slow_browsers != 0 && o.slow_browsers != 1)) {
    return std::nullopt;
  }
  o.app = std::filesystem::absolute(o.app);
  return o;
}

// A private broker with little logging: a debug log of every message would cost as much as the
// program under test.
class Broker {
 public:
  // Returns only when the broker accepts connections. If it exits early or is not reachable within
  // 30 s, its log becomes part of the exception.
  Broker() : port_(free_port()) {
    std::string config = "listener " + std::to_string(port_) +
                         " 127.0.0.1\n"
                         "allow_anonymous true\n"
                         "persistence false\n"
                         "max_queued_messages 0\n"
                         "log_dest stderr\n"
                         "log_type error\nlog_type warning\nlog_type notice\n";
    if (::geteuid() == 0) {
      config += "user root\n";  // it cannot change to its own user in a user namespace
    }
    write_file(dir_ / "mosquitto.conf", config);
    child_.emplace(SpawnOptions{.program = "/usr/sbin/mosquitto",
                                .args = {"-c", (dir_ / "mosquitto.conf").string()},
                                .work_dir = dir_.path(),
                                .stdout_path = dir_ / "broker.out",
                                .stderr_path = dir_ / "broker.log"});
    const auto deadline = Clock::now() + 30s;
    while (!can_connect(kHost, port_)) {
      if (!child_->running() || Clock::now() >= deadline) {
        throw std::runtime_error("mosquitto did not start:\n" + read_file(dir_ / "broker.log"));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string address() const { return kHost + ":" + std::to_string(port_); }
  pid_t pid() const { return child_->pid(); }
  ExitStatus stop() { return child_->stop(); }

 private:
  // Declared before `child_` so that the directory is removed only after the broker's process
  // object is gone.
  TempDir dir_{"lumivar-soak-broker"};
  std::uint16_t port_;
  std::optional<ChildProcess> child_;
};

}  // namespace

// Runs the stages in a fixed order: broker, program, view, browsers, tunnels, devices, measured
// window, closing down, report. Bad options or a taken port give status 2, a program that does not
// start or a failed import 1.
int main(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (!parsed) {
    return usage(argv[0]);
  }
  const Options o = *parsed;
  const bool under_valgrind = !o.valgrind_log.empty();
  // Valgrind's program is many times slower; these are liveness bounds only.
  const auto patience = under_valgrind ? 300s : 60s;
  // Progress goes to standard error, so standard output carries the report alone.
  const auto say = [](const std::string& text) {
    std::fprintf(stderr, "soak: %s\n", text.c_str());
  };

  // The program's port is fixed. Anything already listening there would answer in its place, and
  // the run would measure the wrong process.
  if (can_connect(kHost, kPort)) {
    say("something already serves 127.0.0.1:8149; run this only through bench/soak.sh");
    return 2;
  }
  const std::string load_before = load_average();
  TempDir scratch("lumivar-soak");
  Broker broker;
  say("broker on " + broker.address());

  AppOptions app_options{.args = {"-b"}};
  if (under_valgrind) {
    app_options.binary = "/usr/bin/valgrind";
    // Possibly lost blocks are listed but not counted as errors, so they do not fail the run.
    // Everything behind the program's path is an argument to the program, not to valgrind.
    app_options.args = {"--tool=memcheck",
                        "--leak-check=full",
                        "--show-leak-kinds=definite,indirect,possible",
                        "--errors-for-leak-kinds=definite,indirect",
                        "--num-callers=30",
                        "--log-file=" + o.valgrind_log.string(),
                        o.app.string(),
                        "-b"};
  } else {
    app_options.binary = o.app;
  }
  AppProcess app(app_options);
  if (!app.wait_ready(std::chrono::duration_cast<std::chrono::milliseconds>(patience))) {
    say("the program did not start: " + app.describe());
    return 1;
  }
  // Under valgrind the program runs inside valgrind's process, so the samples then include
  // valgrind's own memory and time.
  const pid_t pid = app.pid();
  say("program serving, pid " + std::to_string(pid) + ", working directory " +
      app.work_dir().string());

  HttpClient http;
  if (const std::string failed = import_view(http); !failed.empty()) {
    say("view import failed: " + failed);
    return 1;
  }

  // Browsers first: a device's tunnel subscribes once its first browser has attached.
  const auto run_start = Clock::now();
  Browsers browsers;
  for (int d = 0; d < o.devices; ++d) {
    const std::string id = device_id(d);
    for (int c = 0; c < o.clients_per_device; ++c) {
      // The expected beginning holds the full id, since a device browser may get its own device's
      // snapshots only. The `/ws/current` browsers below get those of all devices, so their
      // beginning stops after "SOAK".
      browsers.open(Kind::device, "/ws/" + id + "?server=" + broker.address(),
                    R"({"action":"data","uuid":")" + id + "\",", run_start);
      // Spreads the connects out: the default 500 device browsers take at least a second to open.
      std::this_thread::sleep_for(under_valgrind ? 20ms : 2ms);
    }
  }
  for (int c = 0; c < o.current_clients; ++c) {
    browsers.open(Kind::current, "/ws/current", R"({"action":"data","uuid":"SOAK)", run_start);
  }
  if (!browsers.wait_connected(patience)) {
    // Not fatal here. The run goes on, and a browser that never connected fails it through the
    // tally.
    say("not every browser connected in time");
  }
  // Every tunnel connected to the broker before the devices start.
  const auto tunnels_deadline = Clock::now() + patience;
  int tunnels_connected = 0;
  while (Clock::now() < tunnels_deadline) {
    // Counted afresh on every poll. When the time runs out the run continues with the tunnels
    // there are, and their number is logged.
    tunnels_connected = 0;
    for (const auto& t : bridge_tunnels(http)) {
      tunnels_connected += t.value("connected", false) ? 1 : 0;
    }
    if (tunnels_connected >= o.devices) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  say(std::to_string(tunnels_connected) + " tunnels connected; devices start");

  std::optional<Devices> devices;
  // Blocks until every publisher is connected, so that time stays outside the window. Held in an
  // optional so that the publishers can be disconnected at a chosen point later on.
  devices.emplace(broker.address(), o.devices);
  // The slow browsers last, so that the window sees their whole life.
  std::vector<SlowBrowser> slow;
  for (const Kind kind : {Kind::device, Kind::current}) {
    if (o.slow_browsers == 0) {
      break;
    }
    SlowBrowser s;
    s.kind = kind;
    WsOptions ws;
    // The slow device browser watches the first device, side by side with reading browsers, so the
    // run shows whether its backlog harms them.
    ws.target = kind == Kind::device ? "/ws/" + device_id(0) + "?server=" + broker.address()
                                     : "/ws/current";
    ws.receive_buffer = 4096;
    try {
      s.opened = Clock::now();
      s.ws = std::make_unique<WsClient>(ws);
    } catch (const std::exception& e) {
      s.error = e.what();
    }
    slow.push_back(std::move(s));
  }
  // The clock is read and the counts are marked before the first message goes out, so no snapshot
  // caused by the load is missed.
  const auto window_start = Clock::now();
  browsers.mark_window(true);
  devices->start(o.rate, std::chrono::seconds(o.seconds));
  const std::string base = "http://" + kHost + ":" + std::to_string(kPort);
  std::vector<std::unique_ptr<Wrk>> wrk_runs;
  if (o.http_connections > 0) {
    wrk_runs.push_back(std::make_unique<Wrk>(scratch, "views", base + "/api/v1/views", o));
    wrk_runs.push_back(std::make_unique<Wrk>(scratch, "page", base + "/view/", o));
  }

  // Samples until the time is up or the program has ended.
  std::vector<Sample> samples;
  // A connection of its own for sampling. An error there closes only this client, not the one used
  // for the other requests.
  HttpClient sampler;
  bool app_died = false;
  for (int k = 0;; ++k) {
    // Planned from the window's start, so the time a sample takes does not shift the later ones.
    // Times beyond the end are not taken: 300 s in steps of 5 give 61 samples, while 12 s in steps
    // of 5 end the window soon after the sample at 10 s.
    const auto at = window_start + std::chrono::seconds(k * o.sample_every);
    if (at > window_start + std::chrono::seconds(o.seconds)) {
      break;
    }
    std::this_thread::sleep_until(at);
    // Has to come before the sample, which reads the process's entries under /proc.
    if (!app.running()) {
      app_died = true;
      say("the program has ended: " + app.describe());
      break;
    }
    Sample s = take_sample(pid, sampler, seconds_since(window_start),
                           samples.empty() ? nullptr : &samples.back());
    s.snapshots = browsers.snapshots();
    s.published = devices->published();
    samples.push_back(s);
    say("t=" + fixed(s.t, 0) + "s rss=" + fixed(s.rss_mib) +
        "MiB threads=" + std::to_string(s.threads) + " fds=" + std::to_string(s.fds) +
        " cpu=" + fixed(s.cpu_percent, 0) + "% ws=" + std::to_string(s.device_ws) + "/" +
        std::to_string(s.current_ws) + " snapshots=" + std::to_string(s.snapshots) +
        " published=" + std::to_string(s.published));
  }
  // The devices stop before the counts are marked. Snapshots that still arrive afterwards are left
  // out of the window's figures.
  devices->stop();
  browsers.mark_window(false);
  const auto window_end = Clock::now();
  const std::string load_after = load_average();
  const double window = seconds_since(window_start);
  const std::uint64_t published = devices->published();
  const std::uint64_t publish_failures = devices->failures();
  const std::uint64_t publish_stalls = devices->stalls();
  std::vector<WrkResult> wrk;
  for (auto& run : wrk_runs) {
    // wrk was started a little after the window and runs for the full time, so these calls usually
    // wait for its end.
    wrk.push_back(run->finish(patience));
  }

  // What the program counted, before anyone leaves.
  std::uint64_t app_received = 0, app_rejected = 0, app_snapshots = 0;
  if (!app_died && app.running()) {
    try {
      for (const auto& t : bridge_tunnels(http)) {
        app_received += t.value("messages_received", std::uint64_t{0});
        app_rejected += t.value("messages_rejected", std::uint64_t{0});
        app_snapshots += t.value("snapshots_sent", std::uint64_t{0});
      }
    } catch (const std::exception& e) {
      say(std::string("bridge status: ") + e.what());
    }
  }
  const std::int64_t drained_at = unix_millis();
  for (auto& s : slow) {
    drain(s, drained_at, under_valgrind ? 300s : 60s);
  }
  for (auto& s : slow) {
    // Slow browsers that survived are cut off by the tool. They would otherwise keep the program's
    // socket counts above zero in the wait below.
    if (s.ws && !s.dropped) {
      s.ws->drop();
    }
  }
  browsers.close_all(patience);
  devices.reset();
  // Every socket gone, the program has let go of all connections before it is stopped: what a
  // leak check finds then is not held by a live browser.
  long left_device = -1, left_current = -1;
  const auto idle_deadline = Clock::now() + (under_valgrind ? 60s : 10s);
  while (!app_died && app.running() && Clock::now() < idle_deadline) {
    try {
      const std::string text = "\n" + http.get("/metrics").body;
      left_device = metric(text, R"(lumivar_websocket_clients{hub="device"})");
      left_current = metric(text, R"(lumivar_websocket_clients{hub="current"})");
    } catch (const std::exception&) {
      http.close();
    }
    if (left_device == 0 && left_current == 0) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  http.close();  // their kept connections too
  sampler.close();
  std::this_thread::sleep_for(1s);

  // The program ends as it would be ended by a service manager.
  std::optional<ExitStatus> app_status;
  if (app.running()) {
    ::kill(pid, SIGTERM);
    app_status = app.wait_exit(under_valgrind ? 600s : 30s);
  }
  // Reached when the program outlasted the signal and also when it had ended earlier. Either way a
  // status is there for the report, which uses it without a check.
  if (!app_status) {
    app_status = app.stop();
  }
  const std::string app_err = app.text(Stream::err);
  broker.stop();

  // --- the report ---
  std::vector<std::string> failures;
  if (app_died) {
    failures.push_back("the program ended during the run: " + app_status->to_string());
  }
  // Plain browser fields are read from here on; that is allowed because close_all has joined the
  // threads. A kind without browsers gets no entry.
  std::map<Kind, Tally> tally;
  for (const auto& b : browsers.all()) {
    Tally& t = tally[b->kind];
    ++t.opened;
    t.connected += b->connected ? 1 : 0;
    t.dropped += b->dropped ? 1 : 0;
    // A dropped browser's error text only describes the drop, so it is not counted again as a
    // failure. Bad frames count in any case.
    const bool failed = !b->connected || b->bad_frames > 0 || (!b->dropped && !b->error.empty());
    t.errors += failed ? 1 : 0;
    t.bad_frames += b->bad_frames;
    if (b->connected) {
      // A browser dropped during the window stays in with the snapshots it got until then, which
      // pulls the minimum down.
      t.snapshots.push_back(b->after_window - b->before_window);
    }
    t.max_gap = std::max(t.max_gap, b->max_gap);
    for (const auto& [at, gap] : b->gaps) {
      // A gap belongs to the window in which it ended, so one that began before the devices
      // started and ended after is included.
      if (at > window_start && at <= window_end) {
        t.window_gaps.push_back(gap);
      }
    }
    if ((b->dropped || failed) && t.problems.size() < 10) {
      t.problems.push_back("`" + b->target + "`: " +
                           (b->dropped ? "dropped at " + fixed(b->dropped_at) + " s into the run, "
                                       : std::string()) +
                           b->error);
    }
  }
  std::size_t reading_dropped = 0, reading_errors = 0;
  for (const auto& [kind, t] : tally) {
    reading_dropped += t.dropped;
    reading_errors += t.errors;
  }
  if (reading_dropped > 0) {
    failures.push_back(std::to_string(reading_dropped) + " reading browser(s) dropped");
  }
  if (reading_errors > 0) {
    failures.push_back(std::to_string(reading_errors) + " reading browser(s) failed");
  }
  if (left_device > 0 || left_current > 0) {
    failures.push_back("the program still counted WebSockets after every browser had gone");
  }
  // Stays true when no slow browsers were asked for. A survivor only changes the report's wording
  // and adds a note; it is not a failure.
  bool slow_all_dropped = true;
  for (const auto& s : slow) {
    slow_all_dropped = slow_all_dropped && s.dropped;
  }
  for (const auto& w : wrk) {
    if (w.socket_errors() > 0) {
      failures.push_back("wrk on " + w.url + ": " + std::to_string(w.socket_errors()) +
                         " socket error(s)");
    }
    // Zero requests count as a failure even with a clean exit, since the route then got no load.
    if (!w.status || w.status->signaled || w.status->code != 0 || w.requests == 0) {
      failures.push_back("wrk on " + w.url + " did not finish normally");
    }
  }
  std::optional<LeakSummary> leaks;
  if (under_valgrind) {
    try {
      leaks = parse_valgrind(read_file(o.valgrind_log));
    } catch (const std::runtime_error&) {
      // A log that cannot be read is treated like one without a summary and fails the run below.
      leaks = LeakSummary{};
    }
    if (!leaks->found) {
      failures.push_back("valgrind wrote no leak summary");
    }
    if (leaks->errors > 0) {
      failures.push_back("memcheck reported " + std::to_string(leaks->errors) +
                         " error(s), lost memory included");
    }
  }

  std::ostringstream r;
  r << "# Lumivar soak run\n\n";
  r << "## Parameters\n\n| parameter | value |\n|---|---|\n";
  r << "| program | `" << o.app.string() << "`"
    << (under_valgrind ? " under valgrind memcheck" : "") << " |\n";
  r << "| devices | " << o.devices << " |\n";
  r << "| device WebSockets | " << o.devices * o.clients_per_device << " (" << o.clients_per_device
    << " per device) |\n";
  r << "| `/ws/current` WebSockets | " << o.current_clients << " |\n";
  r << "| slow browsers (never read) | " << slow.size()
    << " (one per kind, 4 KiB receive buffer) |\n";
  // The size is that of message 0. Later ones differ by a few bytes, as their numbers have more or
  // fewer digits.
  r << "| device messages | " << o.rate << " msg/s per device, " << o.devices * o.rate
    << " msg/s in all, " << device_message(device_id(0), 0).size() << " bytes each |\n";
  r << "| duration | " << o.seconds << " s (measured window " << fixed(window) << " s), warm-up "
    << o.warmup << " s, samples every " << o.sample_every << " s |\n";
  r << "| wrk | " << o.http_connections << " connections per URL, "
    << (o.http_rate > 0 ? "paced to about " + std::to_string(o.http_rate) + " req/s per URL"
                        : std::string("unpaced"))
    << " |\n";
  r << "| machine | " << std::thread::hardware_concurrency()
    << " cores, shared with other work; load average (1/5/15 min) " << load_before
    << " before the run, " << load_after << " at its end |\n\n";

  r << "## WebSocket clients\n\n";
  r << "Snapshots are those received during the measured window.\n\n";
  r << "| kind | opened | connected | dropped | errors | snapshots min | median | max | "
       "longest gap (s) |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& [kind, t] : tally) {
    // For a kind without any connected browser both iterators are the end, so they are
    // dereferenced only after the emptiness check.
    const auto [lo, hi] = std::minmax_element(t.snapshots.begin(), t.snapshots.end());
    r << "| " << kind_name(kind) << " | " << t.opened << " | " << t.connected << " | " << t.dropped
      << " | " << t.errors << " | " << (t.snapshots.empty() ? 0 : *lo) << " | "
      << median(t.snapshots) << " | " << (t.snapshots.empty() ? 0 : *hi) << " | "
      << fixed(t.max_gap, 2) << " |\n";
  }
  for (const auto& s : slow) {
    r << "| slow " << kind_name(s.kind) << " | 1 | " << (s.ws ? 1 : 0) << " | "
      << (s.dropped ? 1 : 0) << " | " << (s.error.empty() ? 0 : 1) << " | " << s.buffered
      << " (made before it was read) | | | |\n";
  }
  // The rhythm the browsers saw, and what serving them cost.
  const double window_cpu =
      samples.size() < 2 ? 0
                         : 100.0 * (samples.back().cpu_seconds - samples.front().cpu_seconds) /
                               (samples.back().t - samples.front().t);
  r << "\n| kind | snapshot interval p50 (ms) | p99 (ms) | max (ms) |\n|---|---:|---:|---:|\n";
  for (const auto& [kind, t] : tally) {
    r << "| " << kind_name(kind) << " | " << fixed(1000 * percentile(t.window_gaps, 50), 0) << " | "
      << fixed(1000 * percentile(t.window_gaps, 99), 0) << " | "
      << fixed(1000 * percentile(t.window_gaps, 100), 0) << " |\n";
  }
  r << "\nThe program's CPU over the window: " << fixed(window_cpu) << " % of one core.\n";
  if (tally.contains(Kind::device)) {
    say("fan-out: cpu " + fixed(window_cpu) + "% of one core; device snapshot interval p50 " +
        fixed(1000 * percentile(tally[Kind::device].window_gaps, 50), 0) + " ms, p99 " +
        fixed(1000 * percentile(tally[Kind::device].window_gaps, 99), 0) + " ms");
  }
  // A yardstick for the reader; nothing is checked against it. A window of 300 s gives 300 / 0.3 =
  // 1000 snapshots, and with 50 devices 50000 on `/ws/current`.
  r << "\nA device browser can expect about " << fixed(window / 0.3, 0)
    << " snapshots in the window (one per 300 ms), a `/ws/current` browser about " << o.devices
    << " times that.\n\n";
  r << "**Only the slow clients were dropped: "
    << (reading_dropped == 0 && slow_all_dropped ? "yes" : "no")
    << "** (reading browsers dropped: " << reading_dropped << "; slow browsers dropped: "
    << std::count_if(slow.begin(), slow.end(), [](const auto& s) { return s.dropped; }) << " of "
    << slow.size() << ").\n";
  for (const auto& [kind, t] : tally) {
    for (const auto& p : t.problems) {
      r << "- " << p << "\n";
    }
  }
  for (const auto& s : slow) {
    if (!s.error.empty()) {
      r << "- slow " << kind_name(s.kind) << ": " << s.error << "\n";
    }
    // When the program let it go, as its WebSocket count of that kind tells.
    const auto count = [&s](const Sample& x) {
      return s.kind == Kind::device ? x.device_ws : x.current_ws;
    };
    // Slightly negative, because the slow browsers are opened just before the window begins.
    const double opened = std::chrono::duration<double>(s.opened - window_start).count();
    for (std::size_t i = 1; i < samples.size() && s.ws; ++i) {
      // The first sample serves as the reference. With counts of 501, 501 and 500 at 0, 5 and 10
      // s, the fall lies between 5 and 10 s. Unreadable counts are skipped. The count covers all
      // sockets of the kind, so a lost reading browser would show up the same way.
      if (count(samples[i]) >= 0 && count(samples[i]) < count(samples[0])) {
        r << "- slow " << kind_name(s.kind) << ": opened at " << fixed(opened)
          << " s; the program's count of such sockets fell between " << fixed(samples[i - 1].t)
          << " s and " << fixed(samples[i].t) << " s (" << fixed(samples[i - 1].t - opened)
          << " to " << fixed(samples[i].t - opened) << " s after it was opened).\n";
        break;
      }
    }
  }

  r << "\n## Device messages\n\n| | count |\n|---|---:|\n";
  r << "| published by the devices | " << published << " |\n";
  // Limited to the requested seconds because the devices stop by themselves then, while the window
  // also holds the last sample. With the defaults it is 50 * 50 * 300 = 750000.
  r << "| expected (rate × window) | "
    << static_cast<std::uint64_t>(o.rate * o.devices * std::min<double>(window, o.seconds))
    << " |\n";
  r << "| publish failures | " << publish_failures << " |\n";
  r << "| publishers held up over 10 s | " << publish_stalls << " |\n";
  r << "| received by the program's tunnels | " << app_received << " |\n";
  r << "| rejected by the program | " << app_rejected << " |\n";
  r << "| snapshots made by the program | " << app_snapshots << " |\n\n";

  r << "## HTTP load (wrk)\n\n";
  r << "| URL | requests | req/s | non-2xx/3xx | socket errors (connect/read/write/timeout) | "
       "latency avg | p50 | p99 | max |\n|---|---:|---:|---:|---|---:|---:|---:|---:|\n";
  for (const auto& w : wrk) {
    const auto pct = [&w](const char* p) {
      auto it = w.percentiles.find(p);
      return it == w.percentiles.end() ? std::string("-") : it->second;
    };
    r << "| " << w.url << " | " << w.requests << " | " << fixed(w.requests_per_second) << " | "
      << w.non_2xx_3xx << " | " << w.connect_errors << "/" << w.read_errors << "/" << w.write_errors
      << "/" << w.timeouts << " | " << w.latency_avg << " | " << pct("50%") << " | " << pct("99%")
      << " | " << w.latency_max << " |\n";
  }

  r << "\n## The program's process over time\n\n";
  r << "| t (s) | RSS (MiB) | peak RSS (MiB) | threads | fds | CPU (% of a core) | device WS | "
       "current WS | snapshots received | messages published |\n"
       "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& s : samples) {
    r << "| " << fixed(s.t, 0) << " | " << fixed(s.rss_mib) << " | " << fixed(s.hwm_mib) << " | "
      << s.threads << " | " << s.fds << " | " << fixed(s.cpu_percent, 0) << " | " << s.device_ws
      << " | " << s.current_ws << " | " << s.snapshots << " | " << s.published << " |\n";
  }
  std::vector<double> xs, rss;
  // Points into `samples`, which is no longer changed from here on.
  const Sample* first = nullptr;
  for (const auto& s : samples) {
    if (s.t >= o.warmup) {
      first = first == nullptr ? &s : first;
      xs.push_back(s.t);
      rss.push_back(s.rss_mib);
    }
  }
  r << "\n### Growth after the warm-up (" << o.warmup << " s)\n\n";
  // A first sample past the warm-up means `samples` is not empty, so back() is valid behind the
  // first test. If that sample is also the last, there is no span to compare.
  if (first != nullptr && first != &samples.back()) {
    const Sample& last = samples.back();
    r << "| | at " << fixed(first->t, 0) << " s | at " << fixed(last.t, 0)
      << " s | change |\n|---|---:|---:|---:|\n";
    r << "| RSS (MiB) | " << fixed(first->rss_mib) << " | " << fixed(last.rss_mib) << " | "
      << fixed(last.rss_mib - first->rss_mib, 2) << " |\n";
    r << "| threads | " << first->threads << " | " << last.threads << " | "
      << last.threads - first->threads << " |\n";
    r << "| fds | " << first->fds << " | " << last.fds << " | " << last.fds - first->fds << " |\n";
    // The slope is in MiB per second; times 60 and 1024 it is KiB per minute, so 0.001 MiB/s reads
    // as 61 KiB/min.
    r << "\nRSS trend after the warm-up (least squares): " << fixed(slope(xs, rss) * 60 * 1024, 0)
      << " KiB/min";
    // The second half alone tells whether the growth levels off.
    const std::size_t half = xs.size() / 2;
    // A line needs two points. Two samples leave one for the second half and this part is left
    // out; three leave two.
    if (xs.size() - half >= 2) {
      const std::vector<double> late_x(xs.begin() + static_cast<std::ptrdiff_t>(half), xs.end());
      const std::vector<double> late_rss(rss.begin() + static_cast<std::ptrdiff_t>(half),
                                         rss.end());
      r << "; over its second half (from " << fixed(late_x.front(), 0)
        << " s): " << fixed(slope(late_x, late_rss) * 60 * 1024, 0) << " KiB/min, a change of "
        << fixed(late_rss.back() - late_rss.front(), 2) << " MiB";
    }
    r << ".\n";
  } else {
    r << "Too few samples after the warm-up.\n";
  }

  r << "\n## The program's end\n\n";
  r << "WebSockets the program still counted after every browser had gone: device " << left_device
    << ", current " << left_current << ".\n\n";
  r << "Stopped with SIGTERM after the browsers had closed: " << app_status->to_string() << ".\n\n";
  r << app_log_summary(app_err);
  if (leaks) {
    r << "\n## Valgrind memcheck\n\nLog: `" << o.valgrind_log.string() << "`. ";
    r << (leaks->terminated_by.empty() ? std::string("The process was not ended by a signal.")
                                       : "The process ended by " + leaks->terminated_by + ".")
      << "\n\n| kind | bytes | blocks |\n|---|---:|---:|\n";
    for (const auto& [kind, v] : leaks->kinds) {
      r << "| " << kind << " | " << v.first << " | " << v.second << " |\n";
    }
    r << "\nMemcheck errors: " << leaks->errors << " from " << leaks->error_contexts
      << " contexts (the loss records counted as errors are the definitely and indirectly lost "
         "ones).\n";
    // Gathers the possibly lost records by place, as pointers into `leaks->records`, which has to
    // stay unchanged meanwhile.
    std::map<std::string, std::vector<const LossRecord*>> possibly;
    for (const auto& rec : leaks->records) {
      if (rec.kind == "possibly") {
        possibly[rec.where].push_back(&rec);
      }
    }
    if (!possibly.empty()) {
      r << "\n### Possibly lost, by the first frame in the program's own code (or library)\n\n"
           "| where | records | bytes | blocks |\n|---|---:|---:|---:|\n";
      for (const auto& [where, recs] : possibly) {
        std::uint64_t bytes = 0, blocks = 0;
        for (const auto* rec : recs) {
          bytes += rec->bytes;
          blocks += rec->blocks;
        }
        std::string text = where.empty() ? std::string("?") : where;
        std::replace(text.begin(), text.end(), '|', '/');
        r << "| `" << text << "` | " << recs.size() << " | " << bytes << " | " << blocks << " |\n";
      }
    }
    std::size_t shown = 0;
    for (const auto& rec : leaks->records) {
      // Shows at most 20 records in full. The heading and the opening fence are written with the
      // first one only, and the fence is closed below only if there was one.
      if (rec.kind == "possibly" || shown == 20) {
        continue;
      }
      if (shown++ == 0) {
        r << "\n### Definitely and indirectly lost records\n\n```\n";
      }
      r << rec.text << "\n";
    }
    if (shown > 0) {
      r << "```\n";
    }
  }

  r << "\n## Verdict\n\n";
  if (failures.empty()) {
    r << "PASS: no reading browser was dropped or failed, and wrk saw no socket error.\n";
  } else {
    r << "FAIL:\n";
    for (const auto& f : failures) {
      r << "- " << f << "\n";
    }
  }
  if (!slow_all_dropped) {
    r << "\nNote: not every slow browser was dropped within the run.\n";
  }
  std::cout << r.str();
  // The file gets the same text as standard output, and an existing one is replaced.
  if (!o.report.empty()) {
    std::ofstream(o.report) << r.str();
  }
  return failures.empty() ? 0 : 1;
}
