// Form value parsing: URL-encoded text, multipart/form-data bodies, and the temporary files that
// hold large uploads. Follows the behaviour of Go's net/http form parsing that the pages expect.
#include "server/form.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

namespace lumivar::server {
namespace {

// Turns query texts and request bodies into FormValues. parse_urlencoded splits name=value pairs;
// for multipart bodies, multipart_boundary takes the boundary from the content type and
// parse_multipart runs a MultipartParser with it. The parser moves one offset through the body and
// keeps parts in memory while a byte budget lasts, after which uploads go to temporary files. Such
// a file belongs first to a TempFileGuard and then to a FormValues, which removes it when
// destroyed or assigned over. A failed multipart parse adds nothing to the caller's values, while
// parse_urlencoded keeps the good pairs and reports the first bad one.
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool is_tspecial(char c) {
  return kTSpecials.find(c) != std::string_view::npos;
}

bool is_token_char(char c) {
  // As unsigned, bytes from 0x80 up fail the upper bound instead of turning negative, so tokens
  // are plain ASCII without spaces or controls.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !is_tspecial(c);
}

bool is_lwsp(char c) {
  return c == ' ' || c == '\t';
}

// Changes ASCII letters alone and ignores the locale, so header names compare alike on any system.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  // In "  a b " the first kept offset is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain.
  // The result is a view into the argument.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view trim_left(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

int unhex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // Negative so that callers can tell a bad digit from the value 0.
  return -1;
}

// Quotes untrusted bytes for an error text so that control bytes cannot garble logs.
std::string quote(std::string_view s) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// "op path: reason" for the failed system call that just set errno.
std::string os_error(std::string_view op, const std::filesystem::path& path) {
  // Saved before the strings are built, because allocating may change errno.
  const int err = errno;
  return std::string(op) + " " + path.string() + ": " + errno_text(err);
}

// A media type or disposition ("type; name=value; ...") with lower-cased names.
struct HeaderParams {
  std::string type;
  // Names are unique and lower-cased, which parse_header_params ensures; param() must therefore be
  // asked in lower case.
  std::vector<std::pair<std::string, std::string>> params;

  // The view points into this object and must not outlive it. A missing parameter and an empty one
  // look the same.
  std::string_view param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) {
        return value;
      }
    }
    return {};
  }
};

// A token, or a quoted-string in which a backslash escapes only the special characters, so that
// unescaped Windows paths sent by old browsers ("C:\dir\a.txt") survive.
std::optional<std::string> consume_value(std::string_view& rest) {
  // `rest` moves past the value on success and stays where it was on failure.
  if (rest.empty()) {
    return std::nullopt;
  }
  if (rest.front() != '"') {
    std::size_t n = 0;
    while (n < rest.size() && is_token_char(rest[n])) {
      ++n;
    }
    if (n == 0) {
      return std::nullopt;
    }
    std::string value(rest.substr(0, n));
    rest.remove_prefix(n);
    return value;
  }
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return value;
    }
    // Stepping over the escaped character keeps an escaped quote from ending the string. In
    // "C:\dir" the 'd' is not special, so the backslash stays; a doubled backslash becomes one.
    if (c == '\\' && i + 1 < rest.size() && is_tspecial(rest[i + 1])) {
      value += rest[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      value += c;
    }
  }
  return std::nullopt;  // unterminated quoted-string
}

Result<HeaderParams> parse_header_params(std::string_view text) {
  HeaderParams out;
  const auto semi = text.find(';');
  // Without a semicolon `semi` is npos and substr takes the whole text.
  out.type = to_lower(trim(text.substr(0, semi)));
  const auto slash = out.type.find('/');
  const auto is_token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
  };
  // The slash is optional, since a disposition such as "form-data" has none. With a slash both
  // sides must be tokens, so "text/" is refused.
  if (!is_token(std::string_view(out.type).substr(0, slash)) ||
      (slash != std::string::npos && !is_token(std::string_view(out.type).substr(slash + 1)))) {
    return make_error("mime: no media type");
  }
  // Starts at the semicolon itself, so that each turn of the loop can demand one in front of its
  // parameter. For "form-data; name=a" this is "; name=a".
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  while (true) {
    rest = trim_left(rest);
    if (rest.empty()) {
      break;
    }
    if (rest.front() != ';') {
      return make_error("mime: invalid media parameter");
    }
    rest = trim_left(rest.substr(1));
    if (rest.empty()) {
      break;  // a trailing semicolon is harmless
    }
    std::size_t n = 0;
    while (n < rest.size() && is_token_char(rest[n])) {
      ++n;
    }
    std::string name = to_lower(rest.substr(0, n));
    rest = trim_left(rest.substr(n));
    // Blanks around '=' have been skipped by now, so "name = a" reads like "name=a".
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return make_error("mime: invalid media parameter");
    }
    rest = trim_left(rest.substr(1));
    auto value = consume_value(rest);
    if (!value) {
      return make_error("mime: invalid media parameter");
    }
    // The names are lower-cased already, so "Name=a; name=b" counts as a duplicate. Refusing it
    // leaves param() with a single possible answer.
    for (const auto& param : out.params) {
      if (param.first == name) {
        return make_error("mime: duplicate parameter name");
      }
    }
    out.params.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

// Owns an open file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  // Two owners would close the same number twice, and by the second close it might belong to
  // another file.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a full disk on some file systems) is seen.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed, so that the destructor does not close the number again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes a temporary file unless ownership has been handed on.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    // An empty path marks a guard that was released.
    if (!path_.empty()) {
      // The error_code form is used because a destructor must not throw; a file that is already
      // gone is no problem either.
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with what is left. On failure
    // errno is kept for the caller's message.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written; the same bytes are tried again.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `content` to a fresh file under `dir` (mode 0600, unguessable name). The returned
// guard removes the file unless released.
Result<std::unique_ptr<TempFileGuard>> spill(std::string_view content,
                                             const std::filesystem::path& dir) {
  // Has to be a writable string: mkostemp replaces the X characters in place, and `pattern` then
  // holds the real file name.
  std::string pattern = (dir / "multipart-XXXXXX").string();
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    return make_error("multipart: cannot create temporary file in " + dir.string() + ": " +
                      errno_text(err));
  }
  // Made once the file exists; from here on each early return removes it.
  auto guard = std::make_unique<TempFileGuard>(pattern);
  // Closing here rather than in the destructor lets a late write error count as a failed spill.
  // errno is read next, before any cleanup runs.
  if (!write_all(file.get(), content) || file.close() != 0) {
    const int err = errno;
    return make_error("multipart: cannot write temporary file " + pattern + ": " + errno_text(err));
  }
  return guard;
}

void remove_spilled(const std::vector<std::pair<std::string, FormFile>>& files) noexcept {
  for (const auto& entry : files) {
    // Files kept in memory have nothing on disk to remove.
    if (entry.second.spilled()) {
      std::error_code ec;
      std::filesystem::remove(entry.second.temp_path, ec);
    }
  }
}

// One pass over a multipart/form-data body (RFC 7578 / RFC 2046).
class MultipartParser {
 public:
  // `body` and `temp_dir` are referred to, not copied, and must outlive the parser; the boundary
  // is copied into dash_.
  MultipartParser(std::string_view body, std::string_view boundary,
                  const std::filesystem::path& temp_dir, std::uint64_t memory_limit)
      : body_(body),
        dash_("--" + std::string(boundary)),
        temp_dir_(temp_dir),
        remaining_(memory_limit) {}

  Status run() {
    auto start = skip_preamble();
    if (!start) {
      return make_error(start.error());
    }
    if (*start == std::string_view::npos) {
      return {};  // only a closing boundary: an empty form
    }
    // The line separator of the opening boundary line sets the one used around delimiters.
    delimiter_ = nl_ + dash_;
    // The searcher keeps iterators into delimiter_, so that string must not change from here on.
    searcher_.emplace(delimiter_.cbegin(), delimiter_.cend());
    std::size_t pos = *start;
    // read_part moves `pos` to the next part's headers, or to npos after the closing boundary.
    while (true) {
      auto status = read_part(pos);
      if (!status) {
        return status;
      }
      if (pos == std::string_view::npos) {
        return {};
      }
    }
  }

  // The values and files read so far; they own the temporary files spilled so far.
  FormValues& parsed() { return parsed_; }

 private:
  // A line "--abc" is kDelimiter, "--abc--" is kFinal, and a line that does not fit either form is
  // kOther.
  enum class LineKind { kDelimiter, kFinal, kOther };

  bool has_at(std::size_t at, std::string_view text) const {
    // substr throws for an offset beyond the end, hence the first test; an offset equal to the
    // size is allowed and gives an empty view.
    return at <= body_.size() && body_.substr(at).starts_with(text);
  }

  // Classifies a boundary line; `next` receives the offset after its line end and `crlf` whether
  // that end was CR LF.
  LineKind classify(std::size_t at, std::size_t& next, bool* crlf = nullptr) const {
    if (!has_at(at, dash_)) {
      return LineKind::kOther;
    }
    std::size_t i = at + dash_.size();
    bool final = false;
    if (has_at(i, "--")) {
      final = true;
      i += 2;
    }
    // Blanks between the boundary and the line end are allowed and skipped.
    while (i < body_.size() && is_lwsp(body_[i])) {
      ++i;
    }
    // A closing boundary may be the very last bytes of the body, without a line end. An opening
    // one may not, as headers have to follow it.
    if (final && i == body_.size()) {
      next = i;
      return LineKind::kFinal;
    }
    const bool ends_crlf = has_at(i, "\r\n");
    if (crlf != nullptr) {
      *crlf = ends_crlf;
    }
    if (ends_crlf) {
      next = i + 2;
    } else if (i < body_.size() && body_[i] == '\n') {
      next = i + 1;
    } else {
      // Other text after the boundary, as in "--abcd" for "abc", means this is not a boundary
      // line.
      return LineKind::kOther;
    }
    return final ? LineKind::kFinal : LineKind::kDelimiter;
  }

  // The offset of the first part's headers, or npos when the body holds only a closing boundary.
  Result<std::size_t> skip_preamble() {
    std::size_t pos = 0;
    while (pos < body_.size()) {
      std::size_t next = 0;
      bool crlf = false;
      switch (classify(pos, next, &crlf)) {
        case LineKind::kFinal:
          return std::string_view::npos;
        case LineKind::kDelimiter:
          nl_ = crlf ? "\r\n" : "\n";
          return next;
        case LineKind::kOther:
          break;
      }
      // Not a boundary line, so go on to the start of the next one; text before the first boundary
      // is dropped.
      const auto eol = body_.find('\n', pos);
      if (eol == std::string_view::npos) {
        // The body stops right after an opening boundary, which deserves a clearer message than
        // "no opening boundary".
        if (body_.substr(pos) == dash_) {
          return make_error("multipart: missing closing boundary");
        }
        break;
      }
      pos = eol + 1;
    }
    return make_error("multipart: no opening boundary " + quote(dash_) + " in body");
  }

  struct PartHeaders {
    // nullopt means the header did not occur, which store() treats as a part without a field name.
    std::optional<std::string> disposition;
    std::optional<std::string> content_type;
  };

  Result<PartHeaders> read_headers(std::size_t& pos) const {
    PartHeaders headers;
    std::string* current = nullptr;  // the value that a folded line continues
    // Kept apart from `current`, which is also null after a header that is not stored. A folded
    // line is an error before the first header, but is merely skipped after an ignored one.
    bool any = false;
    while (true) {
      const auto eol = body_.find('\n', pos);
      if (eol == std::string_view::npos) {
        return make_error("multipart: part headers are not ended by a blank line");
      }
      std::string_view line = body_.substr(pos, eol - pos);
      pos = eol + 1;
      // Takes off the CR so that CR LF and bare LF lines are treated alike.
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      // The blank line ends the headers, and `pos` is already at the first content byte.
      if (line.empty()) {
        return headers;
      }
      if (is_lwsp(line.front())) {
        if (!any) {
          return make_error("multipart: malformed part header line " + quote(line));
        }
        if (current != nullptr) {
          *current += ' ';
          *current += trim(line);
        }
        continue;
      }
      const auto colon = line.find(':');
      const std::string_view key = line.substr(0, colon);
      // Without a colon the key is the whole line, and this check refuses it along with empty keys
      // and keys holding blanks.
      if (colon == std::string_view::npos || key.empty() ||
          !std::all_of(key.begin(), key.end(), is_token_char)) {
        return make_error("multipart: malformed part header line " + quote(line));
      }
      any = true;
      const std::string_view value = trim(line.substr(colon + 1));
      // Reset for each header, so that the continuation of an ignored header is not glued to an
      // earlier value.
      current = nullptr;
      // The first occurrence of a header counts, as for any MIME header lookup.
      if (iequals(key, "Content-Disposition") && !headers.disposition) {
        // The pointer stays good because the optional is filled at most once.
        current = &headers.disposition.emplace(value);
      } else if (iequals(key, "Content-Type") && !headers.content_type) {
        current = &headers.content_type.emplace(value);
      }
    }
  }

  // Whether the bytes after a delimiter candidate at `at` make it a real delimiter: a boundary
  // that is merely the prefix of a longer word ("--abcdef" for "abc") is content.
  bool ends_delimiter(std::size_t at) const {
    // The body ends right after the boundary; the caller finds out later whether that is a proper
    // end.
    if (at >= body_.size()) {
      return true;
    }
    const char c = body_[at];
    if (is_lwsp(c) || c == '\r' || c == '\n') {
      return true;
    }
    // Accepts "--abc--", and "--abc-" cut off by the end of the body; "--abc-x" is content.
    return c == '-' && (at + 1 >= body_.size() || body_[at + 1] == '-');
  }

  // Reads the part whose headers start at `pos`; leaves `pos` at the next part or npos at the end.
  Status read_part(std::size_t& pos) {
    auto headers = read_headers(pos);
    if (!headers) {
      return make_error(headers.error());
    }
    const std::size_t content_start = pos;
    std::size_t content_end = std::string_view::npos;
    std::size_t line_start = 0;
    // An empty part may be followed directly by the boundary, without a line break.
    if (has_at(pos, dash_) && ends_delimiter(pos + dash_.size())) {
      content_end = line_start = pos;
    }
    for (std::size_t from = pos; content_end == std::string_view::npos;) {
      const auto hit =
          std::search(body_.begin() + static_cast<std::ptrdiff_t>(from), body_.end(), *searcher_);
      if (hit == body_.end()) {
        return make_error("multipart: missing closing boundary");
      }
      const auto at = static_cast<std::size_t>(hit - body_.begin());
      // The line break before the boundary belongs to the delimiter, not to the content. With
      // content "hi" at offset 50 and CR LF, the hit is at 52, the content is 2 bytes and the
      // boundary line starts at 54.
      if (ends_delimiter(at + delimiter_.size())) {
        content_end = at;
        line_start = at + nl_.size();
      } else {
        // Moves on by one byte only, so that a real delimiter overlapping the false one is still
        // found.
        from = at + 1;
      }
    }
    // Stored before the boundary line has been checked. If that check fails, run() fails and
    // parse_multipart drops everything read, this part included.
    auto status = store(*headers, body_.substr(content_start, content_end - content_start));
    if (!status) {
      return status;
    }
    std::size_t next = 0;
    switch (classify(line_start, next)) {
      case LineKind::kDelimiter:
        pos = next;
        return {};
      case LineKind::kFinal:
        pos = std::string_view::npos;  // the epilogue is ignored
        return {};
      // Reached by a line such as "--abc x": the blank satisfies ends_delimiter, but the text
      // after it is not a line end.
      case LineKind::kOther:
        break;
    }
    const auto eol = body_.find('\n', line_start);
    if (eol == std::string_view::npos) {
      return make_error("multipart: missing closing boundary");
    }
    return make_error("multipart: malformed boundary line " +
                      quote(trim(body_.substr(line_start, eol - line_start))));
  }

  Status store(const PartHeaders& headers, std::string_view content) {
    // Parts that are not named form-data fields carry nothing a handler could ask for.
    if (!headers.disposition) {
      return {};
    }
    auto disposition = parse_header_params(*headers.disposition);
    // A disposition that cannot be parsed skips the part quietly, just like one of another type.
    if (!disposition || disposition->type != "form-data") {
      return {};
    }
    const std::string_view name = disposition->param("name");
    if (name.empty()) {
      return {};
    }
    const std::string_view filename = disposition->param("filename");
    // A part without a file name, or with an empty one, is a plain value. Values have to fit in
    // memory and fail the parse if they do not, whereas files can go to disk.
    if (filename.empty()) {
      if (content.size() > remaining_) {
        return make_error("multipart: message too large");
      }
      remaining_ -= content.size();
      parsed_.add(std::string(name), std::string(content));
      return {};
    }
    FormFile file;
    file.filename = filename;
    file.content_type = headers.content_type.value_or("");
    file.size = content.size();
    // Files draw on the same budget as values. With a limit of 10, a 4-byte value leaves 6; an
    // 8-byte file is then spilled and uses nothing, so a later 6-byte value still fits.
    if (content.size() <= remaining_) {
      remaining_ -= content.size();
      file.data = content;
      parsed_.add_file(std::string(name), std::move(file));
      return {};
    }
    auto guard = spill(content, temp_dir_);
    if (!guard) {
      return make_error(guard.error());
    }
    file.temp_path = (*guard)->path();
    // Handed over before the guard lets go, so that if adding throws, the guard still removes the
    // file.
    parsed_.add_file(std::string(name), std::move(file));
    (*guard)->release();  // `parsed_` owns the file now
    return {};
  }

  std::string_view body_;
  std::string dash_;
  // Replaced by skip_preamble with the line end actually seen on the opening boundary line.
  std::string nl_ = "\r\n";
  std::string delimiter_;
  // Optional because the delimiter is not known until the preamble has been read.
  std::optional<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searcher_;
  const std::filesystem::path& temp_dir_;
  // Bytes that may still be held in memory; lowered by the parts kept there and not by spilled
  // ones.
  std::uint64_t remaining_;
  FormValues parsed_;
};

}  // namespace

Status FormFile::save_to(const std::filesystem::path& dest) const {
  // An existing file is emptied first; the permissions of a new one are 0666 less the umask.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    return make_error(os_error("open", dest));
  }
  if (!spilled()) {
    if (!write_all(out.get(), data)) {
      return make_error(os_error("write", dest));
    }
  } else {
    UniqueFd in(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      return make_error(os_error("open", temp_path));
    }
    // 64 << 10 is 65536 bytes, so a large upload is copied piece by piece and never held in memory
    // whole.
    std::array<char, std::size_t{64} << 10> buffer{};
    while (true) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return make_error(os_error("read", temp_path));
      }
      if (n == 0) {
        break;
      }
      if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return make_error(os_error("write", dest));
      }
    }
  }
  // Closed by hand so that an error reported only at close does not pass for a saved file.
  if (out.close() != 0) {
    return make_error(os_error("close", dest));
  }
  return {};
}

FormValues::FormValues(FormValues&& other) noexcept
    : values_(std::move(other.values_)), files_(std::move(other.files_)) {
  // `other` must end up without entries, or its destructor would remove files that now belong to
  // this object.
  other.values_.clear();
  other.files_.clear();
}

FormValues& FormValues::operator=(FormValues&& other) noexcept {
  // Assigning an object to itself would otherwise remove its own files.
  if (this != &other) {
    // Done before the list is overwritten, since the paths would be lost after that.
    remove_spilled(files_);
    values_ = std::move(other.values_);
    files_ = std::move(other.files_);
    other.values_.clear();
    other.files_.clear();
  }
  return *this;
}

FormValues::~FormValues() {
  remove_spilled(files_);
}

void FormValues::add(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

void FormValues::add_file(std::string name, FormFile file) {
  // A spilled file now belongs to this object, which removes it in its destructor; a handler that
  // wants to keep the upload copies it with save_to.
  files_.emplace_back(std::move(name), std::move(file));
}

void FormValues::append(FormValues&& other) {
  // Inserting a vector's own elements into itself is not allowed, and the clearing below would
  // drop everything.
  if (this == &other) {
    return;
  }
  // Placed after the entries already here, so that value() and file() still prefer the earlier
  // ones.
  values_.insert(values_.end(), std::make_move_iterator(other.values_.begin()),
                 std::make_move_iterator(other.values_.end()));
  files_.insert(files_.end(), std::make_move_iterator(other.files_.begin()),
                std::make_move_iterator(other.files_.end()));
  // Moved-from entries may still carry a temp_path, and the destructor of `other` would then
  // remove files owned here.
  other.values_.clear();
  other.files_.clear();
}

std::string FormValues::value(std::string_view name) const {
  // The first entry of that name wins. An absent name gives an empty string, like an empty value;
  // has() tells them apart.
  for (const auto& [key, value] : values_) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

bool FormValues::has(std::string_view name) const {
  // Looks at plain values alone; for an upload, ask file().
  return std::any_of(values_.begin(), values_.end(),
                     [name](const auto& entry) { return entry.first == name; });
}

const FormFile* FormValues::file(std::string_view name) const {
  for (const auto& [key, file] : files_) {
    if (key == name) {
      // Points into files_, so it goes bad when files are added or this object is assigned to or
      // destroyed.
      return &file;
    }
  }
  return nullptr;
}

Result<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  // Decoding never lengthens the text, so one allocation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A digit beyond the end counts as bad, so a trailing "%4" is an error. "%41" gives 4 * 16 +
      // 1 = 65, the letter 'A'.
      const int hi = i + 1 < text.size() ? unhex(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? unhex(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return make_error("invalid URL escape " + quote(text.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop itself steps over the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<FormLimits> FormLimits::FromEnvironment(const EnvLookup& lookup) {
  FormLimits limits;
  // An error in either setting is passed on, so the caller gets both limits or none.
  auto bytes = NumberSetting(lookup, kFormMaxBytesSetting, limits.max_bytes, 1);
  if (!bytes) {
    return make_error(bytes.error());
  }
  auto values = NumberSetting(lookup, kFormMaxValuesSetting, limits.max_values, 1);
  if (!values) {
    return make_error(values.error());
  }
  limits.max_bytes = *bytes;
  limits.max_values = *values;
  return limits;
}

const FormLimits& FormLimits::Process() {
  // Read once, at the first call, and safe against several threads calling at once; later changes
  // to the environment are not seen.
  static const FormLimits limits = [] {
    auto read = FromEnvironment(::getenv);
    // If either setting is bad, both limits fall back to their defaults.
    return read ? *read : FormLimits{};
  }();
  return limits;
}

Status parse_urlencoded(std::string_view text, FormValues& out, std::uint64_t max_values) {
  Status first_error;
  const auto fail = [&first_error](std::string message) {
    // A Status is true while it holds no error, so the first message is kept and later ones are
    // dropped.
    if (first_error) {
      first_error = make_error(std::move(message));
    }
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // A ';' used to separate pairs too; a proxy and this server could disagree on such a text,
    // so the whole pair is refused rather than guessed at.
    if (pair.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped and do not count towards the limit.
    if (pair.empty()) {
      continue;
    }
    // Counts the values already in `out` too, so several texts parsed into one object share the
    // limit. Unlike a bad pair, this ends the parse at once; the values added before stay in
    // `out`.
    if (out.values().size() >= max_values) {
      return make_error("http: too many form values (more than " + std::to_string(max_values) +
                        ", " + kFormMaxValuesSetting + ")");
    }
    // The first '=' splits the pair: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty
    // value.
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (!key) {
      fail(key.error());
      continue;
    }
    auto value = percent_decode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) {
      fail(value.error());
      continue;
    }
    out.add(std::move(*key), std::move(*value));
  }
  return first_error;
}

Result<std::string> multipart_boundary(std::string_view content_type) {
  auto media = parse_header_params(content_type);
  // A header that cannot be parsed and one of another type give the same error.
  if (!media || media->type != "multipart/form-data") {
    return make_error("request Content-Type isn't multipart/form-data");
  }
  const std::string_view boundary = media->param("boundary");
  if (boundary.empty()) {
    return make_error("no multipart boundary param in Content-Type");
  }
  // Copied, because the view points into `media`, which ends with this function.
  return std::string(boundary);
}

Status parse_multipart(std::string_view body, std::string_view boundary, FormValues& out,
                       const std::filesystem::path& temp_dir, std::uint64_t memory_limit) {
  // An empty boundary would make every line starting with "--" a candidate.
  if (boundary.empty()) {
    return make_error("multipart: boundary is empty");
  }
  MultipartParser parser(body, boundary, temp_dir, memory_limit);
  auto status = parser.run();
  if (!status) {
    return status;  // the parser's own FormValues removes any files spilled so far
  }
  // Reached only after the whole body has been read; this also hands over the ownership of the
  // spilled files.
  out.append(std::move(parser.parsed()));
  return {};
}

}  // namespace lumivar::server
