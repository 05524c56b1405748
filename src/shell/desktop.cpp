// Lumivar's three windows over the window shell, the import of view archives and its events.
#include "shell/desktop.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/logger.h"
#include "shell/debug_form.h"

namespace lumivar::shell {
namespace {

// Window sizes from the command line; the platform takes int pixels.
int pixels(std::int64_t value) {
  // Clamped while still 64 bits wide, so the cast cannot overflow: -5 becomes 0 and 5000000000
  // becomes 100000.
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, 100000));
}

void print_line(const std::string& line) {
  // Written by length, so a NUL character inside event data does not cut the line short; the flush
  // makes it appear at once even when stdout is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

WindowOptions viewer_window_options(const Options& options) {
  WindowOptions window;
  window.name = kViewerWindow;
  window.title = kProductName;
  window.url = "/";
  window.width = pixels(options.w);
  window.height = pixels(options.h);
  window.frameless = options.f;
  window.always_on_top = options.t;
  window.resizable = options.r;
  window.fullscreen = options.k;
  // One option switches both the developer tools and the web view's default context menu.
  window.dev_tools = options.d;
  window.context_menu = options.d;
  window.file_drop = false;
  return window;
}

WindowOptions debug_window_options() {
  WindowOptions window;
  window.name = kDebugWindow;
  window.title = "HMI数据调试窗口";
  window.url = "/#/debug";
  window.width = 1000;
  window.height = 800;
  window.resizable = true;
  window.dev_tools = false;
  window.context_menu = true;
  window.file_drop = false;
  return window;
}

WindowOptions management_window_options() {
  WindowOptions window;
  window.name = kManagementWindow;
  window.title = "HMI界面管理";
  window.url = "/#/manage";
  window.width = 1366;
  window.height = 800;
  window.resizable = true;
  window.dev_tools = false;
  window.context_menu = true;
  // Needed for the drop handler that open_management_window installs; without it dropped files
  // would go to the page.
  window.file_drop = true;
  return window;
}

OpenDialogOptions upload_dialog_options() {
  OpenDialogOptions dialog;
  dialog.title = "上传界面";
  dialog.message = "请选择需要上传的界面";
  dialog.choose_files = true;
  dialog.choose_directories = false;
  dialog.allow_multiple = true;
  dialog.filters = {{"HMI导出压缩包", "*.zip"}};
  return dialog;
}

std::vector<std::string> dropped_files(const Json& context) {
  std::vector<std::string> paths;
  if (!context.is_object()) {
    return paths;
  }
  auto it = context.find("droppedFiles");
  if (it == context.end() || !it->is_array()) {
    return paths;
  }
  for (const auto& item : *it) {
    // One entry that is not a string voids the whole list: ["a.zip", 3] gives no paths, not one.
    if (!item.is_string()) {
      return {};
    }
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

// Data {"b":1,"a":null} under the name x from sender y gives "unhandled event!!! name: x, sender:
// y, data: map[a:<nil> b:1]" and a line break.
std::string unhandled_event_line(const Event& event) {
  return "unhandled event!!! name: " + event.name + ", sender: " + event.sender +
         ", data: " + debug_form(event.data) + "\n";
}

// --- Desktop ---

Desktop::Desktop(std::unique_ptr<Shell> shell, AddViewFileFn add_view_file)
    : shell_(std::move(shell)), add_view_file_(std::move(add_view_file)) {
  // With a stand-by function in place, import_files can call it without a test, and each path then
  // fails with a readable error.
  if (!add_view_file_) {
    add_view_file_ = [](const std::filesystem::path&) -> Status {
      return make_error("the view library is not available");
    };
  }
}

Desktop::~Desktop() {
  // Listeners still running use this object; let them finish first.
  shell_->shutdown();
}

Status Desktop::open_viewer(const Options& options) {
  auto viewer = shell_->create_window(viewer_window_options(options));
  if (!viewer) {
    return Error{viewer.error()};
  }
  viewer_ = std::move(*viewer);
  // Closing the viewer takes the other two windows with it. They are looked up by name at that
  // moment, so one that is not open is skipped.
  viewer_->on_closing([this](Window&) {
    if (auto debug = shell_->find_window(kDebugWindow)) {
      debug->close();
    }
    if (auto management = shell_->find_window(kManagementWindow)) {
      management->close();
    }
  });
  shell_->on(std::string(kPostMessage),
             [](const Event& event) { print_line(unhandled_event_line(event)); });
  return {};
}

Status Desktop::open_or_focus(std::string_view name, const std::function<WindowOptions()>& options,
                              const std::function<void(const std::shared_ptr<Window>&)>& created) {
  // Filled in by the job below through a reference, so invoke() has to have finished the job
  // before this function returns.
  Status outcome;
  // Finding and creating happen on the interface thread in one go, so two requests at once
  // still give one window.
  Status ran = shell_->invoke([&] {
    if (auto open = shell_->find_window(name)) {
      open->show();
      open->focus();
      return;
    }
    auto window = shell_->create_window(options());
    if (!window) {
      outcome = Error{window.error()};
      return;
    }
    // Runs for a new window only. Focusing one that is already open therefore does not register
    // its handlers a second time.
    if (created) {
      created(*window);
    }
  });
  // A failure to run the job comes first; otherwise the result is that of creating the window, or
  // success when it was already open.
  return ran ? outcome : ran;
}

Status Desktop::open_debug_window() {
  return open_or_focus(kDebugWindow, debug_window_options, nullptr);
}

Status Desktop::open_management_window() {
  return open_or_focus(
      kManagementWindow, management_window_options, [this](const std::shared_ptr<Window>& window) {
        window->on_files_dropped(
            [this](const WindowEvent& event) { import_files(dropped_files(event.context)); });
        // Held weakly, so the listener registered with the shell does not keep a closed window
        // alive.
        std::weak_ptr<Window> management = window;
        shell_->on(std::string(kOpenFilePicker),
                   [this, management](const Event&) { choose_and_import(management); });
        // Each new management window registers the file picker listener again. Without this
        // removal, reopening the window would leave two listeners, and one request would be
        // handled twice.
        window->on_closing([this](Window&) { shell_->off(kOpenFilePicker); });
      });
}

void Desktop::choose_and_import(const std::weak_ptr<Window>& management) {
  auto window = management.lock();
  // The event may arrive when the window is already gone or closing, and then there is nothing to
  // attach the dialog to.
  if (!window || window->closed()) {
    return;
  }
  auto chosen = shell_->open_file_dialog(window.get(), upload_dialog_options());
  // Returning here also skips the refresh events that import_files sends.
  if (!chosen) {
    log::error(chosen.error());
    return;
  }
  import_files(*chosen);
}

void Desktop::import_files(const std::vector<std::string>& paths) {
  // A file that fails does not stop the ones after it. Of three paths with one bad, two are added,
  // and the pages get one error event, one list refresh and one viewer reload.
  for (const auto& path : paths) {
    Status added = add_view_file_(std::filesystem::path(path));
    if (!added) {
      log::error(added.error(), {{"path", path}});
      shell_->emit(Event{std::string(kAddFileError), Json::array({Json{{"msg", added.error()}}}),
                         std::string(kManagementWindow)});
    }
  }
  // Sent once after the whole batch, even when the list was empty or every file failed.
  shell_->emit(Event{std::string(kRefreshViewList), Json(), std::string(kManagementWindow)});
  emit_for_viewer(kReloadWindow, Json());
}

void Desktop::emit_for_viewer(std::string_view name, const Json& data) {
  if (viewer_exists()) {
    shell_->emit(Event{std::string(name), data, std::string(kViewerWindow)});
  }
}

bool Desktop::viewer_exists() const {
  // The pointer is null until open_viewer succeeds and stays set after the window closes, so both
  // tests are needed.
  return viewer_ && !viewer_->closed();
}

// --- the process's desktop ---

void DesktopSlot::remember(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(desktop);
}

std::shared_ptr<Desktop> DesktopSlot::get() const {
  std::lock_guard lock(mutex_);
  // Hands out shared ownership, so the desktop stays alive for the caller even if another one is
  // remembered after the lock is released.
  return desktop_;
}

DesktopSlot& process_desktop() {
  // Built on first use, which the language makes safe when several threads arrive at once.
  static DesktopSlot slot;
  return slot;
}

void DesktopEventBus::Emit(std::string_view name, const nlohmann::ordered_json& data) {
  // Events sent before a desktop is remembered are dropped, not queued.
  if (auto desktop = slot_.get()) {
    desktop->emit_for_viewer(name, data);
  }
}

}  // namespace lumivar::shell
