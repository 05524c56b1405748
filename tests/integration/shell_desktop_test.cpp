// The desktop end to end: the real binary started with a display, its viewer window and page, the
// management window opened twice through the local server, and a clean exit when the viewer is
// closed. Needs an X display with a 24-bit screen (xvfb-run -s "-screen 0 1920x1200x24");
// skipped without one. The X client library is loaded at run time, so this links like the rest.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/socket.h"
#include "support/temp_dir.h"

// Last: Xlib defines macros (Status, None, Bool) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The few Xlib calls the test makes, resolved from libX11 at run time.
class X11 {
 public:
  X11() : library_(dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL), &dlclose) {
    if (!library_) {
      return;
    }
    ok_ = load(open_display_, "XOpenDisplay") && load(close_display_, "XCloseDisplay") &&
          load(query_tree_, "XQueryTree") && load(free_, "XFree") &&
          load(get_attributes_, "XGetWindowAttributes") &&
          load(get_property_, "XGetWindowProperty") && load(intern_atom_, "XInternAtom") &&
          load(get_image_, "XGetImage") && load(send_event_, "XSendEvent") &&
          load(sync_, "XSync") && load(set_error_handler_, "XSetErrorHandler");
    if (!ok_) {
      return;
    }
    // Windows may vanish while they are looked at; Xlib's default handler would end the test.
    set_error_handler_([](Display*, XErrorEvent*) { return 0; });
    display_.reset(open_display_(nullptr));
    if (display_) {
      display_.get_deleter() = [close = close_display_](Display* display) { close(display); };
    }
  }

  bool ok() const { return ok_ && display_ != nullptr; }
  int depth() const { return DefaultDepth(display_.get(), DefaultScreen(display_.get())); }

  struct TopWindow {
    Window id;
    std::string title;
    int x, y, width, height;
  };

  // The mapped top-level windows and their titles (_NET_WM_NAME, UTF-8).
  std::vector<TopWindow> top_windows() {
    sync_(display_.get(), False);
    Display* display = display_.get();
    Window root = DefaultRootWindow(display);
    Window root_out = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<TopWindow> out;
    if (query_tree_(display, root, &root_out, &parent, &children, &count) == 0) {
      return out;
    }
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (get_attributes_(display, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      out.push_back({children[i], title(children[i]), attributes.x, attributes.y, attributes.width,
                     attributes.height});
    }
    if (children != nullptr) {
      free_(children);
    }
    return out;
  }

  // The window's pixels as 0xRRGGBB values, clipped to the screen.
  std::vector<unsigned long> pixels(const TopWindow& window) {
    Display* display = display_.get();
    int screen_width = DisplayWidth(display, DefaultScreen(display));
    int screen_height = DisplayHeight(display, DefaultScreen(display));
    int x0 = std::max(window.x, 0);
    int y0 = std::max(window.y, 0);
    int x1 = std::min(window.x + window.width, screen_width);
    int y1 = std::min(window.y + window.height, screen_height);
    std::vector<unsigned long> out;
    if (x1 <= x0 || y1 <= y0) {
      return out;
    }
    XImage* image =
        get_image_(display, DefaultRootWindow(display), x0, y0, static_cast<unsigned>(x1 - x0),
                   static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (image == nullptr) {
      return out;
    }
    for (int y = 0; y < y1 - y0; ++y) {
      for (int x = 0; x < x1 - x0; ++x) {
        out.push_back(XGetPixel(image, x, y) & 0xFFFFFFul);
      }
    }
    XDestroyImage(image);
    return out;
  }

  // What a window manager does for the title-bar close button.
  void request_close(Window window) {
    Display* display = display_.get();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = intern_atom_(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(intern_atom_(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_event_(display, window, False, NoEventMask, &event);
    sync_(display, False);
  }

 private:
  template <typename F>
  bool load(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library_.get(), name));
    return function != nullptr;
  }

  std::string title(Window window) {
    Display* display = display_.get();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (get_property_(display, window, intern_atom_(display, "_NET_WM_NAME", False), 0, 1024, False,
                      intern_atom_(display, "UTF8_STRING", False), &type, &format, &items, &after,
                      &data) == Success &&
        data != nullptr) {
      text.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) {
      free_(data);
    }
    return text;
  }

  std::unique_ptr<void, int (*)(void*)> library_;
  bool ok_ = false;
  decltype(&XOpenDisplay) open_display_ = nullptr;
  decltype(&XCloseDisplay) close_display_ = nullptr;
  decltype(&XQueryTree) query_tree_ = nullptr;
  decltype(&XFree) free_ = nullptr;
  decltype(&XGetWindowAttributes) get_attributes_ = nullptr;
  decltype(&XGetWindowProperty) get_property_ = nullptr;
  decltype(&XInternAtom) intern_atom_ = nullptr;
  decltype(&XGetImage) get_image_ = nullptr;
  decltype(&XSendEvent) send_event_ = nullptr;
  decltype(&XSync) sync_ = nullptr;
  decltype(&XSetErrorHandler) set_error_handler_ = nullptr;
  std::unique_ptr<Display, std::function<void(Display*)>> display_{nullptr, [](Display*) {}};
};

// Liveness limits for a slow machine; they never measure speed.
constexpr auto kWindowTimeout = 60s;

// Polls `check` until it gives a value or the time is up.
template <typename F>
auto eventually(F check, std::chrono::seconds limit = kWindowTimeout) -> decltype(check()) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto found = check()) {
      return found;
    }
    if (Clock::now() > deadline) {
      return check();
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<X11::TopWindow> titled(X11& x, const std::string& title) {
  std::vector<X11::TopWindow> out;
  for (auto& window : x.top_windows()) {
    if (window.title == title) {
      out.push_back(window);
    }
  }
  return out;
}

std::optional<X11::TopWindow> one_titled(X11& x, const std::string& title) {
  auto windows = titled(x, title);
  if (windows.empty()) {
    return std::nullopt;
  }
  return windows.front();
}

// How many colours the pixels hold, counting up to 16.
std::size_t distinct_colours(const std::vector<unsigned long>& pixels) {
  std::set<unsigned long> seen;
  for (auto pixel : pixels) {
    if (seen.insert(pixel).second && seen.size() >= 16) {
      break;
    }
  }
  return seen.size();
}

// Keeps a screenshot for a person to look at (set LUMIVAR_SCREENSHOT to a .ppm path).
void save_ppm(const std::string& path, const X11::TopWindow& window,
              const std::vector<unsigned long>& pixels) {
  if (pixels.size() != static_cast<std::size_t>(window.width) * window.height) {
    return;  // clipped by the screen's edge
  }
  std::string bytes =
      "P6\n" + std::to_string(window.width) + " " + std::to_string(window.height) + "\n255\n";
  for (auto pixel : pixels) {
    bytes += static_cast<char>((pixel >> 16) & 0xFF);
    bytes += static_cast<char>((pixel >> 8) & 0xFF);
    bytes += static_cast<char>(pixel & 0xFF);
  }
  write_file(path, bytes);
}

TEST(ShellDesktop, ViewerManagementWindowAndExit) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display: run through xvfb-run";
  }
  X11 x;
  if (!x.ok()) {
    GTEST_SKIP() << "no X client library or the display cannot be opened";
  }
  ASSERT_GE(x.depth(), 24) << "needs a 24-bit screen: xvfb-run -s \"-screen 0 1920x1200x24\"";

  TempDir data("lumivar-desktop-data");
  AppOptions options;
  options.args = {};  // with the window shell
  // The pages' local storage and caches stay in the test's own directories.
  options.env = {{"XDG_DATA_HOME", (data / "data").string()},
                 {"XDG_CACHE_HOME", (data / "cache").string()},
                 {"XDG_CONFIG_HOME", (data / "config").string()}};
  AppProcess app(options);
  ASSERT_TRUE(app.wait_ready());
  if (app.text(Stream::err).find("no window shell") != std::string::npos) {
    GTEST_SKIP() << "this build has no window shell";
  }

  auto viewer = eventually([&] { return one_titled(x, "Lumivar"); });
  ASSERT_TRUE(viewer.has_value()) << app.describe();
  EXPECT_EQ(viewer->width, 1280);
  EXPECT_EQ(viewer->height, 1024);

  // The page has rendered when the window shows more than one colour and has stopped changing;
  // an unpainted window, or one with only the white background, shows a single colour.
  std::vector<unsigned long> last;
  int unchanged = 0;
  std::size_t colours = 0;
  bool rendered = eventually([&] {
    auto now = x.pixels(*viewer);
    unchanged = !now.empty() && now == last ? unchanged + 1 : 0;
    colours = distinct_colours(now);
    last = std::move(now);
    return unchanged >= 2 && colours >= 2;
  });
  EXPECT_TRUE(rendered) << "the viewer's page shows " << colours << " colour(s)\n"
                        << app.describe();
  if (const char* keep = std::getenv("LUMIVAR_SCREENSHOT")) {
    save_ppm(keep, *viewer, x.pixels(*viewer));
  }

  HttpClient client;
  for (int i = 0; i < 2; ++i) {
    auto reply = client.send(HttpRequest{.method = "POST", .target = "/api/v1/management"});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "");
  }
  // Windows appear in the order they were made: once the debug window shows, a second
  // management window would show too.
  ASSERT_EQ(client.send(HttpRequest{.method = "POST", .target = "/api/v1/debug"}).status, 200u);
  ASSERT_TRUE(eventually([&] { return one_titled(x, "HMI数据调试窗口"); }).has_value());
  auto management = titled(x, "HMI界面管理");
  ASSERT_EQ(management.size(), 1u);
  EXPECT_EQ(management[0].width, 1366);
  EXPECT_EQ(management[0].height, 800);

  x.request_close(viewer->id);
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "still running after the viewer closed\n" << app.describe();
  EXPECT_EQ(*status, ExitStatus::exited(0)) << app.describe();
  // The web engine's helper processes may outlive the program for a moment; they must not
  // have inherited its listening socket.
  EXPECT_FALSE(can_connect("127.0.0.1", AppProcess::kPort));
  EXPECT_TRUE(titled(x, "HMI界面管理").empty());
  EXPECT_TRUE(titled(x, "HMI数据调试窗口").empty());
  EXPECT_TRUE(app.matching_lines(Stream::err, std::regex(".*level=fatal.*")).empty());
  // The audit trail's last record says the program ended with its windows.
  const std::string trail = read_file(app.work_dir() / "hmi-audit.log");
  const std::string last_record = trail.substr(trail.rfind('\n', trail.size() - 2) + 1);
  EXPECT_NE(last_record.find(R"("type":"stopped")"), std::string::npos) << trail;
  EXPECT_NE(last_record.find(R"("reason":"windows closed")"), std::string::npos) << trail;
}

// The window shell is a module beside the executable; a program without it says so and ends,
// before any display is needed.
TEST(ShellDesktop, AProgramWithoutItsWindowModuleEndsWithAClearError) {
  const std::filesystem::path binary = app_binary();
  if (!std::filesystem::exists(binary.parent_path() / "lumivar-gtk.so")) {
    GTEST_SKIP() << "this build has no window shell";
  }
  TempDir alone("lumivar-no-module");
  const std::filesystem::path copy = alone / "lumivar";
  std::error_code linked;
  std::filesystem::create_hard_link(binary, copy, linked);
  if (linked) {
    std::filesystem::copy_file(binary, copy);
  }
  AppOptions options;
  options.args = {};
  options.binary = copy;
  AppProcess app(options);
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << app.describe();
  EXPECT_NE(*status, ExitStatus::exited(0)) << app.describe();
  EXPECT_EQ(app.matching_lines(Stream::err,
                               std::regex(".*level=fatal.*the window shell could not be loaded.*"
                                          "lumivar-gtk\\.so.*"))
                .size(),
            1u)
      << app.describe();
}

}  // namespace
}  // namespace lumivar::test
