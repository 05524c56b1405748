// A window-shell backend for tests: windows are records, the loop is a job queue on the thread
// that runs it, dialogs give scripted answers. Plus a harness that runs a shell on its own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/desktop.h"
#include "shell/shell.h"

namespace lumivar::shell::test {

// Stands in for the platform's windows, loop and dialogs, so a shell can be driven and inspected
// without a screen. The backend keeps a record for each window it creates, and the window objects
// write into these records under the backend's mutex. Tests act on a window by posting a job to
// the loop's queue, where the job calls the window's sink as the platform would. They then read
// copies of the records. ShellThread supplies the thread on which setup, windows and loop run.
struct WindowRecord {
  WindowOptions options;
  bool alive = true;
  int shows = 0;
  int focuses = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool fullscreen = false;
  bool maximised = false;
  std::vector<std::string> events;  // delivered event texts, in order
};

class FakeBackend;

// Holds no window state of its own: calls go through with_record to its record in the backend. It
// refers to the backend and the sink, so both must outlive it.
class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(FakeBackend& backend, std::size_t index, WindowSink& sink)
      : backend_(backend), index_(index), sink_(sink) {}
  ~FakeWindow() override;

  void show() override;
  void focus() override;
  bool maximised() override;
  bool fullscreen() override;
  void set_size(int width, int height) override;
  void set_min_size(int width, int height) override;
  void toggle_fullscreen() override;
  void deliver_event(const std::string& event_json) override;

  WindowSink& sink() { return sink_; }

 private:
  template <typename F>
  auto with_record(F&& f);

  FakeBackend& backend_;
  // An index and not a pointer, because the record vector may move its elements when it grows.
  std::size_t index_;
  WindowSink& sink_;
};

class FakeBackend final : public Backend {
 public:
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                      WindowSink& sink) override {
    std::lock_guard lock(mutex_);
    // Works once: the flag is cleared here, so the creation after the failed one succeeds.
    if (fail_next_window_) {
      fail_next_window_ = false;
      return make_error("no more windows");
    }
    records_.emplace_back();
    records_.back().options = options;
    records_.back().width = options.width;
    records_.back().height = options.height;
    records_.back().fullscreen = options.fullscreen;
    auto window = std::make_unique<FakeWindow>(*this, records_.size() - 1, sink);
    // A plain pointer for with_window to find; the window's destructor takes the entry out again.
    live_[records_.size() - 1] = window.get();
    return std::unique_ptr<NativeWindow>(std::move(window));
  }

  Status run() override {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      // Quitting goes before waiting jobs: those still in the queue are not run.
      if (quit_) {
        return {};
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while the job runs, because jobs create windows, change records or
      // post more work, and these take the same mutex.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
  }

  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

  Result<std::vector<std::string>> open_file_dialog(NativeWindow* parent,
                                                    const OpenDialogOptions& options) override {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is looked up, so a cancelled dialog counts as opened too.
    open_dialogs_.push_back(options);
    dialog_parents_.push_back(parent != nullptr);
    if (open_answers_.empty()) {
      return make_error("the file dialog was cancelled");
    }
    auto answer = std::move(open_answers_.front());
    open_answers_.pop_front();
    return answer;
  }

  Result<std::string> save_file_dialog(NativeWindow*, const SaveDialogOptions& options) override {
    std::lock_guard lock(mutex_);
    save_dialogs_.push_back(options);
    return save_answer_;
  }

  Status set_clipboard_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = std::string(text);
    return {};
  }

  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_urls_.emplace_back(url);
    return {};
  }

  // --- for tests (any thread) ---

  void answer_open_dialog(Result<std::vector<std::string>> answer) {
    std::lock_guard lock(mutex_);
    open_answers_.push_back(std::move(answer));
  }
  void answer_save_dialog(std::string path) {
    std::lock_guard lock(mutex_);
    save_answer_ = std::move(path);
  }
  void fail_next_window() {
    std::lock_guard lock(mutex_);
    fail_next_window_ = true;
  }

  std::vector<WindowRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records of the windows of that name, oldest first.
  std::vector<WindowRecord> records(const std::string& name) const {
    std::vector<WindowRecord> out;
    for (auto& record : records()) {
      if (record.options.name == name) {
        out.push_back(record);
      }
    }
    return out;
  }
  std::vector<OpenDialogOptions> open_dialogs() const {
    std::lock_guard lock(mutex_);
    return open_dialogs_;
  }
  std::vector<bool> dialog_parents() const {
    std::lock_guard lock(mutex_);
    return dialog_parents_;
  }
  std::vector<SaveDialogOptions> save_dialogs() const {
    std::lock_guard lock(mutex_);
    return save_dialogs_;
  }
  std::string clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
  }

  // Runs `action` on the interface thread with the live window of that name (the newest) and
  // waits for it. False when there is no such window or the loop has ended.
  bool with_window(const std::string& name, const std::function<void(FakeWindow&)>& action) {
    // The promise and the action are captured by reference, which works because this call waits
    // for the job. It must not be made on the interface thread, where it would wait for a job
    // queued behind itself.
    std::promise<bool> done;
    auto result = done.get_future();
    post([&] {
      FakeWindow* window = nullptr;
      {
        std::lock_guard lock(mutex_);
        // The map is ordered by creation index, so the last match is the newest window. The lock
        // ends before the action runs, since window methods take it again.
        for (auto& [index, live] : live_) {
          if (records_[index].options.name == name) {
            window = live;
          }
        }
      }
      if (window != nullptr) {
        action(*window);
      }
      done.set_value(window != nullptr);
    });
    return result.get();
  }

  // The user closes the window (title-bar button).
  bool user_close(const std::string& name) {
    return with_window(name, [](FakeWindow& window) { window.sink().close_requested(); });
  }
  bool drop_files(const std::string& name, std::vector<std::string> paths) {
    return with_window(name, [&](FakeWindow& window) { window.sink().files_dropped(paths); });
  }
  // A request of the page in that window; the answer once it has been given.
  Result<std::string> page_request(const std::string& name, const std::string& json) {
    // Shared, because std::function needs a copyable callable and a promise cannot be copied. It
    // also keeps the promise alive if the answer comes after the job has returned.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    bool found = with_window(name, [&](FakeWindow& window) {
      window.sink().page_request(
          json, [answer](Result<std::string> outcome) { answer->set_value(std::move(outcome)); });
    });
    // Without a window nobody would fulfil the promise, and get() below would wait for ever.
    if (!found) {
      return make_error("no such window");
    }
    return future.get();
  }

 private:
  friend class FakeWindow;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  bool fail_next_window_ = false;
  std::vector<WindowRecord> records_;
  std::map<std::size_t, FakeWindow*> live_;
  std::deque<Result<std::vector<std::string>>> open_answers_;
  std::string save_answer_;
  std::vector<OpenDialogOptions> open_dialogs_;
  std::vector<bool> dialog_parents_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::string clipboard_;
  std::vector<std::string> opened_urls_;
};

// Runs f on this window's record with the backend's mutex held and passes on its result. The mutex
// is not recursive, so f must not call the backend or another window method.
template <typename F>
auto FakeWindow::with_record(F&& f) {
  std::lock_guard lock(backend_.mutex_);
  return f(backend_.records_[index_]);
}

// The record stays behind with alive cleared, so tests can still inspect a closed window. The
// mutex is taken twice in turn, because with_record locks it itself.
inline FakeWindow::~FakeWindow() {
  with_record([](WindowRecord& record) { record.alive = false; });
  std::lock_guard lock(backend_.mutex_);
  backend_.live_.erase(index_);
}
inline void FakeWindow::show() {
  with_record([](WindowRecord& record) { ++record.shows; });
}
inline void FakeWindow::focus() {
  with_record([](WindowRecord& record) { ++record.focuses; });
}
inline bool FakeWindow::maximised() {
  return with_record([](WindowRecord& record) { return record.maximised; });
}
inline bool FakeWindow::fullscreen() {
  return with_record([](WindowRecord& record) { return record.fullscreen; });
}
inline void FakeWindow::set_size(int width, int height) {
  with_record([&](WindowRecord& record) {
    record.width = width;
    record.height = height;
  });
}
inline void FakeWindow::set_min_size(int width, int height) {
  with_record([&](WindowRecord& record) {
    record.min_width = width;
    record.min_height = height;
  });
}
inline void FakeWindow::toggle_fullscreen() {
  with_record([](WindowRecord& record) { record.fullscreen = !record.fullscreen; });
}
inline void FakeWindow::deliver_event(const std::string& event_json) {
  with_record([&](WindowRecord& record) { record.events.push_back(event_json); });
}

// Runs a shell (or a desktop) on a thread of its own, the way the entry thread would: `setup`
// runs there first (windows created inline), then the shell's run. The destructor closes
// whatever is still open, waits for the run to end and destroys everything.
template <typename Owner>
class ShellThread {
 public:
  using Setup = std::function<std::unique_ptr<Owner>(std::unique_ptr<FakeBackend>)>;
  using Runner = std::function<Status(Owner&)>;

  // Returns once setup has finished, which is why setup may be captured by reference. The runner
  // is used after that and so is moved into the thread.
  ShellThread(Setup setup, Runner runner) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&, runner = std::move(runner)] {
      auto backend = std::make_unique<FakeBackend>();
      // Kept before ownership passes to the owner, which from then on decides how long this
      // pointer is valid.
      backend_ = backend.get();
      owner_ = setup(std::move(backend));
      ready.set_value();
      run_status_ = runner(*owner_);
    });
    started.wait();
  }

  ~ShellThread() {
    // After wait_run there is nothing left to join. Otherwise the loop must be told to quit first,
    // or join() would not return. The owner goes last, since the thread uses it until it ends.
    if (thread_.joinable()) {
      backend_->quit();
      thread_.join();
    }
    owner_.reset();
  }

  // Waits for the run to end by itself and gives its status.
  Status wait_run() {
    // Joining comes before the status is read, because the thread writes it at its very end. A
    // second call would throw, as the thread is no longer joinable.
    thread_.join();
    return run_status_;
  }

  Owner& owner() { return *owner_; }
  FakeBackend& backend() { return *backend_; }

 private:
  FakeBackend* backend_ = nullptr;
  std::unique_ptr<Owner> owner_;
  Status run_status_;
  std::thread thread_;
};

}  // namespace lumivar::shell::test
