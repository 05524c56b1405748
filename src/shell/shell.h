// The window shell as the rest of the program sees it: named windows, named events, dialogs, the
// clipboard, the system browser and the services bound to page scripts, over a platform backend.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/result.h"
#include "shell/backend.h"
#include "shell/task_group.h"

namespace lumivar::shell {

// Event data, page requests and service calls keep the member order they were written in.
using Json = nlohmann::ordered_json;

// A named event. Null data means the event carries none.
struct Event {
  std::string name;
  Json data;
  std::string sender;  // the window that emitted it, or the one the program emits it for
};

using EventListener = std::function<void(const Event&)>;

// A window event's context, e.g. {"droppedFiles": ["/a.zip"]}.
struct WindowEvent {
  Json context;
};

// One operation of a bound service: JSON arguments (an array) in, a JSON result out. An error
// rejects the page's call with its text.
using ServiceMethod = std::function<Result<Json>(const Json& args)>;

struct BoundService {
  std::string name;
  std::vector<std::pair<std::string, ServiceMethod>> methods;
};

// The identifier by which a page calls an operation: "SystemInfoService.OSName".
std::string method_id(std::string_view service, std::string_view method);

class Shell;

// A window of the shell. Handles may be kept after the window closed; its operations then do
// nothing. Handles must not outlive their shell. Every member may be called from any thread.
class Window final : public std::enable_shared_from_this<Window>, private WindowSink {
 public:
  const std::string& name() const { return options_.name; }
  const WindowOptions& options() const { return options_; }
  bool closed() const;

  void show();
  void focus();
  // Runs the closing listeners, then closes the window.
  void close();

  // Listeners run on the interface thread, while the window is still open, whoever closes it.
  void on_closing(std::function<void(Window&)> listener);
  // Listeners run on a task of their own per drop, with the paths under "droppedFiles".
  void on_files_dropped(std::function<void(const WindowEvent&)> listener);

  Window(Shell& shell, WindowOptions options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 private:
  friend class Shell;

  // WindowSink: what the native window reports.
  void close_requested() override;
  void files_dropped(std::vector<std::string> paths) override;
  void page_request(std::string json, PageReplyFn reply) override;

  Shell& shell_;
  const WindowOptions options_;
  // Touched on the interface thread only, except closed_.
  std::unique_ptr<NativeWindow> native_;
  bool closing_ = false;
  std::atomic<bool> closed_ = false;
  std::vector<std::function<void(Window&)>> closing_listeners_;
  std::vector<std::function<void(const WindowEvent&)>> drop_listeners_;
};

class Shell {
 public:
  // The calling thread becomes the interface thread: it must be the one that calls run().
  Shell(std::unique_ptr<Backend> backend, std::vector<BoundService> services);
  // Waits for the tasks still running. Call after run() has returned.
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // --- windows (any thread) ---

  // Creates and shows a window. A name already open is an error.
  Result<std::shared_ptr<Window>> create_window(WindowOptions options);
  // The open window of that name, or null.
  std::shared_ptr<Window> find_window(std::string_view name) const;
  std::vector<std::string> window_names() const;

  // --- named events (any thread) ---

  // Registers a listener for `name`, removed after `count` deliveries (negative: never).
  void on(std::string name, EventListener listener, int count = -1);
  // Removes every listener of `name`.
  void off(std::string_view name);
  // Delivers to the listeners of the name, each on a task of its own, and to every window.
  void emit(Event event);

  // --- dialogs, clipboard, browser (any thread; block until done) ---

  Result<std::vector<std::string>> open_file_dialog(Window* parent,
                                                    const OpenDialogOptions& options);
  Result<std::string> save_file_dialog(Window* parent, const SaveDialogOptions& options);
  Status set_clipboard_text(std::string text);
  // Only http and https addresses are opened.
  Status open_url(std::string url);

  // --- the loop ---

  // Runs until the last window has closed (at once when none is open). Entry thread only.
  Status run();
  // Runs `job` on the interface thread and waits for it; inline when called there. An error
  // when the shell's run has ended and the job could not run.
  Status invoke(std::function<void()> job);
  // Runs `job` on the interface thread later; dropped once the run has ended.
  void post(std::function<void()> job);
  bool on_interface_thread() const { return std::this_thread::get_id() == interface_thread_; }

  TaskGroup& tasks() { return tasks_; }

  // Ends the shell's work: queued interface work fails, and this waits for every running task.
  // Run by the destructor; owners whose state the listeners use call it before that state goes.
  void shutdown();

 private:
  friend class Window;

  struct Job {
    std::function<void()> run;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    Status status;
  };

  struct Registration {
    std::uint64_t id;
    EventListener listener;
    int remaining;  // negative: unlimited
  };

  void enqueue(std::shared_ptr<Job> job);
  void drain();
  void fail_pending();
  // Interface thread: closes `window` (listeners first) and ends the run after the last one.
  void close_window(Window& window);
  void handle_page_request(Window& window, const std::string& json, PageReplyFn reply);
  void deliver_to_windows(const Event& event);
  std::shared_ptr<Window> find_locked(std::string_view name) const;

  std::unique_ptr<Backend> backend_;
  std::map<std::string, ServiceMethod, std::less<>> methods_;
  const std::thread::id interface_thread_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Window>> windows_;  // open windows, in creation order
  std::map<std::string, std::vector<Registration>, std::less<>> listeners_;
  std::uint64_t next_listener_id_ = 1;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool running_ = false;
  bool ended_ = false;

  // Last member: its threads are joined before anything they use goes away.
  TaskGroup tasks_;
};

}  // namespace lumivar::shell
