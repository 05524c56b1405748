// Lexical cleaning of URL paths.
#pragma once

#include <string>
#include <string_view>

namespace lumivar::server {

// Cleans a "/"-separated path lexically: repeated slashes collapse, "." segments go, ".."
// removes the segment before it and never climbs above the root. The result of a rooted path
// is rooted ("/a/b"); "" and "/" give "/". A trailing slash is dropped (except for "/").
std::string clean_path(std::string_view path);

// True when any "/"- or "\\"-separated segment of `path` is "..".
bool has_dot_dot_segment(std::string_view path);

}  // namespace lumivar::server
