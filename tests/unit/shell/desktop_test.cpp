// Lumivar's three windows against a fake backend: their options, opening and bringing forward,
// the file-picker listener's lifetime, the import batch, the viewer's closing, the window routes
// and the view library's event bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "fake_backend.h"
#include "shell/desktop.h"
#include "shell/routes.h"
#include "support/log_capture.h"

namespace lumivar::shell {
namespace {

using test::FakeBackend;
using test::ShellThread;

// Records the archives handed to the view library; names containing "bad" fail.
struct Library {
  // Guards added, which the import function appends to while the test thread may be reading it.
  std::mutex mutex;
  std::vector<std::string> added;

  // The returned function keeps a pointer to this Library, so the Library must outlive the desktop
  // that holds the function. The tests declare it before the RunningDesktop for that reason.
  AddViewFileFn add_view_file() {
    return [this](const std::filesystem::path& path) -> Status {
      std::lock_guard lock(mutex);
      // Recorded before the name is judged, so archives that fail appear in taken() as well.
      added.push_back(path.string());
      if (path.filename().string().find("bad") != std::string::npos) {
        return make_error("not a view archive: " + path.filename().string());
      }
      return {};
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return added;
  }
};

using ::lumivar::test::LogCapture;

// A Desktop over the fake backend on its own thread, with the viewer already open. The constructor
// returns only after that setup, so a test can use desktop(), shell() and backend() at once.
class RunningDesktop {
 public:
  explicit RunningDesktop(Library& library, Options options = {})
      : thread_(
            [&library, options](std::unique_ptr<FakeBackend> backend) {
              auto desktop = std::make_unique<Desktop>(
                  std::make_unique<Shell>(std::move(backend), std::vector<BoundService>{}),
                  library.add_view_file());
              // EXPECT and not ASSERT, because this lambda returns a value and a fatal assertion
              // needs a void function.
              EXPECT_TRUE(desktop->open_viewer(options).ok());
              return desktop;
            },
            [](Desktop& desktop) { return desktop.run(); }) {}

  Desktop& desktop() { return thread_.owner(); }
  Shell& shell() { return thread_.owner().shell(); }
  FakeBackend& backend() { return thread_.backend(); }
  Status wait_run() { return thread_.wait_run(); }

  // Everything started so far has finished and reached the windows.
  void settle() {
    // The order matters: tasks may still hand events to the interface thread, so they must be idle
    // before the empty call is sent through that thread behind those events.
    shell().tasks().wait_idle();
    (void)shell().invoke([] {});
  }
  // Names of the events the newest window of that name received, with their sender.
  std::vector<std::string> events(const std::string& window) {
    settle();
    std::vector<std::string> out;
    auto records = backend().records(window);
    // A window that was not created gives an empty list; without this check back() would be called
    // on an empty vector.
    if (records.empty()) {
      return out;
    }
    for (const auto& text : records.back().events) {
      auto event = Json::parse(text);
      // Each entry reads name/sender, with the data after a space only if the event text has a
      // data member, as in refresh-view-list/viewer {"n":1}.
      out.push_back(event["name"].get<std::string>() + "/" + event["sender"].get<std::string>() +
                    (event.contains("data") ? " " + event["data"].dump() : ""));
    }
    return out;
  }
  // The management page presses its upload button.
  void press_upload() {
    auto answer =
        backend().page_request("management", R"({"op":"emit","name":"open-file-picker"})");
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(answer.ok()) << answer.error();
    settle();
  }

 private:
  ShellThread<Desktop> thread_;
};

TEST(DesktopWindows, OptionsFollowTheWindowTableAndTheCommandLine) {
  auto viewer = viewer_window_options(Options{});
  EXPECT_EQ(viewer.name, "viewer");
  EXPECT_EQ(viewer.title, "Lumivar");
  EXPECT_EQ(viewer.url, "/");
  EXPECT_EQ(viewer.width, 1280);
  EXPECT_EQ(viewer.height, 1024);
  EXPECT_TRUE(viewer.centred);
  EXPECT_TRUE(viewer.resizable);
  EXPECT_FALSE(viewer.frameless || viewer.always_on_top || viewer.fullscreen || viewer.dev_tools ||
               viewer.context_menu || viewer.file_drop);
  // One sum checks the four channels: 4 * 255 = 1020, which is what opaque white gives.
  EXPECT_EQ(viewer.background.red + viewer.background.green + viewer.background.blue +
                viewer.background.alpha,
            4 * 255);

  // The switches are set to turn round the defaults checked above, so an option that ignores the
  // command line fails here. File dropping stays off in both cases.
  Options all;
  all.d = all.k = all.t = all.f = true;
  all.r = false;
  all.w = 800;
  all.h = 600;
  viewer = viewer_window_options(all);
  EXPECT_EQ(viewer.width, 800);
  EXPECT_EQ(viewer.height, 600);
  EXPECT_TRUE(viewer.frameless && viewer.always_on_top && viewer.fullscreen && viewer.dev_tools &&
              viewer.context_menu);
  EXPECT_FALSE(viewer.resizable);
  EXPECT_FALSE(viewer.file_drop);

  struct Case {
    WindowOptions options;
    std::string name, title, url;
    int width, height;
    bool file_drop;
  } cases[] = {
      {debug_window_options(), "debug-panel", "HMI数据调试窗口", "/#/debug", 1000, 800, false},
      {management_window_options(), "management", "HMI界面管理", "/#/manage", 1366, 800, true},
  };
  // The table holds what differs between the two windows; what they share is asserted once in the
  // loop. Only the management window accepts dropped files.
  for (const auto& c : cases) {
    EXPECT_EQ(c.options.name, c.name);
    EXPECT_EQ(c.options.title, c.title);
    EXPECT_EQ(c.options.url, c.url);
    EXPECT_EQ(c.options.width, c.width);
    EXPECT_EQ(c.options.height, c.height);
    EXPECT_TRUE(c.options.resizable && c.options.context_menu && c.options.centred);
    EXPECT_FALSE(c.options.dev_tools || c.options.frameless || c.options.fullscreen);
    EXPECT_EQ(c.options.file_drop, c.file_drop);
  }

  auto upload = upload_dialog_options();
  EXPECT_EQ(upload.title, "上传界面");
  EXPECT_EQ(upload.message, "请选择需要上传的界面");
  EXPECT_TRUE(upload.choose_files && upload.allow_multiple);
  EXPECT_FALSE(upload.choose_directories);
  ASSERT_EQ(upload.filters.size(), 1u);
  EXPECT_EQ(upload.filters[0].display_name, "HMI导出压缩包");
  EXPECT_EQ(upload.filters[0].pattern, "*.zip");
}

// The command line takes any int64; the window gets whole pixels from 0 to 100000, and 0 is the
// size the window options leave to the platform.
TEST(DesktopWindows, CommandLineSizesAreClampedToTheWindowRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t given;
    int taken;
  } cases[] = {
      {0, 0},         {1, 1},           {-1, 0},
      {-5, 0},        {kMin, 0},        {100000, 100000},
      {99999, 99999}, {100001, 100000}, {1ll << 32, 100000},
      {kMax, 100000},
  };
  // The wide values catch a conversion to int made before the clamp: the low 32 bits of 1ll << 32
  // are zero, so it would end as 0 and not 100000, and kMax would turn into -1 and then 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // One dimension is set at a time, which shows that clamping one leaves the other at its
    // default of 1280 or 1024.
    Options width_only;
    width_only.w = c.given;
    Options height_only;
    height_only.h = c.given;
    EXPECT_EQ(viewer_window_options(width_only).width, c.taken);
    EXPECT_EQ(viewer_window_options(width_only).height, 1024);
    EXPECT_EQ(viewer_window_options(height_only).height, c.taken);
    EXPECT_EQ(viewer_window_options(height_only).width, 1280);
  }
}

TEST(DesktopWindows, ManagementAndDebugOpenOnceAndComeForward) {
  Library library;
  RunningDesktop running(library);
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  // Requests arriving together still give one window.
  std::vector<std::thread> requests;
  for (int i = 0; i < 4; ++i) {
    requests.emplace_back([&] { EXPECT_TRUE(running.desktop().open_debug_window().ok()); });
  }
  for (auto& request : requests) {
    request.join();
  }

  auto management = running.backend().records("management");
  ASSERT_EQ(management.size(), 1u);
  // Creation itself does not count as a show or a focus, so the single count comes from the second
  // request.
  EXPECT_EQ(management[0].shows, 1);
  EXPECT_EQ(management[0].focuses, 1);
  auto debug = running.backend().records("debug-panel");
  ASSERT_EQ(debug.size(), 1u);
  // Four requests came in: one created the window and the other three brought it forward,
  // whichever thread was first.
  EXPECT_EQ(debug[0].shows, 3);
  EXPECT_EQ(debug[0].options.title, "HMI数据调试窗口");

  // Closed by the user, the next request creates it afresh.
  ASSERT_TRUE(running.backend().user_close("debug-panel"));
  ASSERT_TRUE(running.desktop().open_debug_window().ok());
  EXPECT_EQ(running.backend().records("debug-panel").size(), 2u);

  ASSERT_TRUE(running.backend().user_close("management"));
  // Armed only after the window is closed. With the window still open the request would merely
  // show it, and the failure would wait for some later creation.
  running.backend().fail_next_window();
  EXPECT_FALSE(running.desktop().open_management_window().ok());
  // A failed creation must leave no entry under the name, or later requests would find a window
  // that does not exist.
  EXPECT_EQ(running.shell().find_window("management"), nullptr);
}

TEST(DesktopWindows, TheFilePickerListenerLivesExactlyAsLongAsTheManagementWindow) {
  Library library;
  RunningDesktop running(library);
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  running.press_upload();
  EXPECT_EQ(running.backend().open_dialogs().size(), 1u);

  ASSERT_TRUE(running.backend().user_close("management"));
  // Nobody listens any more: emitting from elsewhere opens nothing.
  running.shell().emit(Event{"open-file-picker", Json(), "viewer"});
  running.settle();
  // The count is still 1, so the listener went away with its window.
  EXPECT_EQ(running.backend().open_dialogs().size(), 1u);

  ASSERT_TRUE(running.desktop().open_management_window().ok());
  running.press_upload();
  // Two and not three: a listener left over from the first management window would have opened a
  // further dialog for the same press. ASSERT, because the next check indexes the second entry.
  ASSERT_EQ(running.backend().open_dialogs().size(), 2u);
  EXPECT_EQ(running.backend().open_dialogs()[1].title, "上传界面");
  // Attached to the management window.
  EXPECT_EQ(running.backend().dialog_parents(), (std::vector<bool>{true, true}));
}

TEST(DesktopImport, ChosenFilesAreImportedInOrderAndThePagesAreTold) {
  Library library;
  RunningDesktop running(library);
  LogCapture log;
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  // The answer must be queued before the button is pressed, since the fake backend reports a
  // cancelled dialog when it has none.
  running.backend().answer_open_dialog(
      std::vector<std::string>{"/views/good.zip", "/views/bad.zip", "/views/other.zip"});
  running.press_upload();

  // other.zip is still handed over after bad.zip has failed, so one failure does not end the
  // batch.
  EXPECT_EQ(library.taken(),
            (std::vector<std::string>{"/views/good.zip", "/views/bad.zip", "/views/other.zip"}));
  // The failure is told first, then one refresh and one reload close the batch, however many files
  // it had. The refresh names management as its sender and the reload names viewer. Both windows
  // receive the same list in the same order.
  const std::vector<std::string> expected = {
      R"(open-file-picker/management)",
      R"(add-file-error/management [{"msg":"not a view archive: bad.zip"}])",
      "refresh-view-list/management",
      "reload-window/viewer",
  };
  EXPECT_EQ(running.events("management"), expected);
  EXPECT_EQ(running.events("viewer"), expected);
  EXPECT_NE(log.text().find("level=error msg=\"not a view archive: bad.zip\""), std::string::npos)
      << log.text();
}

TEST(DesktopImport, ACancelledDialogIsLoggedAndTellsNobody) {
  Library library;
  RunningDesktop running(library);
  LogCapture log;
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  running.press_upload();  // no answer scripted: the user cancels
  EXPECT_TRUE(library.taken().empty());
  // The request for the picker is the only event: a cancelled dialog starts no batch, so neither
  // refresh nor reload follows.
  EXPECT_EQ(running.events("viewer"), std::vector<std::string>{"open-file-picker/management"});
  EXPECT_NE(log.text().find("level=error msg=\"the file dialog was cancelled\""), std::string::npos)
      << log.text();
}

TEST(DesktopImport, DroppedFilesAreImportedLikeChosenOnes) {
  Library library;
  RunningDesktop running(library);
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  ASSERT_TRUE(running.backend().drop_files("management", {"/d/notes-bad.txt"}));
  ASSERT_TRUE(running.backend().drop_files("management", {}));
  running.settle();
  EXPECT_EQ(library.taken(), std::vector<std::string>{"/d/notes-bad.txt"});
  // The order between the two batches is left open, so the events are compared sorted. One error,
  // two refreshes and two reloads make five.
  auto events = running.events("management");
  // Two batches: one failing file, then an empty one; each ends with refresh and reload.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{
                R"(add-file-error/management [{"msg":"not a view archive: notes-bad.txt"}])",
                "refresh-view-list/management", "refresh-view-list/management",
                "reload-window/viewer", "reload-window/viewer"}));
}

TEST(DesktopImport, DroppedFilesAreReadFromTheEventContext) {
  struct Case {
    Json context;
    std::vector<std::string> paths;
  } cases[] = {
      {Json{{"droppedFiles", {"/a.zip", "/b.zip"}}}, {"/a.zip", "/b.zip"}},
      {Json{{"droppedFiles", Json::array()}}, {}},
      {Json{{"other", {"/a.zip"}}}, {}},
      {Json{{"droppedFiles", "/a.zip"}}, {}},
      {Json{{"droppedFiles", {"/a.zip", 5}}}, {}},
      {Json(), {}},
      {Json::array({"/a.zip"}), {}},
  };
  // The list is taken whole or not at all: the number 5 beside "/a.zip" discards both. A missing
  // key, a plain string, a null context and an array at the top level give an empty list too.
  for (const auto& c : cases) {
    EXPECT_EQ(dropped_files(c.context), c.paths) << c.context.dump();
  }
}

TEST(DesktopImport, WithoutTheViewerNoReloadIsSent) {
  Library library;
  RunningDesktop running(library);
  int reloads = 0;
  std::mutex mutex;
  running.shell().on("reload-window", [&](const Event&) {
    std::lock_guard lock(mutex);
    ++reloads;
  });
  // An empty batch still ends with a reload, which brings the count to 1 while the viewer is open.
  running.desktop().import_files({});
  running.settle();
  EXPECT_EQ(reloads, 1);
  ASSERT_TRUE(running.backend().user_close("viewer"));
  // Waiting for the run to end makes sure the closing has been carried through before the desktop
  // is asked about its viewer.
  ASSERT_TRUE(running.wait_run().ok());
  EXPECT_FALSE(running.desktop().viewer_exists());
  running.desktop().import_files({"/v/x.zip"});
  // Only the tasks are awaited here, not settle(), because the interface loop that settle() goes
  // through has ended.
  running.shell().tasks().wait_idle();
  EXPECT_EQ(reloads, 1);
}

TEST(DesktopViewer, ClosingItClosesTheOtherTwoAndEndsTheRun) {
  Library library;
  RunningDesktop running(library);
  ASSERT_TRUE(running.desktop().open_debug_window().ok());
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  // The names are listed in the order in which the windows were opened.
  EXPECT_EQ(running.shell().window_names(),
            (std::vector<std::string>{"viewer", "debug-panel", "management"}));
  ASSERT_TRUE(running.backend().user_close("viewer"));
  EXPECT_TRUE(running.wait_run().ok());
  // The fake clears alive in the window's destructor, so this proves that the native windows were
  // destroyed and not just hidden. The check after the loop covers the shell's own list.
  for (const auto& record : running.backend().records()) {
    EXPECT_FALSE(record.alive) << record.options.name;
  }
  EXPECT_TRUE(running.shell().window_names().empty());
}

TEST(DesktopViewer, ClosingTheOthersLeavesTheViewerRunning) {
  Library library;
  RunningDesktop running(library);
  ASSERT_TRUE(running.desktop().open_debug_window().ok());
  ASSERT_TRUE(running.backend().user_close("debug-panel"));
  // user_close returns after the close request has run on the interface thread, so the state can
  // be read straight away.
  EXPECT_TRUE(running.desktop().viewer_exists());
  EXPECT_EQ(running.shell().window_names(), std::vector<std::string>{"viewer"});
}

TEST(DesktopViewer, UnhandledPostMessagesArePrintedOnStandardOutput) {
  Library library;
  RunningDesktop running(library);
  ASSERT_TRUE(running.desktop().open_management_window().ok());
  ::testing::internal::CaptureStdout();
  auto answer = running.backend().page_request(
      "management", R"({"op":"emit","name":"post-message","data":{"b":[1,2.5],"a":"x y"}})");
  ASSERT_TRUE(answer.ok());
  // The line must have been printed before the capture is read, hence the wait first.
  running.settle();
  // The keys are sorted, so "a" precedes "b" although the page sent them the other way round, and
  // the array becomes [1 2.5].
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "unhandled event!!! name: post-message, sender: management, data: map[a:x y b:[1 "
            "2.5]]\n");
}

TEST(DesktopViewer, TheUnhandledLineShowsEveryKindOfData) {
  struct Case {
    Json data;
    std::string shown;
  } cases[] = {
      {Json(), "<nil>"},
      {Json("text"), "text"},
      {Json(true), "true"},
      {Json::array(), "[]"},
      {Json::object(), "map[]"},
      {Json{{"z", nullptr}, {"a", {{"k", 1000000}}}}, "map[a:map[k:1e+06] z:<nil>]"},
  };
  // Missing data shows as <nil>, while an empty array and an empty object keep their own forms.
  // The nested 1000000 appears as 1e+06, like any number in the debug form.
  for (const auto& c : cases) {
    EXPECT_EQ(unhandled_event_line(Event{"post-message", c.data, "viewer"}),
              "unhandled event!!! name: post-message, sender: viewer, data: " + c.shown + "\n");
  }
}

TEST(DesktopEventBusTest, SpeaksForTheViewerWhileItExists) {
  DesktopSlot slot;
  DesktopEventBus bus(slot);
  bus.Emit("reload-window", nlohmann::ordered_json());  // no desktop yet: nothing happens

  Library library;
  auto running = std::make_unique<RunningDesktop>(library);
  // The desktop belongs to the harness, so the shared pointer gets a deleter that does nothing;
  // the usual one would destroy it a second time.
  std::shared_ptr<Desktop> shared(&running->desktop(), [](Desktop*) {});
  slot.remember(shared);
  bus.Emit("reload-window", nlohmann::ordered_json());
  bus.Emit("refresh-view-list", nlohmann::ordered_json{{"n", 1}});
  // The bus is no window, yet its events carry viewer as the sender. The null data of the first
  // event leaves no data member in the delivered text.
  EXPECT_EQ(
      running->events("viewer"),
      (std::vector<std::string>{"reload-window/viewer", R"(refresh-view-list/viewer {"n":1})"}));
  // The slot outlives the harness, so it is emptied before the desktop it points to is destroyed.
  slot.remember(nullptr);
}

TEST(DesktopRoutes, OpenWindowsWhenAShellRunsAndAnswer500Otherwise) {
  DesktopSlot slot;
  server::Router router;
  audit::NoAudit audit;
  register_routes(router, slot, audit);
  // Drives a route's handler directly, without a network connection, and gives back the reply it
  // filled in.
  auto call = [&](std::string_view path) {
    server::Request request;
    request.method = server::http::verb::post;
    request.path = std::string(path);
    server::Reply reply;
    // A body is put in beforehand, so a size of 0 afterwards shows that the handler cleared it and
    // did not merely leave it alone.
    reply.body = std::string("untouched");
    auto match = router.match(server::http::verb::post, path);
    EXPECT_NE(match.handler, nullptr) << path;
    (*match.handler)(request, reply);
    return reply;
  };
  for (auto path : {"/api/v1/debug", "/api/v1/management"}) {
    auto reply = call(path);
    EXPECT_EQ(reply.status, server::http::status::internal_server_error) << path;
    EXPECT_EQ(reply.body_size(), 0u) << path;
  }
  // The routes are registered for POST only; GET on the same path finds no handler.
  EXPECT_EQ(router.match(server::http::verb::get, "/api/v1/debug").handler, nullptr);

  Library library;
  RunningDesktop running(library);
  slot.remember(std::shared_ptr<Desktop>(&running.desktop(), [](Desktop*) {}));
  // The first round creates the windows and the second finds them open. The answer is the same
  // both times, and the record counts below show that nothing was created twice.
  for (int i = 0; i < 2; ++i) {
    for (auto path : {"/api/v1/debug", "/api/v1/management"}) {
      auto reply = call(path);
      EXPECT_EQ(reply.status, server::http::status::ok) << path;
      EXPECT_EQ(reply.body_size(), 0u) << path;
    }
  }
  EXPECT_EQ(running.backend().records("debug-panel").size(), 1u);
  EXPECT_EQ(running.backend().records("management").size(), 1u);

  // The slot still holds the desktop after this, so the 500 below comes from the failed opening
  // and not from an empty slot.
  ASSERT_TRUE(running.backend().user_close("viewer"));
  ASSERT_TRUE(running.wait_run().ok());
  // The shell has ended: nothing can open any more.
  EXPECT_EQ(call("/api/v1/management").status, server::http::status::internal_server_error);
  slot.remember(nullptr);
}

}  // namespace
}  // namespace lumivar::shell
