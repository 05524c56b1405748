// The debug export: the debug panel's entries written to a text file on this computer.
#include "shell/debug_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/logger.h"
#include "json/reader.h"
#include "server/cors.h"
#include "server/reply.h"

namespace lumivar::shell {

using server::from_shell_page;
using server::Reply;
using server::Request;
using server::Response;
using server::write_response;

namespace {

// Turns a debug export request into a text file at the path the caller names. exportDebugData
// checks who is asking, reads the form, decodes the records and only then opens the file, so a
// request refused before that leaves the disk untouched. decode_records puts each non-empty
// timestamp through format_debug_line once as a test, and the write loop relies on that when it
// formats the records again. Once the file is open, each way out closes the descriptor.
std::string os_error_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// A range that runs past the end gives false instead of reading outside the text, so it can be
// called before the length is known.
bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) {
    return false;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap_year(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` is 1 to 12.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// A member that is missing or null in the JSON stays an empty string here.
struct DebugRecord {
  std::string timestamp;
  std::string type;
  std::string content;
};

// Reads the "data" form value: a JSON array of debug records (null is an empty list).
Result<std::vector<DebugRecord>> decode_records(std::string_view text) {
  // Empty text is an error, unlike the texts null and [], which both export no lines.
  if (text.empty()) {
    return make_error("unexpected end of JSON input");
  }
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    return make_error(parsed.error());
  }
  const json::Value& v = *parsed;
  std::vector<DebugRecord> out;
  if (v.is_null()) {
    return out;
  }
  if (!v.is_array()) {
    return make_error("json: cannot unmarshal " + std::string(v.type_name()) +
                      " into a list of debug records");
  }
  for (const auto& item : v) {
    DebugRecord rec;
    // A null element still counts as a record and prints as "[0001-01-01 00:00:00.000] - <> ".
    if (item.is_null()) {
      out.push_back(rec);
      continue;
    }
    if (!item.is_object()) {
      return make_error("json: cannot unmarshal " + std::string(item.type_name()) +
                        " into a debug record");
    }
    // Pairs a JSON name with the field it fills, so that one loop applies the same rules to the
    // three members. The pointers lead into `rec` and are used only before it is moved into the
    // list.
    struct Member {
      std::string_view name;
      std::string* field;
    };
    for (Member m : {Member{"timestamp", &rec.timestamp}, Member{"type", &rec.type},
                     Member{"content", &rec.content}}) {
      auto it = item.find(std::string(m.name));
      if (it == item.end() || it->is_null()) {
        continue;
      }
      if (!it->is_string()) {
        return make_error("json: cannot unmarshal " + std::string(it->type_name()) +
                          " into the debug record member \"" + std::string(m.name) +
                          "\" of type string");
      }
      *m.field = it->get<std::string>();
    }
    // A trial run whose line is thrown away: a bad timestamp is refused here, before the file is
    // opened and emptied.
    if (!rec.timestamp.empty()) {
      if (auto line = format_debug_line(rec.timestamp, "", ""); !line) {
        return make_error(line.error());
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

Result<std::string> format_debug_line(std::string_view ts, std::string_view type,
                                      std::string_view content) {
  std::string when = "0001-01-01 00:00:00.000";
  if (!ts.empty()) {
    // RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto bad = [&] {
      return make_error("parsing time \"" + std::string(ts) + "\" as RFC 3339: invalid date-time");
    };
    // The length is tested before the first direct index. 20 is the 19 characters of date and time
    // plus at least one for the zone.
    if (!digits(ts, 0, 4) || ts.size() < 20 || ts[4] != '-' || !digits(ts, 5, 2) || ts[7] != '-' ||
        !digits(ts, 8, 2) || (ts[10] != 'T' && ts[10] != 't') || !digits(ts, 11, 2) ||
        ts[13] != ':' || !digits(ts, 14, 2) || ts[16] != ':' || !digits(ts, 17, 2)) {
      return bad();
    }
    std::size_t pos = 19;
    std::string millis = "000";
    if (pos < ts.size() && ts[pos] == '.') {
      std::size_t start = ++pos;
      while (pos < ts.size() && ts[pos] >= '0' && ts[pos] <= '9') {
        ++pos;
      }
      // A dot with no digit after it is refused.
      if (pos == start) {
        return bad();
      }
      std::string frac(ts.substr(start, pos - start));
      // Pads to three digits, then cuts without rounding: ".5" gives "500" and ".123987" gives
      // "123".
      frac.resize(std::max<std::size_t>(frac.size(), 3), '0');
      millis = frac.substr(0, 3);
    }
    std::string_view zone = ts.substr(pos);
    // The zone must be all that is left, so trailing text is refused. It is checked but never used
    // to shift the time.
    bool zone_ok = zone == "Z" || zone == "z" ||
                   (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
                    zone[3] == ':' && digits(zone, 4, 2));
    // std::stoi cannot throw here, since the ranges passed to it were checked to be two or four
    // digits.
    auto num = [&](std::size_t p, std::size_t n) {
      return std::stoi(std::string(ts.substr(p, n)));
    };
    int month = num(5, 2);
    int day = num(8, 2);
    int hour = num(11, 2);
    int minute = num(14, 2);
    int second = num(17, 2);
    // The month is tested before days_in_month uses it as a table index. 2024-02-29 passes,
    // 2023-02-29 fails, and so does a leap second written as :60.
    if (!zone_ok || month < 1 || month > 12 || day < 1 || day > days_in_month(num(0, 4), month) ||
        hour > 23 || minute > 59 || second > 59) {
      return bad();
    }
    when = std::string(ts.substr(0, 10)) + " " + std::string(ts.substr(11, 8)) + "." + millis;
  }
  std::string line = "[" + when + "] - <" + std::string(type) + "> " + std::string(content) + "\n";
  return line;
}

void exportDebugData(Request& request, Reply& reply) {
  // The export writes a file wherever the caller says, so only this computer may ask for it,
  // and only from the shell's own page: not a view's page, nor any other page in a browser.
  if (!request.remote_is_loopback) {
    write_response(reply, Response::fail("仅允许在本机导出调试数据"));
    return;
  }
  if (!from_shell_page(request)) {
    write_response(reply, Response::fail("仅允许在本程序的窗口中导出调试数据"));
    return;
  }
  // A form that cannot be decoded would only show up as a missing field; say what is wrong.
  if (const std::string& error = request.form_error(); !error.empty()) {
    log::error("Error reading the debug export form from request: " + error);
    write_response(reply, Response::fail(error));
    return;
  }
  std::string save_path = request.form_value("save_path");
  if (save_path.empty()) {
    write_response(reply, Response::fail("save path cannot be empty"));
    return;
  }
  // Decoded before the file is opened, so malformed data cannot empty an existing export.
  auto records = decode_records(request.form_value("data"));
  if (!records) {
    write_response(reply, Response::fail(records.error()));
    return;
  }
  // Never through a symbolic link, never into a device, pipe or socket: a regular file or a
  // new one. Emptied only once it is known to be one.
  int fd =
      ::open(save_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  // In non-blocking mode a pipe without a reader fails at once instead of holding up the request.
  if (fd < 0) {
    write_response(reply, Response::fail("open " + save_path + ": " + os_error_text(errno)));
    return;
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that will
  // be written.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    write_response(reply, Response::fail("open " + save_path + ": not a regular file"));
    return;
  }
  if (::ftruncate(fd, 0) != 0) {
    // Saved first, because close() may change errno.
    const int err = errno;
    ::close(fd);
    write_response(reply, Response::fail("truncate " + save_path + ": " + os_error_text(err)));
    return;
  }
  std::string message;
  for (const auto& rec : *records) {
    auto line = format_debug_line(rec.timestamp, rec.type, rec.content);
    std::string_view rest = *line;
    // write() may take only part of the text, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        message = "write " + save_path + ": " + os_error_text(errno);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The break above leaves only the inner loop; this one stops the remaining records. Lines
    // already written stay in the file.
    if (!message.empty()) {
      break;
    }
  }
  // Closing can report a late write error. It is told only if nothing failed earlier, so the first
  // error is the one the caller sees.
  if (::close(fd) != 0 && message.empty()) {
    message = "close " + save_path + ": " + os_error_text(errno);
  }
  write_response(reply, message.empty() ? Response::ok() : Response::fail(message));
}

}  // namespace lumivar::shell
