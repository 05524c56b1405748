// The forwarder simulator: a forwarder's HTTP service and multicast announcement, and the
// devices behind it on a separately started MQTT broker. Runs until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "announcement.h"
#include "forwarder_state.h"
#include "http_service.h"
#include "log.h"
#include "mqtt_link.h"
#include "options.h"

namespace {

using namespace forwarder_sim;
using Clock = std::chrono::steady_clock;

// Wires the simulator together and runs it on one io_context in the main thread. main() parses the
// options, opens the HTTP service, starts the announcements, the MQTT link and the data ticker,
// then blocks in io.run() until a signal stops it. On each timer tick the ticker takes the
// messages from the shared ForwarderState, passes them to the link and reports back how many it
// accepted.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Publishes one data message per device at the chosen rate. While the broker is away the
// devices go on living (their time advances) and nothing is queued.
class DataTicker {
 public:
  // The rate must be above zero, which parse_options() ensures. A rate of 2 gives a period of 500
  // ms, and the first tick comes one period after construction.
  DataTicker(boost::asio::io_context& io, ForwarderState& state, MqttLink& link, double rate_hz)
      : timer_(io),
        state_(state),
        link_(link),
        period_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / rate_hz))),
        start_(Clock::now()),
        next_(start_) {}

  void start() { schedule(); }

 private:
  // Deadlines advance from the previous deadline, not from the current time, so the time spent in
  // tick() does not add up to a drift.
  void schedule() {
    next_ += period_;
    timer_.expires_at(next_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) {
        return;
      }
      tick();
      schedule();
    });
  }

  void tick() {
    // The steady clock drives the devices' time, so a change of the system time does not make them
    // jump; the wall clock only supplies now_ms().
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::size_t sent = 0;
    for (const auto& message : state_.next_data(elapsed, now_ms())) {
      // publish() returns false while the broker is away; the message is then dropped and left out
      // of the count.
      sent += link_.publish(message.topic, message.body) ? 1 : 0;
    }
    state_.count_published(sent);
    // After a long stall, do not fire a burst to catch up.
    if (Clock::now() - next_ > period_ * 4) {
      // At 2 Hz the limit is 2 seconds. A tick that ends 3 seconds late resets the deadline to
      // now, and the next tick follows 500 ms later; a delay of 1 second is still caught up with
      // quick ticks.
      next_ = Clock::now();
    }
  }

  boost::asio::steady_timer timer_;
  ForwarderState& state_;
  MqttLink& link_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  // No options means there is nothing to run: help goes to standard output with status 0, an error
  // to standard error with its own status.
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  const Options& options = *parsed.options;
  log::set_quiet(options.quiet);

  boost::asio::io_context io;
  ForwarderState state(options);

  HttpService http(io, state);
  // Listening comes before announcing, so that whoever hears the announcement finds the port open.
  if (const auto error = http.listen(options.http_host, options.http_port)) {
    log::error(*error);
    return 1;
  }

  std::vector<std::string> payloads;
  const auto started_on = rfc3339_local(std::chrono::system_clock::now());
  // The forwarder's record is always first; a second entry exists only for vorlan, which the log
  // line below relies on.
  payloads.push_back(forwarder_record(options, started_on).dump());
  if (options.announce_vorlan) {
    if (auto vorlan = vorlan_record(options, started_on)) {
      payloads.push_back(vorlan->dump());
    } else {
      log::error("--vorlan given, but no device has a virtual node id: announcing no vorlan");
    }
  }
  Announcer announcer(io, options.announce_interface, payloads);
  if (!options.announce_interface.empty()) {
    if (const auto error = announcer.start()) {
      log::error(*error);
      return 1;
    }
  }

  // Declared after state and io, so it is destroyed before them: its MQTT callbacks use the state
  // until the client is gone.
  MqttLink link(io, options, state);
  link.start();
  DataTicker ticker(io, state, link, options.rate_hz);
  ticker.start();

  std::string devices;
  for (const auto& device : options.devices) {
    devices += (devices.empty() ? "" : ", ") + device.uuid;
  }
  log::info("HTTP service on http://" + options.http_host + ":" + std::to_string(http.port()) +
            ", broker " + options.broker_address() + ", devices " + devices +
            (options.announce_interface.empty()
                 ? ", not announcing"
                 : ", announcing on " + options.announce_interface +
                       (payloads.size() > 1 ? " as forwarder and vorlan" : " as forwarder")));

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes run() return without finishing pending work; the destructors then clean up as
  // main() returns.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  log::info("stopping");
  return 0;
}
