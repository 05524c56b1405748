// Serving files from a directory on disk.
#include "server/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "server/content_type.h"
#include "server/path_clean.h"

namespace lumivar::server {
namespace {

// Answers a request with a file or directory from disk. serve_file checks the URL path, redirects
// or opens the name, and then sends a listing or hands over to serve_regular. The descriptor and
// its fstat result travel together in an Opened, so the size, the sniffed bytes and the body all
// refer to the same file. Open failures become status codes in reply_open_error. The body of a
// regular file is a FileBody giving an offset and a length, and it shares ownership of the
// descriptor.
constexpr std::string_view kIndexPage = "/index.html";
constexpr std::size_t kSniffLength = 512;

// An opened name with its status. A file is served from this descriptor: it is opened once,
// so what is sent is the file as it was when opened, whole, even when it is replaced meanwhile.
struct Opened {
  // Still needed after the open: for the extension lookup, for joining "index.html", and for the
  // listing, which reads the directory again by name.
  std::filesystem::path path;
  // Shared because the FileBody put in the reply must outlive the Opened, which is a local of
  // serve_file.
  std::shared_ptr<const OpenFile> fd;
  struct stat st {};
};

// Opens and stats `path`; gives errno on failure.
int open_path(const std::filesystem::path& path, Opened& out) {
  const std::string& text = path.native();
  // A NUL would cut the name short; no file can have it in its name.
  if (text.find('\0') != std::string::npos) {
    return ENOENT;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  auto fd =
      std::make_shared<const OpenFile>(::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd->fd() < 0) {
    return errno;
  }
  if (::fstat(fd->fd(), &out.st) != 0) {
    // The return value is read before `fd` is destroyed, so cleanup cannot change the code
    // reported.
    return errno;
  }
  out.path = path;
  out.fd = std::move(fd);
  return 0;
}

void reply_open_error(Reply& reply, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:  // no file can have such a name
      write_not_found(reply);
      return;
    case EACCES:
    case EPERM:
      reply.set_text(http::status::forbidden, "403 Forbidden\n");
      return;
    // Errors that say nothing about the name itself, such as running out of descriptors, end here.
    default:
      reply.set_text(http::status::internal_server_error, "500 Internal Server Error\n");
      return;
  }
}

// Redirect relative to the request's own URL, keeping its query.
void local_redirect(const Request& request, Reply& reply, std::string location) {
  if (!request.query.empty()) {
    // With the query "a=1" the location "docs/" becomes "docs/?a=1".
    location += "?" + request.query;
  }
  reply.status = http::status::moved_permanently;
  reply.headers.set(http::field::location, location);
  reply.body = std::string();
}

// "/a/docs/" is cut to "/a/docs" and gives "docs". The size test leaves a lone "/" standing, whose
// empty last segment is then returned as "/".
std::string last_segment(std::string_view url_path) {
  while (url_path.size() > 1 && url_path.back() == '/') {
    url_path.remove_suffix(1);
  }
  std::size_t slash = url_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
  return base.empty() ? std::string("/") : std::string(base);
}

std::string html_escape(std::string_view text) {
  std::string out;
  // Works on the input in one pass, so the '&' of an entity just written is not escaped again:
  // "a&b" gives "a&amp;b".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A name as a relative URL path: reserved bytes percent-encoded, and a "./" in front of a name
// whose first segment holds a colon, so that it is not taken for a scheme.
std::string href_for(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative value shifted right would index outside kHex. 0xC3 gives
  // "%C3" and a space "%20".
  for (unsigned char c : name) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  std::size_t colon = out.find(':');
  // "a:b" becomes "./a:b", while "a/b:c" stays because its slash comes first. Without a slash find
  // gives npos, which is larger than any colon offset.
  if (colon != std::string::npos && colon < out.find('/')) {
    out.insert(0, "./");
  }
  return out;
}

void set_last_modified(Reply& reply, const struct stat& st) {
  if (st.st_mtime > 0) {
    reply.headers.set(http::field::last_modified, http_date_text(st.st_mtime));
  }
}

void serve_regular(const Request& request, Reply& reply, const Opened& file) {
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  // A content type set before this call wins, and the file is then not sniffed.
  if (reply.headers.find(http::field::content_type) == reply.headers.end()) {
    const std::string name = file.path.filename().string();
    if (auto type = web_type_by_extension(name)) {
      reply.headers.set(http::field::content_type, *type);
    } else {
      std::array<char, kSniffLength> head{};
      // pread takes its own offset and leaves the descriptor's position alone. An empty file gives
      // 0 bytes, which is no error.
      ssize_t got = ::pread(file.fd->fd(), head.data(), head.size(), 0);
      if (got < 0) {
        reply.set_text(http::status::internal_server_error, "500 Internal Server Error\n");
        return;
      }
      reply.headers.set(
          http::field::content_type,
          detect_content_type(std::string_view(head.data(), static_cast<std::size_t>(got))));
    }
  }
  set_last_modified(reply, file.st);
  reply.headers.set(http::field::accept_ranges, "bytes");
  auto range = parse_range(request.header("Range"), size);
  switch (range.kind) {
    case RangeRequest::Kind::whole:
      reply.body = FileBody{file.path, 0, size, file.fd};
      return;
    case RangeRequest::Kind::unsatisfiable:
      reply.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
      reply.set_text(http::status::range_not_satisfiable, "invalid range: failed to overlap\n");
      return;
    case RangeRequest::Kind::single:
      reply.status = http::status::partial_content;
      // The last position is inclusive, hence the minus one: start 2 and length 3 of 10 bytes give
      // "bytes 2-4/10".
      reply.headers.set(http::field::content_range,
                        "bytes " + std::to_string(range.range.start) + "-" +
                            std::to_string(range.range.start + range.range.length - 1) + "/" +
                            std::to_string(size));
      reply.body = FileBody{file.path, range.range.start, range.range.length, file.fd};
      return;
  }
}

}  // namespace

std::string http_date_text(std::int64_t unix_seconds) {
  // Fixed English names, because those from strftime would follow the locale. The order matches
  // tm_wday, where 0 is Sunday, and tm_mon below, where 0 is January.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays.at(tm.tm_wday),
                tm.tm_mday, kMonths.at(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

std::string directory_listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error while opening or advancing ends the loop, and the page then shows the names gathered
  // until then.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_error;
    if (it->is_directory(type_error)) {
      // Added before sorting, so the slash takes part in the order: "a-b" comes before "a/", since
      // '-' is less than '/'.
      name += '/';
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    // Two layers in this order: href_for makes a URL but leaves '&' and '\'' as they are, and
    // html_escape then makes that fit the attribute.
    html += "<a href=\"" + html_escape(href_for(name)) + "\">" + html_escape(name) + "</a>\n";
  }
  html += "</pre>\n";
  return html;
}

void serve_file(const Request& request, Reply& reply, const std::filesystem::path& file_path) {
  const std::string& url_path = request.path;
  if (has_dot_dot_segment(url_path)) {
    reply.set_text(http::status::bad_request, "invalid URL path\n");
    return;
  }
  // Decided before anything is opened, so the redirect is sent whether or not the file exists.
  // "./" takes "/docs/index.html" to "/docs/".
  if (url_path.ends_with(kIndexPage)) {
    local_redirect(request, reply, "./");
    return;
  }
  Opened opened;
  if (int err = open_path(file_path, opened); err != 0) {
    reply_open_error(reply, err);
    return;
  }
  if (S_ISDIR(opened.st.st_mode)) {
    // Without the slash a browser would resolve the relative links of the page against the parent
    // directory.
    if (url_path.empty() || url_path.back() != '/') {
      local_redirect(request, reply, last_segment(url_path) + "/");
      return;
    }
    Opened index;
    // Any failure to open the index, not just a missing one, falls through to the listing.
    if (open_path(opened.path / "index.html", index) == 0) {
      opened = std::move(index);
    }
  }
  // Tested again because `opened` may by now be the index file.
  if (S_ISDIR(opened.st.st_mode)) {
    set_last_modified(reply, opened.st);
    reply.headers.set(http::field::content_type, "text/html; charset=utf-8");
    reply.body = directory_listing(opened.path);
    return;
  }
  serve_regular(request, reply, opened);
}

}  // namespace lumivar::server
