// Throughput of one MQTT tunnel (read, format by the view's rules, cache) beside a raw MQTT
// subscriber that only counts, on the same broker in the same run. A publisher sends device
// messages as fast as the broker takes them.
//
// The publisher and the raw subscriber run in child processes of their own: Paho's C library
// delivers the messages of every client of a process on one thread, so a subscriber in the
// tunnel's process would be held up whenever the tunnel's reader queue is full.
//
// The rules come from a real view library (hmi.db and a view directory in a scratch directory)
// whose view has a synthetic view-info.json of about 1 MB with 200 data rules. One phase reads
// them through the direct catalog, which reads and parses the description for every message;
// the other through the caching catalog the program uses.
//
// Usage: bridge_bench --broker HOST:PORT [--seconds N] [--dir DIR]   (see bridge_bench.sh)
#include <mqtt/async_client.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/data_cache.h"
#include "bridge/formatter.h"
#include "bridge/mqtt_tunnel.h"
#include "bridge/random_string.h"
#include "json/reader.h"
#include "library/selected.h"
#include "library/view_catalog.h"
#include "library/view_library.h"
#include "store/database.h"

namespace {

using namespace lumivar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRules = 200;
constexpr std::size_t kDescriptionBytes = 1'000'000;
const std::string kDevice = "BENCH";

// The 200 rule keys: 100 indexed keys (data_10001..data_10100) and data_1..data_100.
std::string rule_key(int i) {
  return i < 100 ? "data_" + std::to_string(10001 + i) : "data_" + std::to_string(i - 99);
}

void write_description(const std::filesystem::path& path) {
  static const char* kinds[] = {"number", "enum", "boo", "text"};
  std::ostringstream out;
  out << R"({"name":"bench","device_name":"bench device","version":3,"code":"B1",)"
      << R"("company_id":"c","data_definitions":[)";
  for (int i = 0; i < kRules; ++i) {
    out << (i ? "," : "") << R"({"id":"d)" << i << R"(","key":")" << rule_key(i)
        << R"(","name":"point )" << i << R"(","rule_name":"r","suffix":"°C","decimal_name":"",)"
        << R"("rule":")" << kinds[i % 4] << R"(","decimal":)" << (i % 3)
        << R"(,"values":[{"value":"0","desc":"Off"},{"value":"1","desc":"On"},)"
        << R"({"value":"2","desc":"Fault"}]})";
  }
  out << R"(],"alarm_definitions":[],"meta_info":{"id":"m","name":"bench","projectData":)"
      << R"({"assets":[],"styles":[],"symbols":[],"pages":[{"name":"main","type":"main",)"
      << R"("id":"p","frames":[{"id":"f","component":{"type":"wrapper","components":[)";
  // Design-tool project data fills the rest of the file, as it does in real views.
  for (int n = 0; out.tellp() < static_cast<std::streamoff>(kDescriptionBytes); ++n) {
    out << (n ? "," : "") << R"({"type":"text","attributes":{"id":"c)" << n
        << R"(","c-dataField":")" << rule_key(n % kRules)
        << R"(","c-animate-options":"{\"blink\":false,\"color\":\"#00ff00\"}"},)"
        << R"("textContent":"value )" << n << R"(","cmpName":"label"})";
  }
  out << "]}}]}]}}}";
  std::ofstream(path, std::ios::binary) << out.str();
}

// What the view library derives from a description: one rule per data definition.
Result<std::vector<library::DataRule>> rules_from(const std::string& text) {
  Result<json::Value> parsed = json::parse_strict(text);
  if (!parsed) {
    return make_error(parsed.error());
  }
  std::vector<library::DataRule> rules;
  for (const json::Value& d : (*parsed)["data_definitions"]) {
    library::DataRule rule;
    rule.Key = d["key"].get<std::string>();
    rule.Name = d["name"].get<std::string>();
    rule.Rule = d["rule"].get<std::string>();
    rule.Decimal = d["decimal"].is_number() ? d["decimal"].get<std::int64_t>() : 0;
    for (const json::Value& v : d["values"]) {
      rule.Values.push_back({v["value"].get<std::string>(), v["desc"].get<std::string>()});
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string device_message(int n) {
  std::string data;
  for (int i = 0; i < kRules; ++i) {
    data += (i ? "," : "") + ("\"" + rule_key(i) + "\":") + std::to_string((n + i) % 4) + "." +
            std::to_string(i % 10) + "5";
  }
  for (int s = 1; s <= 8; ++s) {  // a few indexed sub-keys
    data += ",\"data_10001_0" + std::to_string(s) + "\":" + std::to_string(s);
  }
  return R"({"action":"data","uuid":")" + kDevice + R"(","time":1700000000000,"data":{)" + data +
         "}}";
}

// A forked helper that counts something (messages published or received) and tells the count
// when asked. Forked before the parent starts any thread.
class Counter {
 public:
  template <typename Body>
  explicit Counter(Body body) {
    int ask[2];
    int tell[2];
    if (::pipe(ask) != 0 || ::pipe(tell) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(tell[0]);
      std::atomic<std::uint64_t> count{0};
      std::jthread work([&](std::stop_token stop) { body(count, stop); });
      char command = 0;
      while (::read(ask[0], &command, 1) == 1 && command == 'c') {
        const std::uint64_t now = count.load();
        if (::write(tell[1], &now, sizeof now) != sizeof now) {
          break;
        }
      }
      work.request_stop();
      work.join();
      std::_Exit(0);
    }
    ::close(ask[0]);
    ::close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
  }
  ~Counter() {
    ::close(ask_);  // the child ends at end-of-file
    ::close(tell_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  std::uint64_t count() {
    const char command = 'c';
    std::uint64_t now = 0;
    if (::write(ask_, &command, 1) != 1 || ::read(tell_, &now, sizeof now) != sizeof now) {
      std::fprintf(stderr, "counter child is gone\n");
      std::exit(1);
    }
    return now;
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};

void connect_client(mqtt::async_client& client) {
  client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
}

// Publishes device messages as fast as the broker takes them.
void publish_forever(const std::string& broker, std::atomic<std::uint64_t>& count,
                     const std::stop_token& stop) {
  mqtt::async_client publisher("tcp://" + broker, "pub-" + bridge::RandomString(8));
  connect_client(publisher);
  std::vector<std::string> messages;
  for (int n = 0; n < 16; ++n) {
    messages.push_back(device_message(n));
  }
  const std::string topic = "frontend/" + kDevice + "/data";
  for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
    const std::string& body = messages[n % messages.size()];
    auto token = publisher.publish(topic, body.data(), body.size(), 0, false);
    if (n % 64 == 63) {
      token->wait();  // bounds what the client holds unsent
    }
    count.fetch_add(1, std::memory_order_relaxed);
  }
  publisher.disconnect()->wait();
}

// Counts the device's messages and does nothing else.
void count_forever(const std::string& broker, std::atomic<std::uint64_t>& count,
                   const std::stop_token& stop) {
  mqtt::async_client subscriber("tcp://" + broker, "raw-" + bridge::RandomString(8));
  subscriber.set_message_callback(
      [&](mqtt::const_message_ptr) { count.fetch_add(1, std::memory_order_relaxed); });
  connect_client(subscriber);
  subscriber.subscribe("frontend/" + kDevice + "/data", 0)->wait();
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(50ms);
  }
  subscriber.disconnect()->wait();
}

struct Phase {
  double seconds = 0;
  std::uint64_t published = 0;
  std::uint64_t raw = 0;
  std::uint64_t tunnel = 0;
};

Phase run_phase(const std::string& broker, const library::DataRulesSource& rules_source,
                std::chrono::seconds window, Counter& published, Counter& raw) {
  std::atomic<std::uint64_t> processed{0};
  bridge::DataCacheRegistry cache;
  bridge::MessageQueue from_device(bridge::kDeviceQueueCapacity);
  bridge::ReaderDeps deps{cache,
                          [&](std::string_view id) {
                            auto rules = rules_source(id);
                            processed.fetch_add(1, std::memory_order_relaxed);
                            return rules;
                          },
                          from_device};
  // A browser is attached: snapshots go out every 300 ms and are taken at once.
  std::jthread browser([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      from_device.pop_for(50ms);
    }
  });
  bridge::MqttTunnelRegistry tunnels(deps);
  auto tunnel = tunnels.startMqtt(broker, kDevice);
  tunnel->activeWs().fetch_add(1);

  const auto warm_deadline = Clock::now() + 30s;
  while (processed.load() == 0 && Clock::now() < warm_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);  // the reader queue fills up
  const Phase start{0, published.count(), raw.count(), processed.load()};
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const Phase end{0, published.count(), raw.count(), processed.load()};
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  tunnel->activeWs().fetch_sub(1);
  return Phase{seconds, end.published - start.published, end.raw - start.raw,
               end.tunnel - start.tunnel};
}

void report(const char* title, const Phase& p) {
  const double raw_rate = static_cast<double>(p.raw) / p.seconds;
  const double tunnel_rate = static_cast<double>(p.tunnel) / p.seconds;
  std::printf("%s\n", title);
  std::printf("  published          %10.0f msg/s\n", static_cast<double>(p.published) / p.seconds);
  std::printf("  raw subscriber     %10.0f msg/s\n", raw_rate);
  std::printf("  tunnel (formatted) %10.1f msg/s\n", tunnel_rate);
  std::printf("  ratio raw/tunnel   %10.1f\n", tunnel_rate > 0 ? raw_rate / tunnel_rate : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string broker;
  int seconds = 10;
  int format_only = 0;  // messages to format without a broker (for profiling), 0: the benchmark
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "lumivar-bridge-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--broker") {
      broker = argv[i + 1];
    } else if (flag == "--seconds") {
      seconds = std::stoi(argv[i + 1]);
    } else if (flag == "--format-only") {
      format_only = std::stoi(argv[i + 1]);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    }
  }
  if (broker.empty() && format_only == 0) {
    std::fprintf(stderr,
                 "usage: %s --broker HOST:PORT [--seconds N] [--dir DIR]\n"
                 "       %s --format-only COUNT [--dir DIR]\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::filesystem::create_directories(dir);
  const auto description = dir / "view-info.json";
  write_description(description);
  const std::string text = read_file(description);
  const auto check = rules_from(text);
  if (!check || check->size() != kRules) {
    std::fprintf(stderr, "bad synthetic description: %s\n", check.error().c_str());
    return 1;
  }
  std::printf("view-info.json: %zu bytes, %zu rules; message: %zu bytes; window %d s\n",
              text.size(), check->size(), device_message(0).size(), seconds);

  // Forked before this process starts any thread.
  std::optional<Counter> raw;
  std::optional<Counter> published;
  if (format_only == 0) {
    raw.emplace([&](std::atomic<std::uint64_t>& count, const std::stop_token& stop) {
      count_forever(broker, count, stop);
    });
    published.emplace([&](std::atomic<std::uint64_t>& count, const std::stop_token& stop) {
      publish_forever(broker, count, stop);
    });
  }

  // A library in the scratch directory with the one view, which becomes the default.
  const auto view_dir = dir / "hmi-device-views" / "bench";
  std::filesystem::create_directories(view_dir);
  std::filesystem::copy_file(description, view_dir / "view-info.json",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(view_dir / "index.html") << "<html></html>";
  auto database = store::Database::open(dir / "hmi.db");
  if (!database) {
    std::fprintf(stderr, "hmi.db: %s\n", database.error().c_str());
    return 1;
  }
  library::ViewLibrary direct(
      **database, dir,
      std::make_unique<library::DirectViewCatalog>(**database, dir / "hmi-device-views"));
  library::ViewLibrary cached(**database, dir);
  direct.ScanLocalViews();
  const auto rules_now = library::GetDataRules(cached, kDevice);
  if (!rules_now || rules_now->size() != kRules) {
    std::fprintf(stderr, "the library gives no rules: %s\n",
                 rules_now ? "wrong count" : rules_now.error().c_str());
    return 1;
  }

  if (format_only > 0) {
    // The reader task's work on one message, without MQTT: under callgrind this gives
    // repeatable instruction counts of the hot path.
    bridge::DataCacheRegistry cache;
    bridge::MessageQueue from_device(bridge::kDeviceQueueCapacity);
    const bridge::ReaderDeps deps{cache, library::MakeDataRulesSource(cached), from_device};
    std::vector<std::string> messages;
    for (int n = 0; n < 16; ++n) {
      messages.push_back(device_message(n));
    }
    const std::string server = "127.0.0.1:1883";
    // A description is trusted once it has not changed for a moment.
    std::this_thread::sleep_for(library::CachingViewCatalog::kSettle + 100ms);
    const auto t0 = Clock::now();
    for (int n = 0; n < format_only; ++n) {
      bridge::process_message(messages[n % messages.size()], server, deps);
    }
    const double seconds_taken = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("formatted %d messages: %.1f us each\n", format_only,
                seconds_taken * 1e6 / format_only);
    return 0;
  }

  const Phase per_message = run_phase(broker, library::MakeDataRulesSource(direct),
                                      std::chrono::seconds(seconds), *published, *raw);
  report("direct catalog (description read and parsed for every message):", per_message);

  const Phase kept = run_phase(broker, library::MakeDataRulesSource(cached),
                               std::chrono::seconds(seconds), *published, *raw);
  report("caching catalog (as the program runs):", kept);
  return 0;
}
