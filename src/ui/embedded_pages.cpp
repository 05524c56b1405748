// The page tree built into this executable. Compiled with the generated list of embedded files
// (target lumivar_pages), so that only the program and the tests that read the real pages wait
// for the interface's build.
#include "ui/page_tree.h"

namespace lumivar::ui {

const PageTree& PageTree::embedded() {
  static const PageTree tree(embedded_files());
  return tree;
}

}  // namespace lumivar::ui
