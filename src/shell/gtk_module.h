// The boundary between the program and its GTK module (lumivar-gtk.so). The module is built from
// this tree with the same compiler, so C++ types cross it; it finds the program's own functions
// (the logger, the descriptor helpers, PageReply) among the symbols the program exports.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/result.h"
#include "shell/backend.h"
#include "shell/gtk_backend.h"
#include "shell/page_source.h"

#define LUMIVAR_GTK_MODULE_EXPORT __attribute__((visibility("default")))

namespace lumivar::shell {

// The module's file, looked for beside the program's executable, then in ../lib/lumivar.
inline constexpr std::string_view kGtkModuleFile = "lumivar-gtk.so";
// Its one entry point.
inline constexpr std::string_view kGtkModuleEntry = "lumivar_make_gtk_backend";

// Answers a page request of a shell window; called on the interface thread.
using ServePageFn = std::function<PageReply(const PageRequest&)>;

using MakeGtkBackendResult = Result<std::unique_ptr<Backend>>;
// Opens the display and prepares the web context that serves pages through `serve_page`.
using MakeGtkBackendFn = MakeGtkBackendResult (*)(const AppInfo& app, ServePageFn serve_page);

}  // namespace lumivar::shell
