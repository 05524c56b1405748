// The window shell: windows by name, named events, the page runtime's requests and the work
// handed to the interface thread.
#include "shell/shell.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "app/logger.h"

namespace lumivar::shell {
namespace {

// Texts that pages and file names bring in may hold invalid UTF-8; never let that throw.
std::string dump(const Json& value) {
  // The indent of -1 keeps the text on one line, and `replace` puts U+FFFD where bytes are not
  // valid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_json(const Event& event) {
  Json out = Json::object();
  out["name"] = event.name;
  // Null data is left out altogether, so an event without data carries just its name and sender.
  if (!event.data.is_null()) {
    out["data"] = event.data;
  }
  out["sender"] = event.sender;
  return dump(out);
}

// A missing member and one of the wrong type both give nothing, which lets callers choose a
// default with value_or() or refuse the request.
std::optional<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool bool_member(const Json& object, const char* name, bool fallback) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A window dimension: a whole number of pixels, 0 to 100000.
std::optional<int> pixels_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) {
    return std::nullopt;
  }
  double value = it->get<double>();
  // The range test comes first so that the cast to int cannot overflow, and its negated form also
  // refuses NaN. 800.0 passes; 800.5 casts to 800, which no longer equals the value, and is
  // refused.
  if (!(value >= 0 && value <= 100000) || value != static_cast<double>(static_cast<int>(value))) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

std::vector<FileFilter> filters_member(const Json& object) {
  std::vector<FileFilter> filters;
  auto it = object.find("filters");
  if (it == object.end() || !it->is_array()) {
    return filters;
  }
  for (const auto& item : *it) {
    if (!item.is_object()) {
      continue;
    }
    // A filter without a pattern is skipped and the others are kept. Without a display name, the
    // pattern itself is shown.
    auto pattern = text_member(item, "pattern");
    if (!pattern) {
      continue;
    }
    filters.push_back({text_member(item, "displayName").value_or(*pattern), *pattern});
  }
  return filters;
}

OpenDialogOptions open_options(const Json& request) {
  OpenDialogOptions options;
  options.title = text_member(request, "title").value_or("");
  options.message = text_member(request, "message").value_or("");
  options.choose_files = bool_member(request, "chooseFiles", true);
  options.choose_directories = bool_member(request, "chooseDirectories", false);
  options.allow_multiple = bool_member(request, "allowMultiple", false);
  options.filters = filters_member(request);
  return options;
}

SaveDialogOptions save_options(const Json& request) {
  SaveDialogOptions options;
  options.title = text_member(request, "title").value_or("");
  options.message = text_member(request, "message").value_or("");
  options.default_filename = text_member(request, "defaultFilename").value_or("");
  options.default_directory = text_member(request, "defaultDirectory").value_or("");
  options.can_create_directories = bool_member(request, "canCreateDirectories", true);
  options.filters = filters_member(request);
  return options;
}

// Page replies are JSON text, so success without a value is the text "null", not an empty string.
Result<std::string> as_reply(const Status& status) {
  if (!status) {
    return Error{status.error()};
  }
  return std::string("null");
}

}  // namespace

// Builds the key of `methods_`, such as "KVStore.GetItem". A page's "call" request must send
// exactly this text as its "method".
std::string method_id(std::string_view service, std::string_view method) {
  std::string id(service);
  id += '.';
  id += method;
  return id;
}

// --- Window ---

Window::Window(Shell& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}

Window::~Window() = default;

bool Window::closed() const {
  return closed_.load();
}

void Window::show() {
  (void)shell_.invoke([this] {
    // Tested inside the job, because close_window() drops `native_` on the interface thread. On a
    // closed window the call does nothing.
    if (native_) {
      native_->show();
    }
  });
}

void Window::focus() {
  (void)shell_.invoke([this] {
    if (native_) {
      native_->focus();
    }
  });
}

void Window::close() {
  (void)shell_.invoke([this] { shell_.close_window(*this); });
}

void Window::on_closing(std::function<void(Window&)> listener) {
  (void)shell_.invoke([this, &listener] { closing_listeners_.push_back(std::move(listener)); });
}

void Window::on_files_dropped(std::function<void(const WindowEvent&)> listener) {
  (void)shell_.invoke([this, &listener] { drop_listeners_.push_back(std::move(listener)); });
}

// Enters close_window() directly instead of through invoke(), so the backend must call it on the
// interface thread.
void Window::close_requested() {
  shell_.close_window(*this);
}

void Window::files_dropped(std::vector<std::string> paths) {
  WindowEvent event{Json{{"droppedFiles", std::move(paths)}}};
  // Each task gets its own copy of the listener and the event, so it does not depend on this
  // window's list or on this call's locals.
  for (const auto& listener : drop_listeners_) {
    shell_.tasks_.spawn([listener, event] { listener(event); });
  }
}

void Window::page_request(std::string json_text, PageReplyFn reply) {
  shell_.handle_page_request(*this, json_text, std::move(reply));
}

// --- Shell ---

Shell::Shell(std::unique_ptr<Backend> backend, std::vector<BoundService> services)
    : backend_(std::move(backend)), interface_thread_(std::this_thread::get_id()) {
  // `methods_` is filled before any window can send a request and is later read without the mutex.
  // Should two entries share an id, emplace keeps the first.
  for (auto& service : services) {
    for (auto& entry : service.methods) {
      methods_.emplace(method_id(service.name, entry.first), std::move(entry.second));
    }
  }
}

void Shell::shutdown() {
  // This must come before the wait. A task may be blocked in invoke() for a job that the interface
  // thread will no longer run; failing the queued jobs releases it, and otherwise wait_idle()
  // would not return.
  fail_pending();
  tasks_.wait_idle();
}

Shell::~Shell() {
  shutdown();
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock, then torn down with the lock free. Closing listeners are not
    // called on this path.
    open.swap(windows_);
  }
  for (auto& window : open) {
    // Others may still hold the window through a shared pointer, so it is marked closed as its
    // native part goes.
    window->closed_ = true;
    window->native_.reset();
  }
}

Result<std::shared_ptr<Window>> Shell::create_window(WindowOptions options) {
  std::optional<Result<std::shared_ptr<Window>>> outcome;
  Status ran = invoke([&] {
    // The name check and the creation run in one job on the interface thread, so two callers
    // asking for the same name cannot both pass the check.
    if (find_window(options.name)) {
      outcome = make_error("a window named " + options.name + " is already open");
      return;
    }
    auto window = std::make_shared<Window>(*this, std::move(options));
    auto native = backend_->create_window(window->options(), *window);
    if (!native) {
      outcome = Error{native.error()};
      return;
    }
    // The window enters the list only once its native part exists. When the backend fails, the
    // shared pointer simply drops the half-made window.
    window->native_ = std::move(*native);
    {
      std::lock_guard lock(mutex_);
      windows_.push_back(window);
    }
    outcome = window;
  });
  // An error here means the job did not run and `outcome` is still empty, so it must be checked
  // before `outcome` is read.
  if (!ran) {
    return Error{ran.error()};
  }
  return std::move(*outcome);
}

// The caller must hold `mutex_`. Windows already marked closed are passed over, so their names
// count as free.
std::shared_ptr<Window> Shell::find_locked(std::string_view name) const {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& window) {
    return window->name() == name && !window->closed();
  });
  return it == windows_.end() ? nullptr : *it;
}

std::shared_ptr<Window> Shell::find_window(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return find_locked(name);
}

std::vector<std::string> Shell::window_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& window : windows_) {
    names.push_back(window->name());
  }
  return names;
}

void Shell::close_window(Window& window) {
  // A listener that closes this same window again comes back here while `closing_` is set and
  // returns at once, so the listeners do not run twice.
  if (window.closing_ || window.closed()) {
    return;
  }
  window.closing_ = true;
  std::shared_ptr<Window> keep;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& open) { return open.get() == &window; });
    if (it != windows_.end()) {
      // Holds the window until this function returns; erasing it from the list below could
      // otherwise destroy it while it is still in use.
      keep = *it;
    }
  }
  // Listeners may close other windows; they run while this one is still open.
  auto listeners = window.closing_listeners_;
  // Walks a copy, so a listener may register another one without disturbing the loop.
  for (const auto& listener : listeners) {
    listener(window);
  }
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const auto& open) { return open.get() == &window; }),
                   windows_.end());
    window.closed_ = true;
    // Decided under the same lock as the removal. With two windows open during run(), closing the
    // first leaves one and gives false; closing the second gives true and ends the loop. Outside
    // run(), an empty list does not quit the backend.
    last = windows_.empty() && running_;
  }
  window.native_.reset();
  if (last) {
    backend_->quit();
  }
}

void Shell::on(std::string name, EventListener listener, int count) {
  std::lock_guard lock(mutex_);
  // A positive `count` is the number of events the listener will get; zero or less is stored as
  // -1, meaning no limit.
  listeners_[std::move(name)].push_back(
      Registration{next_listener_id_++, std::move(listener), count > 0 ? count : -1});
}

void Shell::off(std::string_view name) {
  // Removes every listener of the name. Those an emit() has already collected still run.
  std::lock_guard lock(mutex_);
  if (auto it = listeners_.find(name); it != listeners_.end()) {
    listeners_.erase(it);
  }
}

void Shell::emit(Event event) {
  std::vector<EventListener> due;
  {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(event.name); it != listeners_.end()) {
      auto& registrations = it->second;
      // Collects the listeners and counts them down under the lock, but runs them later. With a
      // count of 2, the first event leaves 1, the second leaves 0 and the registration is erased.
      // A remaining of -1 is not decremented and so stays.
      for (auto& registration : registrations) {
        due.push_back(registration.listener);
        if (registration.remaining > 0) {
          --registration.remaining;
        }
      }
      std::erase_if(registrations, [](const Registration& r) { return r.remaining == 0; });
      if (registrations.empty()) {
        listeners_.erase(it);
      }
    }
  }
  for (auto& listener : due) {
    tasks_.spawn([listener = std::move(listener), event] { listener(event); });
  }
  // Must follow the loop above, which copies `event` for each task; here it is moved away. Posting
  // brings the delivery to the interface thread, where native windows are used.
  post([this, event = std::move(event)] { deliver_to_windows(event); });
}

void Shell::deliver_to_windows(const Event& event) {
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy of the list so that the mutex is free during delivery. The shared pointers
    // keep the windows alive meanwhile.
    open = windows_;
  }
  const std::string text = event_json(event);
  for (const auto& window : open) {
    if (window->native_ && !window->closed()) {
      window->native_->deliver_event(text);
    }
  }
}

Result<std::vector<std::string>> Shell::open_file_dialog(Window* parent,
                                                         const OpenDialogOptions& options) {
  std::optional<Result<std::vector<std::string>>> outcome;
  Status ran = invoke([&] {
    // Read inside the job because `native_` changes on the interface thread. No parent, or one
    // already closed, gives the dialog no owner window.
    NativeWindow* native = parent != nullptr ? parent->native_.get() : nullptr;
    outcome = backend_->open_file_dialog(native, options);
  });
  if (!ran) {
    return Error{ran.error()};
  }
  return std::move(*outcome);
}

Result<std::string> Shell::save_file_dialog(Window* parent, const SaveDialogOptions& options) {
  std::optional<Result<std::string>> outcome;
  Status ran = invoke([&] {
    NativeWindow* native = parent != nullptr ? parent->native_.get() : nullptr;
    outcome = backend_->save_file_dialog(native, options);
  });
  if (!ran) {
    return Error{ran.error()};
  }
  return std::move(*outcome);
}

Status Shell::set_clipboard_text(std::string text) {
  Status outcome;
  Status ran = invoke([&] { outcome = backend_->set_clipboard_text(text); });
  // When the job did not run, its error is returned: `outcome` would still hold its initial
  // success.
  return ran ? outcome : ran;
}

Status Shell::open_url(std::string url) {
  // The system browser is for web addresses; other schemes would launch arbitrary handlers.
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return make_error("only http and https addresses are opened in the browser");
  }
  Status outcome;
  Status ran = invoke([&] { outcome = backend_->open_url(url); });
  return ran ? outcome : ran;
}

// Runs on the interface thread, where `native_` may be used directly. Each path either calls
// `reply` once or moves it into a task that does; a new operation must do the same, or the page
// would wait without an answer.
void Shell::handle_page_request(Window& window, const std::string& text, PageReplyFn reply) {
  // With exceptions turned off, bad JSON yields a discarded value, which is tested next.
  Json request = Json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    reply(make_error("malformed shell request"));
    return;
  }
  const std::string op = text_member(request, "op").value_or("");
  NativeWindow* native = window.native_.get();
  if (native == nullptr) {
    reply(make_error("the window is closed"));
    return;
  }

  if (op == "emit") {
    auto name = text_member(request, "name");
    if (!name || name->empty()) {
      reply(make_error("an event needs a name"));
      return;
    }
    auto data = request.find("data");
    // The sender is the requesting window's name. Delivery goes to all open windows, the sender
    // included.
    emit(Event{*name, data == request.end() ? Json() : *data, window.name()});
    reply(std::string("null"));
  } else if (op == "call") {
    auto id = text_member(request, "method").value_or("");
    auto method = methods_.find(id);
    if (method == methods_.end()) {
      reply(make_error("no bound method " + id));
      return;
    }
    // Missing arguments count as an empty list, so a method that needs one reports it itself.
    Json args = request.contains("args") ? request["args"] : Json::array();
    if (!args.is_array()) {
      reply(make_error("the arguments of " + id + " must be an array"));
      return;
    }
    // The bound method runs as a task, so a slow one does not hold up this handler. The task owns
    // the method, arguments and reply, since this call's locals are gone by then.
    tasks_.spawn([call = method->second, args = std::move(args), reply = std::move(reply)] {
      auto result = call(args);
      reply(result ? Result<std::string>(dump(*result)) : Error{result.error()});
    });
  } else if (op == "window.isMaximised") {
    reply(std::string(native->maximised() ? "true" : "false"));
  } else if (op == "window.isFullscreen") {
    reply(std::string(native->fullscreen() ? "true" : "false"));
  } else if (op == "window.setSize" || op == "window.setMinSize") {
    auto width = pixels_member(request, "width");
    auto height = pixels_member(request, "height");
    if (!width || !height) {
      reply(make_error("a window size needs a whole width and height"));
      return;
    }
    if (op == "window.setSize") {
      native->set_size(*width, *height);
    } else {
      native->set_min_size(*width, *height);
    }
    reply(std::string("null"));
  } else if (op == "window.toggleFullscreen") {
    native->toggle_fullscreen();
    reply(std::string("null"));
  } else if (op == "dialog.openFile" || op == "dialog.saveFile") {
    // The dialog runs its own loop; the request's handler returns first.
    auto self = window.shared_from_this();
    // `self` keeps the window object alive until the dialog is answered, even if the window is
    // closed meanwhile. The task comes back to the interface thread through the dialog function's
    // invoke().
    tasks_.spawn([this, self, op, request = std::move(request), reply = std::move(reply)] {
      if (op == "dialog.openFile") {
        auto chosen = open_file_dialog(self.get(), open_options(request));
        reply(chosen ? Result<std::string>(dump(Json(*chosen))) : Error{chosen.error()});
      } else {
        auto chosen = save_file_dialog(self.get(), save_options(request));
        reply(chosen ? Result<std::string>(dump(Json(*chosen))) : Error{chosen.error()});
      }
    });
  } else if (op == "clipboard.setText") {
    auto text_value = text_member(request, "text");
    if (!text_value) {
      reply(make_error("the clipboard takes text"));
      return;
    }
    // Already on the interface thread, so invoke() runs the job in place and the reply can follow
    // at once.
    reply(as_reply(set_clipboard_text(*text_value)));
  } else if (op == "browser.openURL") {
    auto url = text_member(request, "url");
    if (!url) {
      reply(make_error("the browser needs an address"));
      return;
    }
    reply(as_reply(open_url(*url)));
  } else {
    reply(make_error("unknown shell request " + op));
  }
}

// --- the interface thread ---

void Shell::enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    // The check and the push share one lock with fail_pending(): a job either is in the queue when
    // that empties it or finds `ended_` set here. None is left for a caller to wait on forever. No
    // signal is needed, as invoke() starts waiting only after this returns and then sees `done`.
    if (ended_) {
      std::lock_guard job_lock(job->mutex);
      job->status = make_error("the window shell has ended");
      job->done = true;
      return;
    }
    jobs_.push_back(std::move(job));
  }
  // Asks for a drain per job, though one drain may take several; later ones then find the queue
  // empty and return.
  backend_->post([this] { drain(); });
}

Status Shell::invoke(std::function<void()> job) {
  // Run in place, because waiting here would block the very thread that has to drain the queue.
  // The returned status says only whether the job ran; its own outcome comes back through what it
  // captured.
  if (on_interface_thread()) {
    job();
    return {};
  }
  auto pending = std::make_shared<Job>();
  pending->run = std::move(job);
  enqueue(pending);
  std::unique_lock lock(pending->mutex);
  pending->done_signal.wait(lock, [&] { return pending->done; });
  return pending->status;
}

// Queues even when called on the interface thread, so the job does not run inside the caller.
// Nobody waits, and after the end the job is dropped without notice.
void Shell::post(std::function<void()> job) {
  auto pending = std::make_shared<Job>();
  pending->run = std::move(job);
  enqueue(std::move(pending));
}

void Shell::drain() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        return;
      }
      // Taken off the queue before it runs, so a drain nested inside the job does not start it
      // again. The mutex is free during run(), which lets the job queue more work or look up
      // windows.
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job->run();
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->done_signal.notify_all();
  }
}

void Shell::fail_pending() {
  std::deque<std::shared_ptr<Job>> pending;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Emptied in one swap, so the job locks are taken after `mutex_` is released. A second call
    // finds no jobs and changes nothing, so run() and shutdown() may both call it.
    pending.swap(jobs_);
  }
  for (auto& job : pending) {
    std::lock_guard lock(job->mutex);
    job->status = make_error("the window shell has ended");
    job->done = true;
    job->done_signal.notify_all();
  }
}

Status Shell::run() {
  if (!on_interface_thread()) {
    return make_error("the window shell must run on the thread that created it");
  }
  {
    std::lock_guard lock(mutex_);
    // `ended_` is set when the loop ends and is not cleared, so a shell runs once.
    if (ended_) {
      return make_error("the window shell has already run");
    }
    // With no window open there would be none to close and so end the loop; the loop is skipped
    // and the default status returned.
    running_ = !windows_.empty();
  }
  Status status;
  if (running_) {
    // Work queued before the loop started runs first.
    drain();
    status = backend_->run();
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // Releases threads still blocked in invoke() now that the loop no longer drains the queue.
  fail_pending();
  return status;
}

}  // namespace lumivar::shell
