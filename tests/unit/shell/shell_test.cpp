// The window shell against a fake backend: windows by name, event delivery and listener
// lifetimes, the page runtime's requests, and the end of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "shell/shell.h"

namespace lumivar::shell {
namespace {

using test::FakeBackend;
using test::ShellThread;

// A shell running on its own thread with the windows `names` open.
class RunningShell {
 public:
  // The first function builds the shell from the backend and opens the windows before the second
  // one enters run(). The names are copied and the services moved into the first function, so
  // nothing refers to the constructor's arguments afterwards.
  explicit RunningShell(const std::vector<std::string>& names = {"one", "two"},
                        std::vector<BoundService> services = {})
      : thread_(
            [names, services = std::move(services)](std::unique_ptr<FakeBackend> backend) mutable {
              // This empties the captured services, which is why the lambda is mutable and why it
              // can build only one complete shell.
              auto shell = std::make_unique<Shell>(std::move(backend), std::move(services));
              for (const auto& name : names) {
                WindowOptions options;
                options.name = name;
                EXPECT_TRUE(shell->create_window(options).ok());
              }
              return shell;
            },
            [](Shell& shell) { return shell.run(); }) {}

  Shell& shell() { return thread_.owner(); }
  FakeBackend& backend() { return thread_.backend(); }
  Status wait_run() { return thread_.wait_run(); }

  // The events each window has received so far, once everything emitted before has arrived.
  std::vector<std::string> events(const std::string& window) {
    EXPECT_TRUE(shell().invoke([] {}).ok());  // the interface thread's queue is in order
    // The backend keeps one record for each window ever opened under a name, closed ones included.
    // The last record is the newest window; a name never opened gives an empty list.
    auto records = backend().records(window);
    return records.empty() ? std::vector<std::string>{} : records.back().events;
  }

 private:
  ShellThread<Shell> thread_;
};

// Collects the events a listener sees.
struct Seen {
  // Listener calls run on separate tasks and may append at the same time, so the lock guards
  // events. Tests read events directly only after wait_idle().
  std::mutex mutex;
  std::vector<Event> events;

  // The returned function holds a pointer to this object, so the object must stay at its address
  // and outlive the last delivery.
  EventListener listener() {
    return [this](const Event& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

TEST(ShellEvents, ReachListenersOfTheNameAndEveryWindow) {
  RunningShell running;
  Seen a, b;
  running.shell().on("a", a.listener());
  running.shell().on("b", b.listener());

  running.shell().emit(Event{"a", Json{{"x", 1}, {"w", "z"}}, "one"});
  running.shell().emit(Event{"a", Json(), "viewer"});
  // The listeners' calls must be over before events is read without the lock. The Seen objects are
  // also declared after the shell and so are destroyed before it, which makes waiting here
  // necessary for their lifetime too.
  running.shell().tasks().wait_idle();

  ASSERT_EQ(a.size(), 2u);
  // Each call runs on its own task, so they may land in either order.
  std::sort(a.events.begin(), a.events.end(),
            [](const Event& x, const Event& y) { return x.sender < y.sender; });
  EXPECT_EQ(a.events[0].data, (Json{{"x", 1}, {"w", "z"}}));
  EXPECT_EQ(a.events[0].sender, "one");
  EXPECT_TRUE(a.events[1].data.is_null());
  EXPECT_EQ(a.events[1].sender, "viewer");
  EXPECT_EQ(b.size(), 0u);
  // Null data leaves the "data" member out of the text altogether. Members keep the order in which
  // they were written, here "x" before "w". The sender is carried as given and need not be an open
  // window, as "viewer" shows.
  const std::vector<std::string> expected = {
      R"({"name":"a","data":{"x":1,"w":"z"},"sender":"one"})", R"({"name":"a","sender":"viewer"})"};
  EXPECT_EQ(running.events("one"), expected);
  EXPECT_EQ(running.events("two"), expected);
}

TEST(ShellEvents, CountsLimitDeliveriesAndOffRemovesAllOfAName) {
  RunningShell running;
  struct Case {
    int count;
    // How many of three emitted events a listener gets for its count. A positive count is an upper
    // limit, so 2 gives two and 5 gives all three; 0 and -1 set no limit.
    std::size_t delivered_of_three;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {5, 3}, {-1, 3}, {0, 3}};
  // Each listener points at its Seen, so the objects are held by pointer and do not move when the
  // vector grows. The mutex inside also makes Seen impossible to copy or move.
  std::vector<std::unique_ptr<Seen>> seen;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    seen.push_back(std::make_unique<Seen>());
    running.shell().on("tick", seen.back()->listener(), cases[i].count);
  }
  Seen other;
  running.shell().on("tock", other.listener());
  for (int i = 0; i < 3; ++i) {
    running.shell().emit(Event{"tick", Json(i), "one"});
  }
  running.shell().tasks().wait_idle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i]->size(), cases[i].delivered_of_three) << "count " << cases[i].count;
  }

  // Removal goes by event name and takes every "tick" listener, whatever its remaining count. The
  // "tock" listener is untouched and gets its one event below.
  running.shell().off("tick");
  running.shell().emit(Event{"tick", Json(), "one"});
  running.shell().emit(Event{"tock", Json(), "one"});
  running.shell().tasks().wait_idle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i]->size(), cases[i].delivered_of_three)
        << "after off, count " << cases[i].count;
  }
  EXPECT_EQ(other.size(), 1u);
  // Windows get the event whether or not the program listens.
  EXPECT_EQ(running.events("one").size(), 5u);
}

TEST(ShellEvents, EachListenerCallRunsOnATaskOfItsOwn) {
  RunningShell running;
  // Each delivery waits until all three have started: only concurrent tasks get past it.
  std::latch all_started(3);
  std::atomic<int> finished = 0;
  auto listener = [&](const Event&) {
    // If the calls ran one after another, the first would block here for good and wait_idle()
    // would not return.
    all_started.arrive_and_wait();
    ++finished;
  };
  running.shell().on("x", listener);
  running.shell().on("x", listener);
  running.shell().emit(Event{"x", Json(), "one"});
  running.shell().emit(Event{"y", Json(), "one"});  // no listener: nothing to wait for
  running.shell().on("y", listener);
  running.shell().emit(Event{"y", Json(), "one"});
  running.shell().tasks().wait_idle();
  // One "x" event to two listeners gives two calls, and the second "y" event gives the third. The
  // first "y" was emitted before its listener was added and is not delivered later.
  EXPECT_EQ(finished.load(), 3);
}

TEST(ShellWindows, AreFoundByNameUntilClosed) {
  RunningShell running({"one"});
  Shell& shell = running.shell();

  WindowOptions duplicate;
  duplicate.name = "one";
  auto again = shell.create_window(duplicate);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a window named one is already open");

  WindowOptions options;
  options.name = "two";
  options.title = "Two";
  auto two = shell.create_window(options);
  ASSERT_TRUE(two.ok());
  // The lookup gives back the same window that create_window returned.
  EXPECT_EQ(shell.find_window("two"), *two);
  EXPECT_EQ(shell.find_window("three"), nullptr);
  EXPECT_EQ(shell.window_names(), (std::vector<std::string>{"one", "two"}));

  // A plain int is enough because the closing listener has finished by the time close() returns;
  // the count is read right after it.
  int closing = 0;
  (*two)->on_closing([&](Window& window) {
    EXPECT_EQ(window.name(), "two");
    // Closing listeners run before the window counts as closed, so they can still ask it for its
    // name and state.
    EXPECT_FALSE(window.closed());
    ++closing;
  });
  (*two)->show();
  (*two)->focus();
  (*two)->close();
  (*two)->close();
  // The second close() does not call the listener again.
  EXPECT_EQ(closing, 1);
  EXPECT_TRUE((*two)->closed());
  EXPECT_EQ(shell.find_window("two"), nullptr);
  (*two)->show();  // a closed window's handle does nothing

  auto records = running.backend().records("two");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].alive);
  // show() was called twice, but the second call came after closing and never reached the backend.
  EXPECT_EQ(records[0].shows, 1);
  EXPECT_EQ(records[0].focuses, 1);

  // The name is free again.
  ASSERT_TRUE(shell.create_window(options).ok());
  // The closed window and its successor have separate records under the same name.
  EXPECT_EQ(running.backend().records("two").size(), 2u);

  // Makes the backend refuse the next window. Its error text must reach the caller unchanged, and
  // the name must not stay registered for a window that was never made.
  running.backend().fail_next_window();
  options.name = "three";
  auto failed = shell.create_window(options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no more windows");
  EXPECT_EQ(shell.find_window("three"), nullptr);
}

TEST(ShellWindows, TheRunEndsWhenTheLastWindowHasClosed) {
  RunningShell running({"one", "two"});
  ASSERT_TRUE(running.backend().user_close("one"));
  // Closing one of two windows only takes its name off the list; the run goes on until "two" is
  // closed as well.
  EXPECT_EQ(running.shell().window_names(), std::vector<std::string>{"two"});
  ASSERT_TRUE(running.backend().user_close("two"));
  EXPECT_TRUE(running.wait_run().ok());

  // After the run, nothing reaches the interface thread any more.
  WindowOptions options;
  options.name = "late";
  auto late = running.shell().create_window(options);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the window shell has ended");
  // Work handed to the interface thread is refused with an error once the run has ended, so the
  // caller does not wait for a thread that no longer takes work.
  EXPECT_FALSE(running.shell().invoke([] {}).ok());
  // Listeners still hear the program's events.
  Seen seen;
  // Listener calls go through the task group and not the interface thread, so they still work
  // after the run.
  running.shell().on("x", seen.listener());
  running.shell().emit(Event{"x", Json(), "one"});
  running.shell().tasks().wait_idle();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ShellWindows, FilesDroppedReachTheWindowsListenersOnATask) {
  RunningShell running({"one"});
  std::mutex mutex;
  std::vector<Json> contexts;
  auto window = running.shell().find_window("one");
  // The callback refers to the local mutex and vector, which are destroyed before the shell. The
  // wait_idle() below ensures that no call is still using them.
  window->on_files_dropped([&](const WindowEvent& event) {
    EXPECT_FALSE(running.shell().on_interface_thread());
    std::lock_guard lock(mutex);
    contexts.push_back(event.context);
  });
  ASSERT_TRUE(running.backend().drop_files("one", {"/tmp/a.zip", "/tmp/b c.zip"}));
  // A drop without files is still reported, with "droppedFiles" as an empty array and not as a
  // missing member.
  ASSERT_TRUE(running.backend().drop_files("one", {}));
  running.shell().tasks().wait_idle();
  std::lock_guard lock(mutex);
  ASSERT_EQ(contexts.size(), 2u);
  std::vector<Json> expected = {Json{{"droppedFiles", {"/tmp/a.zip", "/tmp/b c.zip"}}},
                                Json{{"droppedFiles", Json::array()}}};
  // The two drops run on separate tasks and may finish in either order. Sorting both lists by
  // their JSON text makes the comparison independent of that order.
  auto by_text = [](const Json& a, const Json& b) { return a.dump() < b.dump(); };
  std::sort(contexts.begin(), contexts.end(), by_text);
  std::sort(expected.begin(), expected.end(), by_text);
  EXPECT_EQ(contexts, expected);
}

// "Args" returns the argument array as it arrived, so a request's answer shows exactly what the
// shell passed on. "Fail" shows how a method's own error reaches the page.
BoundService echo_service() {
  return BoundService{
      "Echo",
      {{"Args", [](const Json& args) -> Result<Json> { return args; }},
       {"Fail", [](const Json&) -> Result<Json> { return make_error("it failed"); }}}};
}

TEST(ShellPageRequests, AreAnsweredByOperation) {
  RunningShell running({"one"}, {echo_service()});
  // This answer serves one dialog only. The first dialog.openFile request below uses it up, and
  // the second is therefore reported as cancelled.
  running.backend().answer_open_dialog(std::vector<std::string>{"/x/a.zip", "/x/b.zip"});
  running.backend().answer_save_dialog("/x/out.txt");
  struct Case {
    std::string request;
    bool ok;
    // The requests run in order in one window. Fullscreen reads false, is toggled, then reads
    // true, so those cases cannot be moved freely. A call without "args" passes an empty array,
    // while "args" of another type is refused before the method runs.
    std::string answer;  // JSON text, or the error text
  } cases[] = {
      {R"({"op":"window.isMaximised"})", true, "false"},
      {R"({"op":"window.isFullscreen"})", true, "false"},
      {R"({"op":"window.setSize","width":800,"height":600})", true, "null"},
      {R"({"op":"window.setMinSize","width":640,"height":480.0})", true, "null"},
      {R"({"op":"window.toggleFullscreen"})", true, "null"},
      {R"({"op":"window.isFullscreen"})", true, "true"},
      {R"({"op":"window.setSize","width":800.5,"height":600})", false,
       "a window size needs a whole width and height"},
      {R"({"op":"window.setSize","width":-1,"height":600})", false,
       "a window size needs a whole width and height"},
      {R"({"op":"window.setMinSize","width":"800"})", false,
       "a window size needs a whole width and height"},
      {R"({"op":"call","method":"Echo.Args","args":["a",1,{"b":null}]})", true,
       R"(["a",1,{"b":null}])"},
      {R"({"op":"call","method":"Echo.Args"})", true, "[]"},
      {R"({"op":"call","method":"Echo.Fail","args":[]})", false, "it failed"},
      {R"({"op":"call","method":"Echo.Nothing","args":[]})", false, "no bound method Echo.Nothing"},
      {R"({"op":"call","method":"Echo.Args","args":{"a":1}})", false,
       "the arguments of Echo.Args must be an array"},
      {R"({"op":"clipboard.setText","text":"复制 me"})", true, "null"},
      {R"({"op":"clipboard.setText","text":5})", false, "the clipboard takes text"},
      {R"({"op":"browser.openURL","url":"http://127.0.0.1:8149/#/manage"})", true, "null"},
      {R"({"op":"browser.openURL","url":"HTTPS://example.org/"})", true, "null"},
      {R"({"op":"browser.openURL","url":"file:///etc/passwd"})", false,
       "only http and https addresses are opened in the browser"},
      {R"({"op":"browser.openURL","url":"mailto:ops@example.org"})", false,
       "only http and https addresses are opened in the browser"},
      {R"({"op":"dialog.openFile","title":"T","allowMultiple":true,)"
       R"("filters":[{"displayName":"Zip","pattern":"*.zip"},{"pattern":"*.7z"},"junk"]})",
       true, R"(["/x/a.zip","/x/b.zip"])"},
      {R"({"op":"dialog.openFile"})", false, "the file dialog was cancelled"},
      {R"({"op":"dialog.saveFile","title":"保存导出数据","defaultFilename":"a.txt"})", true,
       R"("/x/out.txt")"},
      {R"({"op":"emit"})", false, "an event needs a name"},
      {R"({"op":"nothing"})", false, "unknown shell request nothing"},
      {R"([1,2])", false, "malformed shell request"},
      {R"({"op":)", false, "malformed shell request"},
  };
  for (const auto& c : cases) {
    auto answer = running.backend().page_request("one", c.request);
    EXPECT_EQ(answer.ok(), c.ok) << c.request;
    EXPECT_EQ(answer.ok() ? *answer : answer.error(), c.answer) << c.request;
  }

  auto record = running.backend().records("one").at(0);
  // The refused sizes, 800.5, -1 and the text "800", must leave no trace, so the values of the
  // accepted requests remain. A height of 480.0 is whole and was accepted as 480.
  EXPECT_EQ(record.width, 800);
  EXPECT_EQ(record.height, 600);
  EXPECT_EQ(record.min_width, 640);
  EXPECT_EQ(record.min_height, 480);
  EXPECT_EQ(running.backend().clipboard(), "复制 me");
  // The scheme is matched without regard to case, but the address is passed on exactly as the page
  // wrote it. The refused file and mailto addresses never get to the backend.
  EXPECT_EQ(running.backend().opened_urls(),
            (std::vector<std::string>{"http://127.0.0.1:8149/#/manage", "HTTPS://example.org/"}));

  auto opened = running.backend().open_dialogs();
  // The cancelled dialog is counted too, since it reached the backend before it was answered.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].title, "T");
  EXPECT_TRUE(opened[0].allow_multiple);
  // Three entries were sent. The text "junk" is not an object and is dropped, and the entry
  // without a "displayName" takes its pattern "*.7z" as its name.
  ASSERT_EQ(opened[0].filters.size(), 2u);
  EXPECT_EQ(opened[0].filters[0].display_name, "Zip");
  EXPECT_EQ(opened[0].filters[1].display_name, "*.7z");
  EXPECT_EQ(running.backend().dialog_parents(), (std::vector<bool>{true, true}));
  auto saved = running.backend().save_dialogs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].default_filename, "a.txt");
}

TEST(ShellPageRequests, EmitGoesOutWithTheWindowAsSender) {
  RunningShell running({"one", "two"});
  Seen seen;
  running.shell().on("push-data", seen.listener());
  auto answer = running.backend().page_request(
      "two", R"({"op":"emit","name":"push-data","data":{"action":"update","z":1,"a":2}})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  running.shell().tasks().wait_idle();
  ASSERT_EQ(seen.size(), 1u);
  // The request itself names no sender; the shell fills in the window that the request came from.
  EXPECT_EQ(seen.events[0].sender, "two");
  const std::string expected =
      R"({"name":"push-data","data":{"action":"update","z":1,"a":2},"sender":"two"})";
  EXPECT_EQ(running.events("one"), std::vector<std::string>{expected});
  // The sending window gets its own event back like any other window, with the data members still
  // in the page's order, "z" before "a".
  EXPECT_EQ(running.events("two"), std::vector<std::string>{expected});
}

}  // namespace
}  // namespace lumivar::shell
