// The interface's page files (frontend/dist), embedded into the executable as a read-only tree.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace lumivar::ui {

struct EmbeddedFile {
  std::string_view path;   // relative to the tree's top, "/"-separated: "index.html", "assets/a.js"
  std::string_view bytes;  // the file's contents
};

// Defined by the generated source: every file of frontend/dist, sorted by path.
std::span<const EmbeddedFile> embedded_files();

enum class EntryKind { missing, file, directory };

struct Entry {
  EntryKind kind = EntryKind::missing;
  std::string_view bytes;  // the file's contents when kind == file
};

// A read-only directory tree over a list of files. Directories exist implicitly as the
// prefixes of file paths; "" is the top.
class PageTree {
 public:
  explicit PageTree(std::span<const EmbeddedFile> files);

  // The tree built into this executable.
  static const PageTree& embedded();

  // `path` is relative and clean ("" for the top, "assets", "assets/a.js"), no leading "/".
  Entry lookup(std::string_view path) const;

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace lumivar::ui
