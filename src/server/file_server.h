// Serving files from a directory on disk (the selected view's files under "/view/").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/http.h"

namespace lumivar::server {

// Serves the file or directory `file_path` for `request`, whose URL path decides the
// redirects: a URL path with a ".." segment gets 400 "invalid URL path"; one ending in
// "/index.html" is redirected (301) to "./"; a missing name gets 404 (so does a name no file can
// have: one holding a NUL, or too long), an unreadable one 403, other open errors 500; a
// directory asked for without a trailing slash is redirected to its last segment plus "/", and
// is answered with its index.html or a listing of its entries. Files carry a content type (by
// extension, else sniffed), Last-Modified, and honour byte ranges.
void serve_file(const Request& request, Reply& reply, const std::filesystem::path& file_path);

// The HTML listing of a directory's entries (names sorted, directories marked with "/").
std::string directory_listing(const std::filesystem::path& dir);

// A time as the HTTP date form: "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date_text(std::int64_t unix_seconds);

}  // namespace lumivar::server
