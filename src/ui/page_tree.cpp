// The read-only page tree: files and implicit directories looked up by binary search over the
// sorted file list.
#include "ui/page_tree.h"

#include <algorithm>
#include <string>

namespace lumivar::ui {

namespace {

bool path_less(const EmbeddedFile& a, const EmbeddedFile& b) {
  return a.path < b.path;
}

}  // namespace

PageTree::PageTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  // The generated list is sorted already; sorting here keeps hand-made lists correct too.
  std::sort(files_.begin(), files_.end(), path_less);
}

Entry PageTree::lookup(std::string_view path) const {
  if (path.empty()) {
    return {EntryKind::directory, {}};
  }
  auto at = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (at != files_.end() && at->path == path) {
    return {EntryKind::file, at->bytes};
  }
  // A directory exists when some file lies below it. Files below "assets" sort together right
  // after "assets/"; searching for that prefix skips neighbours such as "assets-x" or "assets.js",
  // which sort between "assets" and "assets/".
  std::string prefix;
  prefix.reserve(path.size() + 1);
  prefix.append(path).push_back('/');
  at = std::lower_bound(at, files_.end(), std::string_view(prefix),
                        [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (at != files_.end() && at->path.starts_with(prefix)) {
    return {EntryKind::directory, {}};
  }
  return {};
}

}  // namespace lumivar::ui
