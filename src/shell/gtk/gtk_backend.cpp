// The window shell's backend on GTK 3 and WebKitGTK 4.1: top-level windows holding a web view,
// the page scheme, the bridge between pages and the shell, dialogs, clipboard and browser.
// Built as a module of its own that the program loads only when it opens windows.
#include "shell/gtk_module.h"

#include "app/descriptors.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/logger.h"

namespace lumivar::shell {
namespace {

// --- ownership of GLib things ---

struct GObjectUnref {
  // One deleter serves every GObject type, since `gpointer` accepts any object pointer. It drops a
  // single reference; the object itself lives on while GTK or WebKit still holds another.
  void operator()(gpointer object) const {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};
// A GRef takes over the reference it is built from and adds none. Newly made floating widgets
// therefore go through `g_object_ref_sink` first; otherwise the first container they are put into
// would claim the same reference.
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

// A GError is a plain struct and not a GObject, so it needs a deleter of its own instead of
// GObjectUnref.
struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) {
      g_error_free(error);
    }
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Frees both the strings and the array that holds them. The list has to end in a null entry,
// because that is how `g_strfreev` finds its end.
struct GStrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
using GStrv = std::unique_ptr<gchar*, GStrvFree>;

struct GUriUnref {
  void operator()(GUri* uri) const {
    if (uri != nullptr) {
      g_uri_unref(uri);
    }
  }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    if (reply != nullptr) {
      webkit_script_message_reply_unref(reply);
    }
  }
};

// --- the page bridge ---

// Pages talk to the shell through a script message handler that lives in a separate script
// world: page scripts, and the hosted view in its frame, cannot reach it. A small script in that
// world, injected only into the top frame of the shell's own pages, relays requests that the
// page runtime dispatches as DOM events on the document and dispatches the answers back.
constexpr const char* kBridgeWorld = "lumivar-shell";
// The same name is spelt out in two more places: as `messageHandlers.lumivar` in kBridgeScript and
// as the detail of the "script-message-with-reply-received::lumivar" signal. Change all three
// together, or requests from the pages stop arriving.
constexpr const char* kBridgeHandler = "lumivar";

// The numeric id stays in the script: it is taken off the request before posting and put back on
// the answer, so the native side needs no bookkeeping to match them. A request of {"id":7,"x":1}
// is posted as {"x":1} and answered with {"id":7,"ok":true,"value":...}. Text that does not parse,
// or a request without a numeric id, is dropped unanswered. The attribute on the root element is
// set last, so a page that sees it can rely on the request listener being in place.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.origin !== 'lumivar://lumivar') return;
  const handler = window.webkit.messageHandlers.lumivar;
  const answer = (reply) => document.dispatchEvent(
      new CustomEvent('lumivar-shell:reply', { detail: JSON.stringify(reply) }));
  document.addEventListener('lumivar-shell:request', (event) => {
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    if (!request || typeof request !== 'object' || typeof request.id !== 'number') return;
    const id = request.id;
    delete request.id;
    handler.postMessage(request).then(
        (value) => answer({ id, ok: true, value: value === undefined ? null : value }),
        (error) => answer({ id, ok: false, error: String((error && error.message) || error) }));
  });
  document.documentElement.setAttribute('data-lumivar-shell', '');
})();)JS";

// Wraps an event in a script that hands it to the page as a DOM event.
// `nlohmann::json(event_json)` makes a JSON string of the text and does not parse it, so {"a":1}
// comes out as the literal "{\"a\":1}", and the page receives `detail` as text that it has to
// parse. The `replace` handler swaps invalid UTF-8 for U+FFFD where the default would throw.
std::string event_script(const std::string& event_json) {
  // The event travels as a JSON text inside a JS string literal; escaping everything beyond
  // ASCII keeps line separators from ending the literal.
  std::string literal =
      nlohmann::json(event_json).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The origin is tested when the script runs, since the view may by then hold a different
  // document from the one the event was meant for.
  return "if (location.origin === 'lumivar://lumivar') document.dispatchEvent(new "
         "CustomEvent('lumivar-shell:event', { detail: " +
         literal + " }));";
}

// GDK wants each channel as a fraction from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2. Dividing
// by 255.0 and not 255 keeps the division in floating point.
GdkRGBA to_gdk(const Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

// Tells a drag of files from one of text or other page content; the drag handlers below leave the
// latter to the web view.
bool offers_files(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    // Atoms are interned, so equal names give equal pointers and no string comparison is needed.
    // The target list belongs to the drag context and must not be freed here.
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) {
      return true;
    }
  }
  return false;
}

// Declared ahead because the two classes need each other: a window posts its answers through the
// backend, while the backend creates windows and looks into them for dialog parents.
class GtkShellBackend;

// --- one window ---

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(GtkShellBackend& backend, WebKitWebContext* context, const WindowOptions& options,
                  WindowSink& sink);
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  void show() override { gtk_widget_show_all(window_.get()); }
  void focus() override { gtk_window_present(GTK_WINDOW(window_.get())); }
  bool maximised() override { return gtk_window_is_maximized(GTK_WINDOW(window_.get())) != 0; }
  bool fullscreen() override { return fullscreen_; }
  void set_size(int width, int height) override;
  void set_min_size(int width, int height) override;
  void toggle_fullscreen() override;
  void deliver_event(const std::string& event_json) override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }

 private:
  // Signal handlers. After handing something to the sink they touch nothing of this object:
  // the sink may have destroyed it.
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);

  // Neither the backend nor the sink is owned, so both have to outlive the window.
  GtkShellBackend& backend_;
  WindowSink& sink_;
  const bool resizable_;
  const bool context_menu_;
  const bool file_drop_;
  // Follows what the window system reports through on_window_state; asking for fullscreen does not
  // set it. It thus stays right when the user or the window manager changes the state.
  bool fullscreen_ = false;
  // True from the moment on_drag_drop asks for the file list until on_drag_data_received gets it.
  // It separates our own request from data that the web view asked for in drags we leave to it.
  bool awaiting_drop_ = false;
  GRef<WebKitUserContentManager> content_;
  GRef<GtkWidget> window_;
  GtkWidget* view_ = nullptr;  // owned by window_
};

// --- the backend ---

class GtkShellBackend final : public Backend {
 public:
  GtkShellBackend(const AppInfo& app, ServePageFn serve_page);
  ~GtkShellBackend() override;
  GtkShellBackend(const GtkShellBackend&) = delete;
  GtkShellBackend& operator=(const GtkShellBackend&) = delete;

  // All windows share one web context, and with it the page scheme, the stored data and the
  // caches. The window keeps a reference to `sink`, so the caller must keep the sink alive for as
  // long as the window.
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                      WindowSink& sink) override {
    return std::unique_ptr<NativeWindow>(
        std::make_unique<GtkNativeWindow>(*this, context_.get(), options, sink));
  }

  Status run() override;
  void quit() override;
  void post(std::function<void()> job) override;

  Result<std::vector<std::string>> open_file_dialog(NativeWindow* parent,
                                                    const OpenDialogOptions& options) override;
  Result<std::string> save_file_dialog(NativeWindow* parent,
                                       const SaveDialogOptions& options) override;
  Status set_clipboard_text(std::string_view text) override;
  Status open_url(std::string_view url) override;

 private:
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_page(WebKitURISchemeRequest* request);
  // Runs a file chooser as a modal dialog; the response, with the dialog still alive.
  gint run_dialog(GtkWidget* dialog, NativeWindow* parent, const std::string& message);

  // Declared before context_ so that it is destroyed after it: the context's scheme handler calls
  // back into this object and uses this function.
  ServePageFn serve_page_;
  GRef<WebKitWebContext> context_;
  bool running_ = false;
  // Remembers a quit that came before the main loop was running, so that a later run() returns at
  // once.
  bool quit_requested_ = false;
  // Dialogs now inside run_dialog, not owned here. quit() goes through them to end their nested
  // loops.
  std::vector<GtkWidget*> open_dialogs_;
};

// --- window ---

GtkNativeWindow::GtkNativeWindow(GtkShellBackend& backend, WebKitWebContext* context,
                                 const WindowOptions& options, WindowSink& sink)
    : backend_(backend),
      sink_(sink),
      resizable_(options.resizable),
      context_menu_(options.context_menu),
      file_drop_(options.file_drop),
      content_(webkit_user_content_manager_new()),
      window_(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)))) {
  (void)backend_;
  // GTK keeps a reference of its own to a top-level window. The one taken by `g_object_ref_sink`
  // above is ours, and keeps the pointer valid after `gtk_widget_destroy` until window_ lets go.
  GtkWindow* window = gtk_window();
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_decorated(window, options.frameless ? FALSE : TRUE);
  gtk_window_set_keep_above(window, options.always_on_top ? TRUE : FALSE);
  gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);
  if (options.centred) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }

  // The same colour goes to the window, through a style rule, and further down to the web view.
  // With both set, no other colour shows while the page has yet to paint or the view does not fill
  // the window.
  const GdkRGBA background = to_gdk(options.background);
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  GText colour(gdk_rgba_to_string(&background));
  std::string rule = std::string("window { background-color: ") + colour.get() + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), options.dev_tools ? TRUE : FALSE);

  // The handler is connected before the name is registered, so no message can come in while nobody
  // listens. All of this, and the bridge script too, has to be in the content manager before the
  // first load, because the script is injected at document start.
  g_signal_connect(content_.get(), "script-message-with-reply-received::lumivar",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_.get(), kBridgeHandler, kBridgeWorld);
  // Limits the injection to addresses under the page origin. The script tests `location.origin`
  // again by itself.
  const std::string allowed = std::string(kPageOrigin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_.get(), bridge);
  webkit_user_script_unref(bridge);

  // The web engine starts its helper processes from here on; they must not inherit our sockets.
  keep_all_from_children();
  // The web context and the content manager can be given to a web view only at construction, hence
  // `g_object_new` with properties and no setters afterwards.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                  settings.get(), "user-content-manager", content_.get(), nullptr));
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &background);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  // The container takes over the view's floating reference, which is why view_ is a plain pointer
  // that is valid only as long as the window's contents.
  gtk_container_add(GTK_CONTAINER(window), view_);

  // Both dimensions must be positive for either to count: 800 by 0 leaves the size to GTK.
  if (options.width > 0 && options.height > 0) {
    gtk_window_set_default_size(window, options.width, options.height);
    if (!options.resizable) {
      // A window the user cannot resize takes its content's requested size.
      gtk_widget_set_size_request(view_, options.width, options.height);
    }
  }
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state), this);
  if (options.fullscreen) {
    gtk_window_fullscreen(window);
  }

  // `options.url` is a path within the shell's pages and is appended as it stands, so it has to
  // begin with a slash. The load is started last, when the signals, the bridge and the colours are
  // in place.
  const std::string address = std::string(kPageOrigin) + options.url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), address.c_str());
  gtk_widget_show_all(window_.get());
}

// Handlers carry a raw `this`, so they are disconnected before anything is torn down; GTK emits
// signals while it destroys widgets, and other holders may keep the objects alive longer. The view
// has to come before `gtk_widget_destroy`, which takes it along with the window.
GtkNativeWindow::~GtkNativeWindow() {
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  gtk_widget_destroy(window_.get());
}

void GtkNativeWindow::set_size(int width, int height) {
  // GTK accepts only positive sizes here, so a request for 0 by -5 becomes 1 by 1.
  width = std::max(width, 1);
  height = std::max(height, 1);
  // A fixed-size window follows its content's requested size, as in the constructor, so the resize
  // alone would have no effect. For a resizable window the request is left out, because it would
  // act as a minimum and stop the user from shrinking it.
  if (!resizable_) {
    gtk_widget_set_size_request(view_, width, height);
  }
  gtk_window_resize(gtk_window(), width, height);
}

void GtkNativeWindow::set_min_size(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  gtk_window_set_geometry_hints(gtk_window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// Only sends the request. fullscreen_ changes later, when on_window_state hears that the window
// has really switched.
void GtkNativeWindow::toggle_fullscreen() {
  if (fullscreen_) {
    gtk_window_unfullscreen(gtk_window());
  } else {
    gtk_window_fullscreen(gtk_window());
  }
}

// Runs the script in the bridge's world; the DOM event it dispatches still reaches the page, since
// the worlds share one document. No callback is given, so a script that fails goes unreported and
// delivery is not confirmed.
void GtkNativeWindow::deliver_event(const std::string& event_json) {
  const std::string script = event_script(event_json);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(),
                                      static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkNativeWindow*>(self)->sink_.close_requested();
  // The shell decides; it has destroyed the window when it agreed.
  return TRUE;
}

// The event carries the complete new state, not just what changed, so testing one bit is enough.
// FALSE lets GTK's own handling go on.
gboolean GtkNativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkNativeWindow*>(self)->fullscreen_ =
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean GtkNativeWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                          WebKitHitTestResult*, gpointer self) {
  // TRUE keeps the menu from showing.
  return static_cast<GtkNativeWindow*>(self)->context_menu_ ? FALSE : TRUE;
}

// Carries one page request to the sink and brings its answer back. The sink gets the message as
// JSON text and may answer later; the answer settles the promise that the bridge script waits on,
// and an error outcome rejects it, which the page sees as `ok: false`.
gboolean GtkNativeWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  GText text(jsc_value_to_json(value, 0));
  // The reply and the script context stay referenced until the answer has been given, which
  // may be after this window has gone.
  auto pending = std::make_shared<std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>>(
      webkit_script_message_reply_ref(reply));
  auto context =
      std::make_shared<GRef<JSCContext>>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  // The backend is fetched now because the answer may come when `window` no longer exists. The
  // lambda must capture this reference and not the window, which means that the backend has to
  // outlive any pending answer.
  GtkShellBackend& backend = window->backend_;
  PageReplyFn answer = [&backend, pending, context](Result<std::string> outcome) {
    // Going through post() puts the WebKit calls on the main loop, whichever thread gives the
    // answer, and also keeps an immediate answer from being delivered inside this handler.
    backend.post([pending, context, outcome = std::move(outcome)] {
      if (!outcome) {
        webkit_script_message_reply_return_error_message(pending->get(), outcome.error().c_str());
        return;
      }
      // The outcome must be JSON text. It is parsed into a value of the script context that sent
      // the request; text that does not parse gives the page the error "malformed answer" and does
      // not leave its promise open.
      GRef<JSCValue> result(jsc_value_new_from_json(context->get(), outcome->c_str()));
      if (!result) {
        webkit_script_message_reply_return_error_message(pending->get(), "malformed answer");
        return;
      }
      webkit_script_message_reply_return_value(pending->get(), result.get());
    });
  };
  // A value with no JSON form, such as `undefined`, converts to null text and is passed on as
  // "null", so the sink gets valid JSON here as well.
  window->sink_.page_request(text ? std::string(text.get()) : std::string("null"),
                             std::move(answer));
  // TRUE tells WebKit that the reply is taken care of, even if it is given after this handler has
  // returned.
  return TRUE;
}

// Dropped files: the drag is taken away from the web view, so the page never sees the files and
// the view never navigates to them. Windows without file dropping refuse file drags.
gboolean GtkNativeWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint,
                                         guint time, gpointer self) {
  // FALSE passes the drag on to the web view's own handler, so dragging text within a page keeps
  // working. TRUE further down ends the emission before that handler runs.
  if (!offers_files(context)) {
    return FALSE;
  }
  auto* window = static_cast<GtkNativeWindow*>(self);
  // An action of 0 refuses the drag, and the pointer shows it. The event still counts as handled,
  // so a window without file dropping does not let the web view take the files instead.
  gdk_drag_status(context, window->file_drop_ ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0),
                  time);
  return TRUE;
}

void GtkNativeWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (offers_files(context)) {
    // This signal has no return value to stop it with, so the emission is stopped by name. The web
    // view saw no motion for this drag and should not see it leave either.
    g_signal_stop_emission_by_name(widget, "drag-leave");
  }
}

gboolean GtkNativeWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                       guint time, gpointer self) {
  if (!offers_files(context)) {
    return FALSE;
  }
  auto* window = static_cast<GtkNativeWindow*>(self);
  // A refused drop still has to be finished, or the source would be left waiting for the end of
  // the drag.
  if (!window->file_drop_) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  // Set before asking for the data, since the data may be delivered during the call itself. The
  // drag is finished in on_drag_data_received once the list has arrived.
  window->awaiting_drop_ = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkNativeWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                            GtkSelectionData* data, guint, guint time,
                                            gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  // Data for a drag that we left to the web view: returning without stopping the emission lets the
  // view have it.
  if (!window->awaiting_drop_) {
    return;
  }
  window->awaiting_drop_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  GStrv uris(gtk_selection_data_get_uris(data));
  for (gchar** uri = uris.get(); uri != nullptr && *uri != nullptr; ++uri) {
    GText path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) {
      paths.emplace_back(path.get());
    }
  }
  // The drag is finished before the sink is told, because the sink may destroy the window or take
  // long over the files. The third argument is FALSE so that the source does not delete the files
  // as after a move.
  gtk_drag_finish(context, TRUE, FALSE, time);
  window->sink_.files_dropped(std::move(paths));
}

// --- backend ---

GtkShellBackend::GtkShellBackend(const AppInfo& app, ServePageFn serve_page)
    : serve_page_(std::move(serve_page)) {
  g_set_application_name(app.name.c_str());
  // Local storage and caches of the pages live in the user's data and cache directories.
  GText data_dir(g_build_filename(g_get_user_data_dir(), "lumivar", "webkit", nullptr));
  GText cache_dir(g_build_filename(g_get_user_cache_dir(), "lumivar", "webkit", nullptr));
  // The directories can be set only when the data manager is created, so it is made first and the
  // context is built on it. The context keeps its own reference, and ours ends with this
  // constructor.
  GRef<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr)));
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  // Has to be in place before the first window loads a page. kPageScheme is a string_view with no
  // promise of a closing zero, hence the temporary string, which lives until the call is over.
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kPageScheme).c_str(),
                                         on_page_request, this, nullptr);
  // A secure context, like the https origin of other platforms' web views.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_.get()), std::string(kPageScheme).c_str());
}

GtkShellBackend::~GtkShellBackend() = default;

// Blocks until quit() ends the main loop. If quit() was called beforehand it returns without
// entering the loop, because `gtk_main_quit` has no effect on a loop that has not started.
Status GtkShellBackend::run() {
  if (quit_requested_) {
    return {};
  }
  running_ = true;
  gtk_main();
  running_ = false;
  return {};
}

void GtkShellBackend::quit() {
  // Open dialogs run loops of their own; end them so that the program can end.
  for (GtkWidget* dialog : open_dialogs_) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  if (running_ && gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quit_requested_ = true;
  }
}

// Queues a job for the main loop; GLib allows this from any thread, which makes it the way back to
// GTK for work done elsewhere. Default priority puts jobs ahead of redrawing and idle work, and
// jobs of equal priority run in the order they were posted.
void GtkShellBackend::post(std::function<void()> job) {
  using Job = std::function<void()>;
  auto owned = std::make_unique<Job>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Job> done(static_cast<Job*>(data)); });
}

// The dialog must be a file chooser, as the message is shown through the chooser's extra widget.
// The call blocks, but its nested loop goes on serving windows, posted jobs and page requests, so
// other code of the shell can run before it returns. If the parent is destroyed meanwhile, the
// dialog goes too and the response is not GTK_RESPONSE_ACCEPT, which callers treat as a cancel.
gint GtkShellBackend::run_dialog(GtkWidget* dialog, NativeWindow* parent,
                                 const std::string& message) {
  // A null parent makes the cast give null, and the dialog then opens without belonging to a
  // window.
  if (auto* window = dynamic_cast<GtkNativeWindow*>(parent)) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), window->gtk_window());
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (!message.empty()) {
    GtkWidget* label = gtk_label_new(message.c_str());
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), label);
  }
  open_dialogs_.push_back(dialog);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(open_dialogs_, dialog);
  return response;
}

void add_filters(GtkWidget* dialog, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.display_name.c_str());
    gtk_file_filter_add_pattern(gtk_filter, filter.pattern.c_str());
    // The chooser takes over the new filter's floating reference, so nothing is freed here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
  }
}

// Cancelling is reported as an error, unlike in save_file_dialog, which returns an empty name.
Result<std::vector<std::string>> GtkShellBackend::open_file_dialog(
    NativeWindow* parent, const OpenDialogOptions& options) {
  // GTK's chooser picks either files or folders. When both are allowed files win; folders are
  // offered only if files are excluded.
  const bool folders = options.choose_directories && !options.choose_files;
  // The dialog is referenced here so that it stays valid even when its parent takes it along.
  GRef<GtkWidget> dialog(GTK_WIDGET(g_object_ref_sink(gtk_file_chooser_dialog_new(
      options.title.c_str(), nullptr,
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"),
      GTK_RESPONSE_ACCEPT, nullptr))));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.allow_multiple ? TRUE : FALSE);
  add_filters(dialog.get(), options.filters);
  gint response = run_dialog(dialog.get(), parent, options.message);
  std::vector<std::string> chosen;
  // The chooser is read only after an accept: in the other cases the dialog may already have been
  // destroyed with its parent.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
      chosen.emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
  }
  gtk_widget_destroy(dialog.get());
  if (response != GTK_RESPONSE_ACCEPT) {
    return make_error("the file dialog was cancelled");
  }
  return chosen;
}

// An empty string means that no file was chosen; callers have to test for it, since cancelling is
// not an error here.
Result<std::string> GtkShellBackend::save_file_dialog(NativeWindow* parent,
                                                      const SaveDialogOptions& options) {
  GRef<GtkWidget> dialog(GTK_WIDGET(g_object_ref_sink(gtk_file_chooser_dialog_new(
      options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, g_dgettext("gtk30", "_Cancel"),
      GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Save"), GTK_RESPONSE_ACCEPT, nullptr))));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK asks before an existing file is chosen, so a returned path may name a file that the user
  // has agreed to replace.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, options.can_create_directories ? TRUE : FALSE);
  if (!options.default_directory.empty()) {
    gtk_file_chooser_set_current_folder(chooser, options.default_directory.c_str());
  }
  if (!options.default_filename.empty()) {
    gtk_file_chooser_set_current_name(chooser, options.default_filename.c_str());
  }
  add_filters(dialog.get(), options.filters);
  gint response = run_dialog(dialog.get(), parent, options.message);
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GText name(gtk_file_chooser_get_filename(chooser));
    if (name) {
      chosen = name.get();
    }
  }
  gtk_widget_destroy(dialog.get());
  return chosen;
}

Status GtkShellBackend::set_clipboard_text(std::string_view text) {
  // The length is passed because the view need not end in a zero byte. With a length given, a zero
  // byte inside the text also fails the check.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == 0) {
    return make_error("the clipboard takes UTF-8 text");
  }
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    return make_error("no clipboard is available");
  }
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

Status GtkShellBackend::open_url(std::string_view url) {
  GError* raw = nullptr;
  const std::string address(url);
  // On failure GLib allocates the error and leaves it to us to free, hence the GErrorPtr. Success
  // means that the launch was accepted, not that the page has opened.
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw) == 0) {
    GErrorPtr error(raw);
    return make_error(error ? error->message : "the browser could not be started");
  }
  return {};
}

void GtkShellBackend::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShellBackend*>(self)->serve_page(request);
}

// Answers one request for a page address: checks the host, turns the request into a PageRequest,
// calls the page function and wraps its reply for WebKit. Each path has to finish the request, or
// the page would wait for it without end.
void GtkShellBackend::serve_page(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The encoded flag keeps escapes in the path as they were sent: "/a%20b" stays so, and decoding
  // is left to the page function. The query is not put into the PageRequest.
  GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed || g_uri_get_host(parsed.get()) == nullptr ||
      std::string_view(g_uri_get_host(parsed.get())) != kPageHost) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }

  PageRequest page;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  page.method = method != nullptr ? method : "GET";
  page.path = g_uri_get_path(parsed.get());
  if (page.path.empty()) {
    page.path = "/";
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          // Called once per header line, so a name that occurs twice gives two entries. A lambda
          // without captures is needed to fit the C callback; the list travels through the user
          // pointer.
          static_cast<Headers*>(out)->emplace_back(name, value);
        },
        &page.headers);
  }

  // Called directly on the main loop, so the interface waits until the reply is there.
  PageReply reply = serve_page_(page);
  if (reply.status >= 500) {
    log::error("a page of the shell could not be served",
               {{"path", page.path}, {"status", reply.status}, {"error", reply.body()}});
  }

  GRef<GInputStream> stream;
  if (reply.uses_owned) {
    // WebKit reads the stream after this function has returned and `reply` is gone, so the owned
    // bytes are copied. The stream holds its own reference to them, which is why ours can be
    // dropped at once.
    GBytes* bytes = g_bytes_new(reply.owned.data(), reply.owned.size());
    stream.reset(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
  } else {
    // Embedded files live as long as the program; no copy.
    stream.reset(g_memory_input_stream_new_from_data(
        reply.bytes.data(), static_cast<gssize>(reply.bytes.size()), nullptr));
  }
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(reply.body().size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status),
                                        reply.reason.empty() ? nullptr : reply.reason.c_str());
  if (std::string type = reply.content_type(); !type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    // Append and not replace, so that headers which may occur more than once keep all their
    // values.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

}  // namespace lumivar::shell

// C linkage gives the function a plain name that can be looked up once the module is loaded. It
// still passes C++ types, so the module and the program have to be built with matching compilers
// and libraries.
extern "C" LUMIVAR_GTK_MODULE_EXPORT lumivar::shell::MakeGtkBackendResult lumivar_make_gtk_backend(
    const lumivar::shell::AppInfo& app, lumivar::shell::ServePageFn serve_page) {
  using namespace lumivar::shell;
  // Must come before any other GTK call, including those in the backend's constructor. Unlike
  // `gtk_init`, this form returns when there is no display and does not end the program, so the
  // caller gets an error to report.
  if (gtk_init_check(nullptr, nullptr) == 0) {
    return lumivar::make_error("the window shell cannot open the display");
  }
  return std::unique_ptr<Backend>(std::make_unique<GtkShellBackend>(app, std::move(serve_page)));
}
