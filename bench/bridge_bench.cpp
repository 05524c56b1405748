// Throughput and CPU cost of one MQTT tunnel (read, format by the view's rules, cache, with a
// browser attached) against a raw MQTT subscriber that only counts, on the same broker in one
// run, in alternating windows: the raw subscriber is subscribed only in its windows and the
// tunnel exists only in its own, so the two never share the machine's two cores.
//
// Publishers: several connections of a child process, each a plain TCP socket that writes MQTT
// PUBLISH packets (QoS 0) back to back, with no client library and no wait per message: the
// broker is the limit. The raw subscriber is a Paho client in another child process: Paho's C
// library delivers the messages of every client of a process on one thread.
//
// CPU per message: this process's user and system time (/proc/self/stat) over the tunnel's
// windows, divided by the messages its reader formatted (and, beside it, by those its
// subscription took in).
//
// The rules come from a real view library (hmi.db and a view directory in a scratch directory)
// whose view has a synthetic view-info.json of about 1 MB with 200 data rules, read through the
// caching catalog as the program does.
//
// Usage: bridge_bench --broker HOST:PORT [--seconds N] [--rounds N] [--dir DIR]
//        bridge_bench --format-only COUNT [--dir DIR]
#include <arpa/inet.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_view.h"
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

// A forked helper that counts something (messages published or received) and tells the count
// when asked; it can be told to pause and to resume its work. Forked before the parent starts any
// thread.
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
      std::atomic<bool> active{false};
      std::jthread work([&](std::stop_token stop) { body(count, active, stop); });
      char command = 0;
      while (::read(ask[0], &command, 1) == 1) {
        if (command == 'r' || command == 'p') {
          active.store(command == 'r');
          continue;
        }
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
    tell('c');
    std::uint64_t now = 0;
    if (::read(tell_, &now, sizeof now) != sizeof now) {
      std::fprintf(stderr, "counter child is gone\n");
      std::exit(1);
    }
    return now;
  }
  void resume() { tell('r'); }
  void pause() { tell('p'); }

 private:
  void tell(char command) {
    if (::write(ask_, &command, 1) != 1) {
      std::fprintf(stderr, "counter child is gone\n");
      std::exit(1);
    }
  }

  pid_t pid_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};

void connect_client(mqtt::async_client& client) {
  client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
}

// MQTT 3.1.1 packets, as much of them as a QoS 0 publisher needs.
void append_length(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<unsigned char>(length % 128);
    length /= 128;
    if (length > 0) {
      byte |= 0x80;
    }
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

void append_text(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.append(text);
}

std::string connect_packet(std::string_view client_id) {
  std::string body;
  append_text(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // no keep-alive: the publisher never idles
  body.push_back(0);
  append_text(body, client_id);
  std::string packet(1, '\x10');
  append_length(packet, body.size());
  return packet + body;
}

std::string publish_packet(std::string_view topic, std::string_view payload) {
  std::string packet(1, '\x30');  // PUBLISH, QoS 0, not retained
  append_length(packet, 2 + topic.size() + payload.size());
  append_text(packet, topic);
  packet.append(payload);
  return packet;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A plain TCP connection to the broker that has sent CONNECT and read CONNACK; -1 on failure.
int connect_raw(const std::string& broker, std::string_view client_id) {
  const std::size_t colon = broker.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(broker.substr(colon + 1))));
  if (::inet_pton(AF_INET, broker.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  char ack[4] = {};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !write_all(fd, connect_packet(client_id)) || ::recv(fd, ack, sizeof ack, MSG_WAITALL) != 4 ||
      ack[0] != 0x20 || ack[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr int kPublishers = 3;

// Publishes device messages as fast as the broker takes them: kPublishers connections, each
// writing batches of 16 messages (QoS 0, nothing awaited) back to back.
void publish_forever(const std::string& broker, std::atomic<std::uint64_t>& count,
                     const std::stop_token& stop) {
  const std::string topic = "frontend/" + bench::kDevice + "/data";
  constexpr int kBatch = 16;
  std::string batch;
  for (int n = 0; n < kBatch; ++n) {
    batch += publish_packet(topic, bench::device_message(n));
  }
  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      const int fd =
          connect_raw(broker, "pub-" + std::to_string(p) + "-" + bridge::RandomString(8));
      if (fd < 0) {
        std::fprintf(stderr, "publisher %d cannot connect\n", p);
        return;
      }
      while (!stop.stop_requested() && write_all(fd, batch)) {
        count.fetch_add(kBatch, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
}

// Counts the device's messages and does nothing else; subscribed only while active.
void count_forever(const std::string& broker, std::atomic<std::uint64_t>& count,
                   const std::atomic<bool>& active, const std::stop_token& stop) {
  mqtt::async_client subscriber("tcp://" + broker, "raw-" + bridge::RandomString(8));
  subscriber.set_message_callback(
      [&](mqtt::const_message_ptr) { count.fetch_add(1, std::memory_order_relaxed); });
  connect_client(subscriber);
  const std::string topic = "frontend/" + bench::kDevice + "/data";
  bool subscribed = false;
  while (!stop.stop_requested()) {
    if (active.load() != subscribed) {
      subscribed = active.load();
      if (subscribed) {
        subscriber.subscribe(topic, 0)->wait();
      } else {
        subscriber.unsubscribe(topic)->wait();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  subscriber.disconnect()->wait();
}

// User and system time of this process so far, in seconds.
double process_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold spaces) start past its closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      user = std::stoull(field);
    } else if (i == 15) {
      system = std::stoull(field);
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Window {
  double seconds = 0;
  std::uint64_t published = 0;
  std::uint64_t received = 0;   // raw: counted; tunnel: taken in by its subscription
  std::uint64_t formatted = 0;  // tunnel only
  double cpu_seconds = 0;       // tunnel only: this process

  Window& operator+=(const Window& w) {
    seconds += w.seconds;
    published += w.published;
    received += w.received;
    formatted += w.formatted;
    cpu_seconds += w.cpu_seconds;
    return *this;
  }
};

constexpr auto kSettle = 1s;  // after a subscription starts, before its window

Window raw_window(std::chrono::seconds length, Counter& published, Counter& raw) {
  raw.resume();
  std::this_thread::sleep_for(kSettle);
  const std::uint64_t published0 = published.count();
  const std::uint64_t raw0 = raw.count();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  Window w;
  w.published = published.count() - published0;
  w.received = raw.count() - raw0;
  w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  raw.pause();
  return w;
}

// What the tunnel's counters say it has taken in and formatted.
struct TunnelCounts {
  std::uint64_t received = 0;
  std::uint64_t formatted = 0;
};

TunnelCounts tunnel_counts(const bridge::MQTunnel& tunnel) {
  const bridge::TunnelStatus status = tunnel.status();
  // Whatever was taken in and is neither dropped nor still queued has been through the reader.
  return {status.messages_received,
          status.messages_received - status.messages_dropped - status.reader_queue};
}

Window tunnel_window(const std::string& broker, library::ViewLibrary& library,
                     std::chrono::seconds length, Counter& published) {
  bridge::DataCacheRegistry cache;
  bridge::MessageQueue from_device(bridge::kDeviceQueueCapacity);
  const bridge::ReaderDeps deps{
      .cache = cache,
      .rules = library::MakeDataRulesSource(library),
      .from_device = from_device,
      .rules_generation = [&library] { return library.catalog().LocalGeneration(); },
  };
  // A browser is attached: snapshots go out every 300 ms and are taken at once.
  std::jthread browser([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      from_device.pop_for(50ms);
    }
  });
  bridge::MqttTunnelRegistry tunnels(deps);
  auto tunnel = tunnels.startMqtt(broker, bench::kDevice);
  tunnel->activeWs().fetch_add(1);

  const auto warm_deadline = Clock::now() + 30s;
  while (tunnel_counts(*tunnel).formatted == 0 && Clock::now() < warm_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(kSettle);
  const std::uint64_t published0 = published.count();
  const TunnelCounts counts0 = tunnel_counts(*tunnel);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  Window w;
  w.cpu_seconds = process_cpu_seconds() - cpu0;
  const TunnelCounts counts1 = tunnel_counts(*tunnel);
  w.published = published.count() - published0;
  w.received = counts1.received - counts0.received;
  w.formatted = counts1.formatted - counts0.formatted;
  w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  tunnel->activeWs().fetch_sub(1);
  return w;
}

double rate(std::uint64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string broker;
  int seconds = 10;
  int rounds = 3;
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
    } else if (flag == "--rounds") {
      rounds = std::stoi(argv[i + 1]);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    }
  }
  if (broker.empty() && format_only == 0) {
    std::fprintf(stderr,
                 "usage: %s --broker HOST:PORT [--seconds N] [--rounds N] [--dir DIR]\n"
                 "       %s --format-only COUNT [--dir DIR]\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::filesystem::create_directories(dir);
  const auto description = dir / "view-info.json";
  bench::write_description(description);
  const std::string text = bench::read_file(description);
  const auto check = rules_from(text);
  if (!check || check->size() != bench::kRules) {
    std::fprintf(stderr, "bad synthetic description: %s\n", check.error().c_str());
    return 1;
  }
  std::printf("view-info.json: %zu bytes, %zu rules; message: %zu bytes; window %d s\n",
              text.size(), check->size(), bench::device_message(0).size(), seconds);

  // Forked before this process starts any thread.
  std::optional<Counter> raw;
  std::optional<Counter> published;
  if (format_only == 0) {
    raw.emplace([&](std::atomic<std::uint64_t>& count, const std::atomic<bool>& active,
                    const std::stop_token& stop) { count_forever(broker, count, active, stop); });
    published.emplace([&](std::atomic<std::uint64_t>& count, const std::atomic<bool>& /*active*/,
                          const std::stop_token& stop) { publish_forever(broker, count, stop); });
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
  library::ViewLibrary cached(**database, dir);
  cached.ScanLocalViews();
  const auto rules_now = library::GetDataRules(cached, bench::kDevice);
  if (!rules_now || rules_now->size() != bench::kRules) {
    std::fprintf(stderr, "the library gives no rules: %s\n",
                 rules_now ? "wrong count" : rules_now.error().c_str());
    return 1;
  }
  // A description is trusted once it has not changed for a moment.
  std::this_thread::sleep_for(library::CachingViewCatalog::kSettle + 100ms);

  if (format_only > 0) {
    // The reader task's work on one message, without MQTT (see also reader_bench).
    bridge::DataCacheRegistry cache;
    bridge::MessageQueue from_device(bridge::kDeviceQueueCapacity);
    const bridge::ReaderDeps deps{
        .cache = cache,
        .rules = library::MakeDataRulesSource(cached),
        .from_device = from_device,
        .rules_generation = [&cached] { return cached.catalog().LocalGeneration(); },
    };
    bridge::MessageProcessor processor;
    std::vector<std::string> messages;
    for (int n = 0; n < 16; ++n) {
      messages.push_back(bench::device_message(n));
    }
    const std::string server = "127.0.0.1:1883";
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    for (int n = 0; n < format_only; ++n) {
      processor.process(messages[static_cast<std::size_t>(n) % messages.size()], server, deps);
    }
    const double seconds_taken = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("formatted %d messages: %.1f us each (CPU %.1f us each)\n", format_only,
                seconds_taken * 1e6 / format_only,
                (process_cpu_seconds() - cpu0) * 1e6 / format_only);
    return 0;
  }

  published->resume();
  Window raw_total;
  Window tunnel_total;
  for (int round = 0; round < rounds; ++round) {
    const Window r = raw_window(std::chrono::seconds(seconds), *published, *raw);
    const Window t = tunnel_window(broker, cached, std::chrono::seconds(seconds), *published);
    std::printf(
        "round %d: raw %.0f msg/s (published %.0f); tunnel %.0f msg/s formatted, %.0f taken "
        "in (published %.0f), CPU %.1f%% of a core\n",
        round + 1, rate(r.received, r.seconds), rate(r.published, r.seconds),
        rate(t.formatted, t.seconds), rate(t.received, t.seconds), rate(t.published, t.seconds),
        100 * t.cpu_seconds / t.seconds);
    std::fflush(stdout);
    raw_total += r;
    tunnel_total += t;
  }
  const double raw_rate = rate(raw_total.received, raw_total.seconds);
  const double tunnel_rate = rate(tunnel_total.formatted, tunnel_total.seconds);
  const double per_formatted =
      tunnel_total.formatted > 0
          ? tunnel_total.cpu_seconds * 1e6 / static_cast<double>(tunnel_total.formatted)
          : 0.0;
  const double per_received =
      tunnel_total.received > 0
          ? tunnel_total.cpu_seconds * 1e6 / static_cast<double>(tunnel_total.received)
          : 0.0;
  std::printf("P1 publishers: %d connections, QoS 0, %.0f msg/s while the raw subscriber ran\n",
              kPublishers, rate(raw_total.published, raw_total.seconds));
  std::printf("P1 raw subscriber: %.0f msg/s (goal >= 20000)\n", raw_rate);
  std::printf("P1 tunnel: %.0f msg/s formatted = %.2fx raw (goal >= 0.9x)\n", tunnel_rate,
              raw_rate > 0 ? tunnel_rate / raw_rate : 0.0);
  std::printf(
      "CPU per message: %.1f us per message formatted, %.1f us per message taken in, "
      "over %llu messages (goal <= 50 us, >= 20000 messages)\n",
      per_formatted, per_received, static_cast<unsigned long long>(tunnel_total.formatted));
  return 0;
}
