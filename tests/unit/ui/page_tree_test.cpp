// Tests of the page tree: lookups over a hand-made file list and over the tree embedded in the
// executable.
#include "ui/page_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string>

namespace lumivar::ui {
namespace {

// Deliberately unsorted, with neighbours of "assets" that sort on either side of "assets/".
constexpr std::array<EmbeddedFile, 9> kFiles{{
    {"index.html", "<html></html>"},
    {"assets/index-a1.js", "js"},
    {"assets.js", "top js"},
    {"assets-x/b.js", "bx"},
    {"assets/icons/deep/x.svg", "<svg/>"},
    {"favicon.ico", "ico"},
    {"assets/style.css", "css"},
    {"empty.txt", ""},
    {"zeta", "last"},
}};

struct Case {
  std::string_view path;
  EntryKind kind;
  std::string_view bytes;
};

TEST(PageTree, LooksUpFilesAndImplicitDirectories) {
  const PageTree tree(kFiles);
  const Case cases[] = {
      {"", EntryKind::directory, ""},
      {"index.html", EntryKind::file, "<html></html>"},
      {"favicon.ico", EntryKind::file, "ico"},
      {"assets", EntryKind::directory, ""},
      {"assets/style.css", EntryKind::file, "css"},
      {"assets/icons", EntryKind::directory, ""},
      {"assets/icons/deep", EntryKind::directory, ""},
      {"assets/icons/deep/x.svg", EntryKind::file, "<svg/>"},
      {"assets.js", EntryKind::file, "top js"},
      {"assets-x", EntryKind::directory, ""},
      {"empty.txt", EntryKind::file, ""},
      {"zeta", EntryKind::file, "last"},
      // Prefixes of names that are no directory.
      {"asset", EntryKind::missing, ""},
      {"assetsX", EntryKind::missing, ""},
      {"assets/ic", EntryKind::missing, ""},
      {"assets/icons/deep/x", EntryKind::missing, ""},
      {"index", EntryKind::missing, ""},
      // Names that are not there at all, before, between and after the stored ones.
      {"a", EntryKind::missing, ""},
      {"nothing.js", EntryKind::missing, ""},
      {"zz", EntryKind::missing, ""},
      {"index.html/x", EntryKind::missing, ""},
      // Not clean paths: the caller cleans them first.
      {"/index.html", EntryKind::missing, ""},
      {"assets/", EntryKind::missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const Entry entry = tree.lookup(c.path);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.bytes, c.bytes);
  }
}

TEST(PageTree, KeepsFilesSortedByPath) {
  const PageTree tree(kFiles);
  ASSERT_EQ(tree.files().size(), kFiles.size());
  EXPECT_TRUE(std::is_sorted(tree.files().begin(), tree.files().end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(PageTree, EmptyTreeHasOnlyItsTop) {
  const PageTree tree({});
  EXPECT_EQ(tree.lookup("").kind, EntryKind::directory);
  EXPECT_EQ(tree.lookup("index.html").kind, EntryKind::missing);
}

TEST(EmbeddedPageTree, HoldsTheBuiltInterface) {
  const auto files = embedded_files();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));

  const PageTree& tree = PageTree::embedded();
  const Entry index = tree.lookup("index.html");
  ASSERT_EQ(index.kind, EntryKind::file);
  const std::string html(index.bytes);
  EXPECT_NE(html.find("<title>Lumivar</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  const Entry icon = tree.lookup("favicon.ico");
  ASSERT_EQ(icon.kind, EntryKind::file);
  EXPECT_EQ(icon.bytes.substr(0, 4), std::string_view("\0\0\1\0", 4));  // ICO header
  EXPECT_EQ(tree.lookup("assets").kind, EntryKind::directory);

  // Every asset that the entry page names is in the tree with its bytes.
  const std::regex asset_ref(R"re((?:src|href)="\./(assets/[^"]+)")re");
  int named = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), asset_ref);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    const Entry asset = tree.lookup(path);
    EXPECT_EQ(asset.kind, EntryKind::file);
    EXPECT_FALSE(asset.bytes.empty());
    ++named;
  }
  EXPECT_GE(named, 3);  // application module, component kit, style sheet
}

}  // namespace
}  // namespace lumivar::ui
