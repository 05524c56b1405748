// Request and reply helpers: header and parameter access, lazy form parsing, text replies.
#include "server/http.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace lumivar::server {
namespace {

// A read-only memory map of a spilled request body.
class MappedFile {
 public:
  // On any failure `data_` stays null and view() is empty; nothing is thrown.
  explicit MappedFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return;
    }
    struct stat st {};
    // An empty file is not mapped because mmap rejects a length of zero. A mapping stays valid
    // after its descriptor is closed, so only the memory needs releasing later.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) {
      ::munmap(const_cast<char*>(data_), size_);
    }
  }
  // A copy would unmap the same region twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// "text/html ; charset=utf-8" gives "text/html"; without a semicolon the whole value is kept. The
// result points into the argument.
std::string_view media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && t.back() == ' ') {
    t.remove_suffix(1);
  }
  return t;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size check must come first, since this form of std::equal reads as many characters from
  // `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Field names match without regard to case. The view points into `headers` and is valid only while
// that field stays unchanged.
std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->value());
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

void Request::parse_form() {
  if (form_parsed_) {
    return;
  }
  // Set before any decoding, so a failed parse is not repeated and its error remains for
  // form_error().
  form_parsed_ = true;
  std::string_view ctype = header("Content-Type");
  std::string_view mtype = media_type(ctype);
  bool body_method =
      method == http::verb::post || method == http::verb::put || method == http::verb::patch;
  // Declared outside the block below because `body_view` points into the mapping until parsing
  // ends.
  std::unique_ptr<MappedFile> mapped;
  std::string_view body_view = body;
  if (!body_file.empty()) {
    mapped = std::make_unique<MappedFile>(body_file);
    body_view = mapped->view();
  }
  if (body_method && iequals(mtype, "application/x-www-form-urlencoded")) {
    // An oversized body is skipped, but the query below is still decoded.
    if (body_view.size() > form_limits.max_bytes) {
      form_error_ = kFormTooLarge;
    } else if (auto st = parse_urlencoded(body_view, form_, form_limits.max_values); !st) {
      form_error_ = st.error();
    }
  }
  // The query is read for every method. `form_` already holds the body's values, so both share one
  // limit: 990 from the body leave room for 10 here under the default of 1000. A body error takes
  // precedence over one from the query.
  if (auto st = parse_urlencoded(query, form_, form_limits.max_values);
      !st && form_error_.empty()) {
    form_error_ = st.error();
  }
  if (body_method && iequals(mtype, "multipart/form-data")) {
    auto boundary = multipart_boundary(ctype);
    if (!boundary) {
      form_error_ = boundary.error();
    } else if (auto st = parse_multipart(body_view, *boundary, form_); !st) {
      form_error_ = st.error();
    }
  }
}

std::string Request::form_value(std::string_view name) {
  parse_form();
  return form_.value(name);
}

// The pointer refers into `form_`, which does not change after the single parse, so it is usable
// as long as the request is neither moved nor destroyed.
const FormFile* Request::form_file(std::string_view name) {
  parse_form();
  return form_.file(name);
}

const std::string& Request::form_error() {
  parse_form();
  return form_error_;
}

void Reply::set_text(http::status s, std::string text, std::string_view content_type) {
  status = s;
  headers.set(http::field::content_type, content_type);
  // Tells browsers to keep to the declared type instead of guessing one from the content.
  headers.set("X-Content-Type-Options", "nosniff");
  body = std::move(text);
}

std::uint64_t Reply::body_size() const {
  if (const auto* s = std::get_if<std::string>(&body)) {
    return s->size();
  }
  if (const auto* v = std::get_if<std::string_view>(&body)) {
    return v->size();
  }
  // The two text alternatives are ruled out by now. The length is that of the region to send, not
  // of the whole file.
  return std::get<FileBody>(body).length;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void leave_io_thread(const Request& request, Room room) {
  // Call this before a handler has any side effects, since the request is run again from the
  // start. In any other room it simply returns.
  if (request.room == Room::io) {
    RunInRoom move;
    move.room = room;
    throw move;
  }
}

void write_not_found(Reply& reply) {
  reply.set_text(http::status::not_found, "404 page not found\n");
}

}  // namespace lumivar::server
