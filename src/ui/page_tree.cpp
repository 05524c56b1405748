// Placeholder until the real page tree lands.
#include "ui/page_tree.h"
namespace lumivar::ui {
PageTree::PageTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {}
const PageTree& PageTree::embedded() { static const PageTree tree(embedded_files()); return tree; }
Entry PageTree::lookup(std::string_view) const { return {}; }
}  // namespace lumivar::ui
