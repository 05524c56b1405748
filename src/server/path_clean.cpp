// Lexical cleaning of URL paths.
#include "server/path_clean.h"

#include <vector>

namespace lumivar::server {

// Splits the path at "/" and keeps a stack of segments that ".." pops, then joins them with a "/"
// before each. A ".." on an empty stack is ignored, so "/a/../../b" gives "/b".
std::string clean_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view seg =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Splits at backslashes as well, which clean_path treats as ordinary characters. Only a whole
// segment counts: "a..b" is false, "a\..\b" is true.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    std::string_view seg =
        path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (seg == "..") {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    i = end + 1;
  }
  return false;
}

}  // namespace lumivar::server
