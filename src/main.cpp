// Lumivar's entry point: the start-up order, nothing else.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "accounts/account_api.h"
#include "app/logger.h"
#include "app/options.h"
#include "app/user_state.h"
#include "audit/trail.h"
#include "bridge/current_hub.h"
#include "bridge/data_cache.h"
#include "bridge/device_hub.h"
#include "bridge/device_writer.h"
#include "bridge/mqtt_tunnel.h"
#include "bridge/settings.h"
#include "discovery/discoverer.h"
#include "discovery/interfaces.h"
#include "discovery/table.h"
#include "discovery/vorlan_peers.h"
#include "library/selected.h"
#include "library/view_library.h"
#include "routes.h"
#include "server/listen_address.h"
#include "server/server.h"
#include "shell/database_key_values.h"
#include "shell/desktop.h"
#include "shell/startup.h"
#include "store/database.h"
#include "ui/page_tree.h"

namespace {

// The signals that end a program without windows. They are blocked in every thread from the
// start, so that only serve_until_killed takes them, after the trail has its last record.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The program's own events in the trail: it started, it stops.
void record_program(lumivar::audit::Audit& audit, std::string_view type,
                    lumivar::json::Value&& subject) {
  audit.record(lumivar::audit::Event{.category = lumivar::audit::Category::audit,
                                     .type = std::string(type),
                                     .result = lumivar::audit::Outcome::success,
                                     .source = {},
                                     .subject = std::move(subject)});
}

// Waits for an ending signal, records the stop, and ends the process by that signal as before.
[[noreturn]] void serve_until_killed(lumivar::audit::Trail& trail) {
  const sigset_t set = ending_signals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) {
      continue;
    }
    record_program(trail, "stopped", {{"signal", ::sigabbrev_np(signal)}});
    trail.flush(std::chrono::seconds(2));
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }
}

// The one line that says the program is up: where it listens, the directory that holds its
// state and, without windows, the addresses to open in a browser.
void log_started(const lumivar::server::ListenAddress& listen, bool backend) {
  namespace log = lumivar::log;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (!backend) {
    log::info("Lumivar started", {{"listen", listen.text}, {"dir", dir.string()}});
    return;
  }
  const std::string url = listen.local_url();
  log::info("Lumivar started", {{"listen", listen.text},
                                {"dir", dir.string()},
                                {"viewer", url + "/"},
                                {"manage", url + "/#/manage"}});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumivar;
  // Before any thread starts, so that every thread inherits the mask.
  const sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  // --- the subsystems' long-lived state; a failure here is fatal ---
  // The two device message queues and the current-data feed.
  bridge::MessageQueue from_device(bridge::kDeviceQueueCapacity);
  bridge::MessageQueue to_device(bridge::kDeviceQueueCapacity);
  bridge::ByteQueue current_feed(bridge::kCurrentFeedCapacity);

  // The discovery table with its built-in forwarder entry and its cleanup task.
  discovery::DiscoveryTable discovery_table;
  const discovery::DiscoveredVorlanPeers vorlan_peers(discovery_table);

  // hmi.db and hmi-device-views in the working directory: the per-user state directory when the
  // application menu started the program.
  if (auto entered = enter_user_state_directory(::getenv); !entered) {
    log::fatal(entered.error());
  }
  // The audit trail ("hmi-audit.log" beside hmi.db) records from here on.
  auto trail_settings = audit::settings_from_environment(::getenv);
  if (!trail_settings) {
    log::fatal(trail_settings.error());
  }
  auto trail = audit::Trail::open(std::move(*trail_settings));
  record_program(*trail, "started", {{"version", LUMIVAR_APP_VERSION}, {"pid", ::getpid()}});

  auto database = store::Database::open("hmi.db");
  if (!database) {
    log::fatal(database.error());
  }
  auto library_limits = library::LibraryLimits::FromEnvironment(::getenv);
  if (!library_limits) {
    log::fatal(library_limits.error());
  }
  library::ViewLibrary view_library(**database, {}, nullptr, *library_limits);
  // Requests read theirs when decoding forms; a bad value stops the start here.
  if (auto form_limits = server::FormLimits::FromEnvironment(::getenv); !form_limits) {
    log::fatal(form_limits.error());
  }
  // Library events reach the pages through the viewer window while one exists.
  shell::DesktopEventBus events(shell::process_desktop());

  // The device data caches and the MQTT tunnels that fill them.
  auto bridge_settings = bridge::settings_from_environment(::getenv);
  if (!bridge_settings) {
    log::fatal(bridge_settings.error());
  }
  bridge::DataCacheRegistry caches;
  bridge::MqttTunnelRegistry tunnels(
      bridge::ReaderDeps{
          .cache = caches,
          .rules = library::MakeDataRulesSource(view_library),
          .from_device = from_device,
          .rules_generation = [&view_library] { return view_library.catalog().LocalGeneration(); },
      },
      bridge::TunnelOptions{
          .idle_timeout = bridge_settings->tunnel_idle,
          .tunnel_limit = bridge_settings->tunnel_limit,
      });
  const bridge::PumpTimings pumps{.max_message_size = bridge_settings->max_message_size};
  bridge::Hub hub(from_device, to_device, current_feed, pumps);
  bridge::SimpleHub current_hub(current_feed, pumps);
  bridge::DeviceWriter device_writer(to_device, tunnels);

  // User accounts: settings from the environment, superuser tokens in memory. A login level
  // change is told to the device through the device writer.
  auto account_settings = accounts::settings_from_environment(::getenv);
  if (!account_settings) {
    log::fatal(account_settings.error());
  }
  auto user_accounts = accounts::Accounts::create(**database, std::move(*account_settings));
  if (!user_accounts) {
    log::fatal(user_accounts.error());
  }
  accounts::Notifier notify_device = [&to_device, &vorlan_peers](std::string_view device_id,
                                                                 std::string_view server,
                                                                 std::uint64_t level) {
    return bridge::notifyDevice(to_device, vorlan_peers, device_id, server, level);
  };
  // --- end of the subsystems' state ---

  const Options options = parse_command_line(argc, argv);

  const ui::PageTree& pages = ui::PageTree::embedded();
  if (pages.files().empty()) {
    log::fatal("the embedded page tree is empty");
  }

  RouterServices services{
      .views = view_library,
      .events = events,
      .discovery = discovery_table,
      .accounts = **user_accounts,
      .notify_device = std::move(notify_device),
      .hub = hub,
      .current_hub = current_hub,
      .device_writer = device_writer,
      .tunnels = tunnels,
      .from_device = from_device,
      .to_device = to_device,
      .current_feed = current_feed,
      .desktop = shell::process_desktop(),
      .audit = *trail,
  };
  const auto listen_address = server::listen_address_from_environment(::getenv);
  if (!listen_address) {
    log::fatal(listen_address.error());
  }
  server::ServerOptions server_options{
      .port = listen_address->port,
      .address = listen_address->host,
      .listen_text = listen_address->text,
      .on_connection_refused = [&trail](const std::string& client, const std::string& reason) {
        trail->record(audit::Event{.category = audit::Category::request,
                                   .type = "connection_cap",
                                   .result = audit::Outcome::failure,
                                   .source = {.address = client, .origin = {}},
                                   .subject = json::Value{{"reason", reason}}});
      }};
  if (auto set = server::apply_environment(server_options, ::getenv); !set) {
    log::fatal(set.error());
  }
  server::HttpServer http_server(GetRouter(pages, options.v, services), server_options);
  if (auto listening = http_server.listen(); !listening) {
    log::fatal(listening.error());
  }
  http_server.start();
  log_started(*listen_address, options.b || !shell::has_window_shell());

  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  discovery::Discoverer discoverer(discovery_table,
                                   discovery::interface_names_from_environment(::getenv));
  discoverer.start(LUMIVAR_APP_VERSION, LUMIVAR_BUILD_DATE);

  if (options.b) {
    serve_until_killed(*trail);
  }
  if (!shell::has_window_shell()) {
    log::warning("this build has no window shell: serving in backend mode");
    serve_until_killed(*trail);
  }
  // With windows, the signals end the process at once, as the shell expects.
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);

  shell::DatabaseKeyValues key_values(**database);
  // Archives picked in the management window or dropped on it, recorded as uploads by the window.
  auto add_view_file = [&view_library, &trail](const std::filesystem::path& archive) {
    Status added = view_library.AddViewFile(archive);
    json::Value subject{{"file", archive.filename().string()}, {"path", archive.string()}};
    if (!added) {
      subject["error"] = added.error();
    }
    trail->record(audit::Event{.category = audit::Category::config,
                               .type = "view_uploaded",
                               .result = audit::outcome_of(added.ok()),
                               .source = {.address = "window", .origin = {}},
                               .subject = std::move(subject)});
    return added;
  };
  if (auto ran = shell::RunDesktop(options, pages, add_view_file, key_values); !ran) {
    log::fatal(ran.error());
  }
  // The shell has ended normally: the process ends with every other task, without unwinding
  // the state they still use (quick_exit does not flush, so flush first).
  record_program(*trail, "stopped", {{"reason", "windows closed"}});
  trail->flush(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::quick_exit(0);
}
