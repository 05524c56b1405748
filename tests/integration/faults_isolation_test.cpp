// One slow, stuck or hostile party must not hold up the rest of the server. Each test starts a
// fault through the real binary and measures, while it lasts, how long the other routes take to
// answer; the bound asserted (kStall) is far above the goal and far below the stalls these
// faults used to cause (seconds to minutes).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/socket.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStall = 2s;
constexpr const char* kOk = "{\"success\":true,\"message\":\"\"}\n";

std::string view_archive(const std::string& name) {
  return ZipBuilder()
      .file("view-info.json", R"({"name":")" + name + R"(","device_name":"Dev","version":1})")
      .file("index.html", "<p>" + name + "</p>")
      .bytes();
}

void upload_view(const std::string& name) {
  HttpClient client;
  MultipartBody form;
  form.add_file("file", name + ".zip", view_archive(name));
  ASSERT_EQ(client.post_multipart("/api/v1/views", form).body, kOk);
}

// Asks the given routes over and over, each on a kept connection of its own, until stopped;
// keeps the slowest answer and any answer that was not 200.
class LatencyProbe {
 public:
  explicit LatencyProbe(std::vector<std::string> targets) {
    for (auto& target : targets) {
      threads_.emplace_back([this, target = std::move(target)] {
        HttpClient client;
        while (!stop_) {
          const auto asked = Clock::now();
          unsigned status = 0;
          try {
            status = client.get(target).status;
          } catch (const std::runtime_error&) {
          }
          const auto took = Clock::now() - asked;
          std::lock_guard lock(mutex_);
          worst_ = std::max(worst_, took);
          ++answers_;
          if (status != 200) {
            failures_.push_back(target + ": " + std::to_string(status));
          }
          std::this_thread::sleep_for(10ms);
        }
      });
    }
  }
  ~LatencyProbe() { finish(); }

  // Stops the probes; gives the slowest answer.
  std::chrono::milliseconds finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst_);
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Clock::duration worst_{};
  int answers_ = 0;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

const std::vector<std::string> kOtherRoutes = {"/api/v1/version", "/", "/view/", "/api/v1/views"};

// Reports the worst latency in the test's output, for docs/robustness.md.
void report(const char* fault, std::chrono::milliseconds worst) {
  std::printf("[ figures  ] %s: other routes' worst answer %lld ms\n", fault,
              static_cast<long long>(worst.count()));
}

// A connection from the loopback address `source` (127.0.0.x), or -1.
int connect_from(const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(AppProcess::kPort);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends on `fd` until it closes, or until `limit`.
std::string read_to_close(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      return text + "<still open>";
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(IsolationTest, ConcurrentLoginsLeaveTheOtherRoutesAnswering) {
  // Real password hashes (the interactive cost), as an operator station has them.
  AppOptions options;
  options.env = {{"LUMIVAR_PASSWORD_HASH_LIMITS", "interactive"}};
  LV_START_APP(app, options);
  upload_view("Panel");
  HttpClient setup;
  ASSERT_EQ(setup.get("/api/v1/user/list?uuid=dev-1").status, 200u);  // the default superuser

  LatencyProbe probe(kOtherRoutes);
  std::vector<std::future<std::string>> logins;
  for (int i = 0; i < 32; ++i) {
    logins.push_back(std::async(std::launch::async, [] {
      HttpClient client;
      return client
          .post_form(
              "/api/v1/user/login",
              {{"uuid", "dev-1"}, {"level", "99"}, {"is_admin", "true"}, {"password", "tovek418"}})
          .body;
    }));
  }
  int succeeded = 0;
  for (auto& login : logins) {
    const auto reply = nlohmann::json::parse(login.get(), nullptr, false);
    ASSERT_TRUE(reply.is_object());
    // Each login either succeeds or is told at once to try again; none is lost.
    if (reply.value("success", false)) {
      ++succeeded;
    } else {
      EXPECT_EQ(reply.value("message", ""), "busy, try again");
    }
  }
  const auto worst = probe.finish();
  report("32 concurrent logins", worst);
  EXPECT_GT(succeeded, 0);
  EXPECT_LT(worst, kStall);
  EXPECT_EQ(probe.failures(), std::vector<std::string>{});
}

// Another program holds hmi.db's write lock (BEGIN IMMEDIATE) through the sqlite3 shell.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& work) : work_(work) {
    const fs::path commands = work / "holder.in";
    ::mkfifo(commands.c_str(), 0600);
    holder_ = std::make_unique<ChildProcess>(SpawnOptions{
        .program = "/bin/sh",
        .args = {"-c", "exec sqlite3 hmi.db < holder.in"},
        .work_dir = work,
        .env = {},
        .stdout_path = work / "holder.out",
        .stderr_path = work / "holder.err",
    });
    // Close-on-exec, so that the app started later does not hold the pipe open.
    feed_ = UniqueFd(::open(commands.c_str(), O_WRONLY | O_CLOEXEC));
    send("BEGIN IMMEDIATE;\nUPDATE views SET name = name;\n.print locked\n");
  }
  ::testing::AssertionResult locked() {
    if (eventually([&] {
          try {
            return read_file(work_ / "holder.out").find("locked") != std::string::npos;
          } catch (const std::runtime_error&) {
            return false;
          }
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << read_file(work_ / "holder.err");
  }
  std::optional<ExitStatus> release() {
    send("COMMIT;\n");
    feed_.reset();
    return holder_->wait_for(10s);
  }

 private:
  void send(std::string_view text) {
    ASSERT_EQ(::write(feed_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  fs::path work_;
  std::unique_ptr<ChildProcess> holder_;
  UniqueFd feed_;
};

TEST(IsolationTest, AnOutsideWriteLockStallsOnlyTheWritesAndDoesNotStopStartUp) {
  TempDir work("lumivar-outside-lock");
  {
    LV_START_APP(app, AppOptions{.work_dir = work.path()});
    upload_view("Panel");
  }
  LockHolder holder(work.path());
  ASSERT_TRUE(holder.locked());
  // Nothing needs migrating, so start-up needs no write lock.
  LV_START_APP(app, AppOptions{.work_dir = work.path()});

  LatencyProbe probe(kOtherRoutes);
  std::vector<std::future<HttpResponse>> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(std::async(std::launch::async, [] {
      HttpClient client;
      return client.send(HttpRequest{.method = "PUT", .target = "/api/v1/views?id=1"});
    }));
  }
  for (auto& write : writes) {
    // The writes wait SQLite's busy time and fail with its error.
    EXPECT_EQ(write.get().body, "{\"success\":false,\"message\":\"database is locked\"}\n");
  }
  const auto worst = probe.finish();
  report("outside BEGIN IMMEDIATE on hmi.db", worst);
  EXPECT_LT(worst, kStall);
  EXPECT_EQ(probe.failures(), std::vector<std::string>{});

  EXPECT_EQ(holder.release(), ExitStatus::exited(0));
  HttpClient client;
  EXPECT_EQ(client.send(HttpRequest{.method = "PUT", .target = "/api/v1/views?id=1"}).body, kOk);
}

TEST(IsolationTest, ThousandsOfUnfinishedHeadsAreClosedAndNewRequestsAnswered) {
  raise_own_descriptor_limit();
  LV_START_APP(app);
  upload_view("Panel");
  // 3,000 heads that never end, from twelve addresses (below the cap per address).
  constexpr int kHeads = 3000;
  std::vector<UniqueFd> heads;
  const auto opened = Clock::now();
  for (int i = 0; i < kHeads; ++i) {
    UniqueFd fd(connect_from("127.0.0." + std::to_string(2 + i % 12)));
    ASSERT_TRUE(fd.valid()) << "connection " << i << ": " << std::strerror(errno);
    const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8149\r\n";
    ASSERT_EQ(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    heads.push_back(std::move(fd));
  }
  LatencyProbe probe(kOtherRoutes);
  std::this_thread::sleep_for(1s);
  const auto worst = probe.finish();
  report("3,000 unfinished request heads", worst);
  EXPECT_LT(worst, kStall);
  EXPECT_GT(probe.answers(), 0);
  EXPECT_EQ(probe.failures(), std::vector<std::string>{});

  // Every one is answered 408 and closed by the head deadline (10 s).
  int closed = 0;
  int timed_out = 0;
  for (auto& fd : heads) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(opened + 15s - Clock::now());
    const std::string text = read_to_close(fd.get(), std::max(left, 1ms));
    closed += text.ends_with("<still open>") ? 0 : 1;
    timed_out += text.starts_with("HTTP/1.1 408 Request Timeout\r\n") ? 1 : 0;
  }
  EXPECT_EQ(closed, kHeads);
  EXPECT_EQ(timed_out, kHeads);
}

// Connection deadlines, shortened through the settings.
TEST(IsolationTest, ConnectionsKeepToTheirDeadlines) {
  AppOptions options;
  options.env = {{"LUMIVAR_HTTP_HEAD_TIMEOUT_MS", "500"},
                 {"LUMIVAR_HTTP_IDLE_TIMEOUT_MS", "1000"},
                 {"LUMIVAR_HTTP_TRANSFER_TIMEOUT_MS", "500"}};
  LV_START_APP(app, options);

  struct Case {
    const char* name;
    std::string sent;    // what the client sends, then nothing more
    std::string answer;  // how the answer starts ("" for none)
  };
  const std::string body_head =
      "POST /api/v1/views/bind_devices HTTP/1.1\r\nHost: 127.0.0.1:8149\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nview=";
  const std::vector<Case> cases = {
      {"no byte at all", "", "HTTP/1.1 408 Request Timeout\r\n"},
      {"half a head", "GET / HTTP/1.1\r\nHost: 127.0", "HTTP/1.1 408 Request Timeout\r\n"},
      {"a body that stops", body_head, ""},
      {"an idle kept connection", "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1:8149\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    UniqueFd fd(connect_from("127.0.0.1"));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    const auto start = Clock::now();
    const std::string text = read_to_close(fd.get(), 10s);
    EXPECT_FALSE(text.ends_with("<still open>")) << c.name;
    EXPECT_TRUE(text.starts_with(c.answer)) << c.name << ": " << text;
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
  }

  // A body that keeps moving, slower than the transfer time in all, is taken.
  {
    UniqueFd fd(connect_from("127.0.0.1"));
    ASSERT_TRUE(fd.valid());
    const std::string head =
        "POST /api/v1/views/bind_devices HTTP/1.1\r\nHost: 127.0.0.1:8149\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: 8\r\n\r\n";
    ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
    for (char c : std::string("view=abc")) {
      std::this_thread::sleep_for(200ms);
      ::send(fd.get(), &c, 1, MSG_NOSIGNAL);
    }
    EXPECT_TRUE(read_to_close(fd.get(), 10s).starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// Connection caps, lowered through the settings.
TEST(IsolationTest, ConnectionsPastTheCapsAreRefusedAndTheRestServed) {
  AppOptions options;
  options.env = {{"LUMIVAR_MAX_CONNECTIONS", "12"}, {"LUMIVAR_MAX_CONNECTIONS_PER_CLIENT", "4"}};
  LV_START_APP(app, options);
  // Four open connections from one address: a fifth from there is refused, one from another
  // address is served; past twelve in total, every address is refused.
  auto hold = [](const std::string& source) {
    UniqueFd fd(connect_from(source));
    const std::string part = "GET / HTTP/1.1\r\n";
    ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
    return fd;
  };
  auto answer_from = [](const std::string& source) {
    UniqueFd fd(connect_from(source));
    const std::string request =
        "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1:8149\r\nConnection: close\r\n\r\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    const std::string text = read_to_close(fd.get(), 5s);
    return text.substr(0, text.find("\r\n"));
  };
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(hold("127.0.0.2"));
  }
  std::this_thread::sleep_for(500ms);  // accepted (with room for a loaded machine)
  EXPECT_EQ(answer_from("127.0.0.2"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(answer_from("127.0.0.3"), "HTTP/1.1 200 OK");
  for (int i = 0; i < 8; ++i) {
    held.push_back(hold("127.0.0." + std::to_string(4 + i / 4)));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(answer_from("127.0.0.9"), "HTTP/1.1 503 Service Unavailable");
  held.clear();
  EXPECT_TRUE(eventually([&] { return answer_from("127.0.0.2") == "HTTP/1.1 200 OK"; }));
  EXPECT_TRUE(app.running());
}

TEST(IsolationTest, AViewFileReplacedWhileFetchedIsAlwaysSentWhole) {
  TempDir work("lumivar-replaced-file");
  LV_START_APP(app, AppOptions{.work_dir = work.path()});
  upload_view("Panel");
  const fs::path dir = work / "hmi-device-views" / "Panel";
  // Two versions of different sizes, both larger than one write block.
  const std::string first(300 * 1024, 'a');
  const std::string second(200 * 1024, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path next = dir / ".data.tmp";
      {
        std::ofstream out(next, std::ios::binary);
        out << (i % 2 == 0 ? first : second);
      }
      fs::rename(next, dir / "data.bin");
      if (i % 5 == 4) {
        fs::remove(dir / "data.bin");  // gone for a moment
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  LatencyProbe probe({"/api/v1/version", "/api/v1/views"});
  HttpClient client;
  int whole = 0;
  int missing = 0;
  std::vector<std::string> bad;
  Clock::duration worst{};
  for (int i = 0; i < 1500; ++i) {
    const auto asked = Clock::now();
    const HttpResponse reply = client.get("/view/data.bin");
    worst = std::max(worst, Clock::now() - asked);
    if (reply.status == 200 && (reply.body == first || reply.body == second)) {
      ++whole;
    } else if (reply.status == 404) {
      ++missing;
    } else if (bad.size() < 5) {
      bad.push_back(std::to_string(reply.status) + " with " + std::to_string(reply.body.size()) +
                    " bytes");
    }
  }
  stop = true;
  writer.join();
  const auto others = probe.finish();
  report("a view file replaced while fetched",
         std::max(others, std::chrono::duration_cast<std::chrono::milliseconds>(worst)));
  EXPECT_EQ(bad, std::vector<std::string>{});
  EXPECT_EQ(whole + missing, 1500);
  EXPECT_GT(whole, 0);
  EXPECT_LT(worst, kStall);
  EXPECT_LT(others, kStall);
}

TEST(IsolationTest, BodiesAreLimitedByRouteAndOnlyUploadsGoToDisk) {
  LV_START_APP(app);
  // A body over an ordinary route's limit is refused in its envelope before it is read whole.
  HttpClient client;
  const HttpResponse big =
      client.send(HttpRequest{.method = "POST",
                              .target = "/api/v1/views/bind_devices",
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = "view=" + std::string(2 << 20, 'x')});
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body,
            "{\"success\":false,\"message\":\"request body too large: the limit of "
            "/api/v1/views/bind_devices is 1048576 bytes\"}\n");
  // An upload far larger than that goes to a temporary file and is imported.
  ZipBuilder large;
  large.file("view-info.json", R"({"name":"Large","version":1})");
  large.file("index.html", "<p>large</p>");
  std::string noise(3 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) {
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);  // not compressible
  }
  large.file("noise.bin", noise);
  MultipartBody form;
  form.add_file("file", "Large.zip", large.bytes());
  EXPECT_EQ(client.post_multipart("/api/v1/views", form).body, kOk);

  // Eight chunked bodies that never end hold at most their limit each.
  auto rss_kib = [&] {
    std::ifstream status("/proc/" + std::to_string(app.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) {
        return std::stol(line.substr(6));
      }
    }
    return 0L;
  };
  const long before = rss_kib();
  std::vector<UniqueFd> bodies;
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(connect_from("127.0.0.1"));
    ASSERT_TRUE(fd.valid());
    const std::string head =
        "POST /api/v1/user/update HTTP/1.1\r\nHost: 127.0.0.1:8149\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
    for (int sent = 0; sent < 40; ++sent) {
      if (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        break;  // refused, and closed once the server stopped reading
      }
    }
    bodies.push_back(std::move(fd));
  }
  const long after = rss_kib();
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
  for (auto& fd : bodies) {
    EXPECT_FALSE(read_to_close(fd.get(), 10s).ends_with("<still open>"));
  }
}

}  // namespace
}  // namespace lumivar::test
