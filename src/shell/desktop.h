// Lumivar's three windows (viewer, management, debug panel) over the window shell: their
// options, opening them from the interface, the import of view archives through the file dialog
// and by dropping, and the events that go with it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/event_bus.h"
#include "app/options.h"
#include "app/result.h"
#include "shell/shell.h"

namespace lumivar::shell {

inline constexpr std::string_view kProductName = "Lumivar";
inline constexpr std::string_view kViewerWindow = "viewer";
inline constexpr std::string_view kDebugWindow = "debug-panel";
inline constexpr std::string_view kManagementWindow = "management";

inline constexpr std::string_view kOpenFilePicker = "open-file-picker";
inline constexpr std::string_view kAddFileError = "add-file-error";
inline constexpr std::string_view kRefreshViewList = "refresh-view-list";
inline constexpr std::string_view kReloadWindow = "reload-window";
inline constexpr std::string_view kPostMessage = "post-message";

WindowOptions viewer_window_options(const Options& options);
WindowOptions debug_window_options();
WindowOptions management_window_options();
OpenDialogOptions upload_dialog_options();

// The paths under "droppedFiles" of a files-dropped event's context; anything absent or
// malformed reads as no paths.
std::vector<std::string> dropped_files(const Json& context);

// The line printed for an event that nobody handles, newline included.
std::string unhandled_event_line(const Event& event);

// Imports one archive into the view library.
using AddViewFileFn = std::function<Status(const std::filesystem::path&)>;

class Desktop {
 public:
  Desktop(std::unique_ptr<Shell> shell, AddViewFileFn add_view_file);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Creates the viewer window from the command line, with its closing handler (which closes the
  // other two windows), and registers the "post-message" listener.
  Status open_viewer(const Options& options);

  // Open, or show and focus when already open.
  Status open_debug_window();
  Status open_management_window();

  // Imports `paths` in order, then tells the pages: "add-file-error" per failing file,
  // "refresh-view-list", and "reload-window" while the viewer exists.
  void import_files(const std::vector<std::string>& paths);

  // Emits `name` on the viewer's behalf, only while the viewer window exists.
  void emit_for_viewer(std::string_view name, const Json& data);

  bool viewer_exists() const;
  Shell& shell() { return *shell_; }
  Status run() { return shell_->run(); }

 private:
  Status open_or_focus(std::string_view name, const std::function<WindowOptions()>& options,
                       const std::function<void(const std::shared_ptr<Window>&)>& created);
  void choose_and_import(const std::weak_ptr<Window>& management);

  std::unique_ptr<Shell> shell_;
  AddViewFileFn add_view_file_;
  std::shared_ptr<Window> viewer_;
};

// Where the program remembers its desktop once the shell exists, for the HTTP handlers and the
// view library's events. Empty in backend mode and before start-up has created the shell.
class DesktopSlot {
 public:
  void remember(std::shared_ptr<Desktop> desktop);
  std::shared_ptr<Desktop> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Desktop> desktop_;
};

// The process's slot, filled once at start-up.
DesktopSlot& process_desktop();

// The event bus of the view library: events go to the pages on the viewer's behalf while a
// viewer window exists, and nowhere otherwise.
class DesktopEventBus final : public EventBus {
 public:
  explicit DesktopEventBus(DesktopSlot& slot) : slot_(slot) {}
  void Emit(std::string_view name, const nlohmann::ordered_json& data) override;

 private:
  DesktopSlot& slot_;
};

}  // namespace lumivar::shell
