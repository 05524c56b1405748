// The platform half of the window shell: native windows with a web view, file dialogs, the
// clipboard, the system browser and the message loop. GTK/WebKit implements it; tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace lumivar::shell {

struct Rgba {
  std::uint8_t red = 255;
  std::uint8_t green = 255;
  std::uint8_t blue = 255;
  std::uint8_t alpha = 255;
};

struct WindowOptions {
  std::string name;  // unique among the open windows
  std::string title;
  std::string url;  // on the shell's page origin: "/", "/#/manage"
  int width = 0;
  int height = 0;
  bool centred = true;
  Rgba background{};  // of the window and its web view
  bool frameless = false;
  bool always_on_top = false;
  bool resizable = true;
  bool fullscreen = false;  // initial state
  bool dev_tools = false;
  bool context_menu = true;  // the web view's default context menu
  bool file_drop = false;    // dropped files are reported instead of reaching the page
};

struct FileFilter {
  std::string display_name;
  std::string pattern;  // a shell glob such as "*.zip"
};

struct OpenDialogOptions {
  std::string title;
  std::string message;
  bool choose_files = true;
  bool choose_directories = false;
  bool allow_multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string message;
  std::string default_filename;
  std::string default_directory;
  bool can_create_directories = true;
  std::vector<FileFilter> filters;
};

// Answers one page request: a JSON value on success, an error text otherwise. May be called once,
// from any thread.
using PageReplyFn = std::function<void(Result<std::string> json)>;

// What a native window reports; always called on the interface thread.
class WindowSink {
 public:
  virtual ~WindowSink() = default;
  // The user asked to close the window (title-bar button, window manager). The window stays
  // until its owner destroys it.
  virtual void close_requested() = 0;
  virtual void files_dropped(std::vector<std::string> paths) = 0;
  // A request of the page runtime, as JSON text.
  virtual void page_request(std::string json, PageReplyFn reply) = 0;
};

// One open window. Destroying the object closes the window at once, without asking anybody.
// Every member is called on the interface thread.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual bool maximised() = 0;
  virtual bool fullscreen() = 0;
  virtual void set_size(int width, int height) = 0;
  virtual void set_min_size(int width, int height) = 0;
  virtual void toggle_fullscreen() = 0;
  // Hands a named event (JSON text: name, data, sender) to the page.
  virtual void deliver_event(const std::string& event_json) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates and shows a window; `sink` outlives it. Interface thread.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                              WindowSink& sink) = 0;

  // Runs the message loop on the calling thread (the interface thread) until quit().
  virtual Status run() = 0;
  // Ends run(); when run() has not started yet it returns at once. Interface thread.
  virtual void quit() = 0;
  // Schedules `job` on the interface thread; callable from any thread. Jobs posted after the
  // loop has ended may never run.
  virtual void post(std::function<void()> job) = 0;

  // Modal dialogs attached to `parent` (may be null). Interface thread. The open dialog gives
  // the chosen paths, or an error when it fails or is cancelled; the save dialog gives the
  // chosen path, or "" when cancelled.
  virtual Result<std::vector<std::string>> open_file_dialog(NativeWindow* parent,
                                                            const OpenDialogOptions& options) = 0;
  virtual Result<std::string> save_file_dialog(NativeWindow* parent,
                                               const SaveDialogOptions& options) = 0;

  virtual Status set_clipboard_text(std::string_view text) = 0;
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace lumivar::shell
