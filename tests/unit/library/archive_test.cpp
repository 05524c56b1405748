// Unpacking zip archives: every compression method, archives from the zip command with and
// without directory entries, names that leave the view directory, and input that is no zip.
#include "library/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "library_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lumivar::library::testing {
namespace {

using test::ZipBuilder;
using test::ZipMethod;

class ArchiveTest : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return dir_ / "hmi-device-views" / "Panel"; }

  Status extract(const std::string& bytes) {
    return ExtractZip(ArchiveInput::Memory(bytes), target());
  }

  test::TempDir dir_{"lv-archive"};
};

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Enough text that every compressor really compresses it.
std::string sample_text(int seed) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "line " + std::to_string(i * seed) + " of the panel\n";
  }
  return text;
}

class EveryMethod : public ArchiveTest, public ::testing::WithParamInterface<ZipMethod> {};

TEST_P(EveryMethod, EntriesAreWrittenWithTheirContent) {
  const std::string page = sample_text(3);
  const std::string bytes =
      ZipBuilder()
          .file("index.html", page, GetParam())
          .file("img/logo.svg", "<svg/>", GetParam())
          // An empty LZMA entry is beyond libarchive's reader.
          .file("empty.txt", "", GetParam() == ZipMethod::lzma ? ZipMethod::store : GetParam())
          .bytes();
  ASSERT_TRUE(extract(bytes).ok()) << extract(bytes).error();
  EXPECT_EQ(test::read_file(target() / "index.html"), page);
  EXPECT_EQ(test::read_file(target() / "img/logo.svg"), "<svg/>");
  EXPECT_EQ(test::read_file(target() / "empty.txt"), "");
  EXPECT_EQ(tree(target()),
            (std::vector<std::string>{"empty.txt", "img/", "img/logo.svg", "index.html"}));
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod,
                         ::testing::Values(ZipMethod::store, ZipMethod::deflate, ZipMethod::bzip2,
                                           ZipMethod::lzma, ZipMethod::zstd, ZipMethod::xz),
                         [](const auto& info) { return std::string(method_name(info.param)); });

TEST_F(ArchiveTest, ArchivesOfTheZipCommandWithAndWithoutDirectoryEntries) {
  struct Case {
    std::vector<std::string> options;
    const char* what;
  };
  const Case cases[] = {
      {{"-r", "-q"}, "deflate with directory entries"},
      {{"-r", "-q", "-D"}, "deflate without directory entries"},
      {{"-r", "-q", "-Z", "store"}, "stored"},
      {{"-r", "-q", "-D", "-Z", "bzip2"}, "bzip2 without directory entries"},
  };
  test::TempDir source("lv-zip-source");
  std::filesystem::create_directories(source / "assets/img");
  test::write_file(source / "index.html", sample_text(1));
  test::write_file(source / "assets/app.js", sample_text(2));
  test::write_file(source / "assets/img/a.png", std::string("\x89PNG\r\n\x1a\n", 8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "hmi-device-views");
    std::vector<std::string> args = c.options;
    args.push_back((dir_ / "a.zip").string());
    args.push_back(".");
    std::filesystem::remove(dir_ / "a.zip");
    test::run_zip_command(source.path(), args);
    Status extracted = ExtractZip(ArchiveInput::File(dir_ / "a.zip"), target());
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(tree(target()), (std::vector<std::string>{"assets/", "assets/app.js", "assets/img/",
                                                        "assets/img/a.png", "index.html"}));
    EXPECT_EQ(test::read_file(target() / "assets/app.js"), sample_text(2));
  }
}

TEST_F(ArchiveTest, DirectoryAndFileModes) {
  ASSERT_TRUE(extract(ZipBuilder().directory("d").file("d/f.txt", "x").bytes()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((target() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~current_umask());
  ASSERT_EQ(::stat((target() / "d/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~current_umask());
}

TEST_F(ArchiveTest, ALaterEntryOfTheSamePathReplacesTheEarlierFile) {
  ASSERT_TRUE(extract(ZipBuilder()
                          .file("a.txt", "first, and longer than the second")
                          .file("a.txt", "second", ZipMethod::store)
                          .bytes())
                  .ok());
  EXPECT_EQ(test::read_file(target() / "a.txt"), "second");
}

TEST_F(ArchiveTest, NamesAreTakenAsUtf8WithOrWithoutTheFlag) {
  const std::string name = "\xe7\x94\xbb\xe9\x9d\xa2.txt";  // 画面.txt
  ASSERT_TRUE(extract(ZipBuilder()
                          .file("flagged-" + name, "1", ZipMethod::deflate, true)
                          .file("plain-" + name, "2", ZipMethod::deflate, false)
                          .bytes())
                  .ok());
  EXPECT_EQ(test::read_file(target() / ("flagged-" + name)), "1");
  EXPECT_EQ(test::read_file(target() / ("plain-" + name)), "2");
}

TEST_F(ArchiveTest, NamesThatLeaveTheViewDirectoryFailTheExtraction) {
  struct Case {
    std::string name;
    std::size_t position;
  };
  const Case cases[] = {
      {"../x", 1}, {"../../x", 1}, {"a/../../x", 1}, {"./../x", 1}, {"..", 1}, {"../Panel2/x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "hmi-device-views");
    LogCapture log;
    Status extracted = extract(
        ZipBuilder().file("first.txt", "1").file(c.name, "evil").file("last.txt", "3").bytes());
    const std::string expected =
        "handling file " + std::to_string(c.position) + ": " + c.name + ": illegal file path";
    EXPECT_EQ(extracted.error(), expected);
    EXPECT_EQ(log.lines_with("level=error").size(), 1u);
    // What came before stays; nothing after it and nothing outside is written.
    EXPECT_EQ(tree(dir_.path()),
              (std::vector<std::string>{"hmi-device-views/", "hmi-device-views/Panel/",
                                        "hmi-device-views/Panel/first.txt"}));
  }
}

TEST_F(ArchiveTest, NamesThatStayInsideAfterCleaningAreWrittenThere) {
  const std::string bytes = ZipBuilder()
                                .file("/abs/x.txt", "abs")
                                .file("a/./b/../c.txt", "c")
                                .file("../Panel/back.txt", "back")
                                .file("d//e.txt", "e")
                                .bytes();
  Status extracted = extract(bytes);
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  EXPECT_EQ(tree(dir_.path()),
            (std::vector<std::string>{
                "hmi-device-views/", "hmi-device-views/Panel/", "hmi-device-views/Panel/a/",
                "hmi-device-views/Panel/a/c.txt", "hmi-device-views/Panel/abs/",
                "hmi-device-views/Panel/abs/x.txt", "hmi-device-views/Panel/back.txt",
                "hmi-device-views/Panel/d/", "hmi-device-views/Panel/d/e.txt"}));
}

TEST_F(ArchiveTest, InputThatIsNotAZipArchive) {
  const std::string whole = ZipBuilder().file("index.html", sample_text(1)).bytes();
  const std::string inputs[] = {
      "",
      "plain text, no archive",
      whole.substr(0, whole.size() / 2),
      whole.substr(0, whole.size() - 10),  // the end record cut short
      std::string("PK\x03\x04", 4),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    EXPECT_EQ(extract(input).error(), kNotAZipFile);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "hmi-device-views"));
  }
}

TEST_F(ArchiveTest, DamagedEntryContentFailsThatEntry) {
  std::string bytes = ZipBuilder()
                          .file("ok.txt", "fine", ZipMethod::store)
                          .file("bad.txt", "some content", ZipMethod::store)
                          .bytes();
  // Flip one byte of the second entry's stored content: its checksum no longer matches.
  const std::size_t at = bytes.find("some content");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'S';
  Status extracted = extract(bytes);
  EXPECT_TRUE(extracted.error().starts_with("handling file 1: bad.txt: ")) << extracted.error();
  EXPECT_EQ(test::read_file(target() / "ok.txt"), "fine");
}

TEST_F(ArchiveTest, AFileEntryBelowAnEarlierFileFails) {
  Status extracted = extract(ZipBuilder().file("a", "file").file("a/b.txt", "x").bytes());
  EXPECT_EQ(extracted.error(),
            "handling file 1: a/b.txt: mkdir " + (target() / "a").string() + ": not a directory");
}

TEST_F(ArchiveTest, FileInput) {
  ZipBuilder().file("index.html", "hi", ZipMethod::zstd).write_to(dir_ / "v.zip");
  ASSERT_TRUE(ExtractZip(ArchiveInput::File(dir_ / "v.zip"), target()).ok());
  EXPECT_EQ(test::read_file(target() / "index.html"), "hi");

  EXPECT_EQ(ExtractZip(ArchiveInput::File(dir_ / "missing.zip"), target()).error(),
            "open " + (dir_ / "missing.zip").string() + ": no such file or directory");
}

TEST_F(ArchiveTest, AnArchiveWithoutEntriesWritesNothing) {
  const std::string empty = ZipBuilder().bytes();
  EXPECT_TRUE(extract(empty).ok());
  std::string with_comment = empty;
  with_comment[20] = 3;
  with_comment += "abc";
  EXPECT_TRUE(extract(with_comment).ok());
  test::write_file(dir_ / "empty.zip", empty);
  EXPECT_TRUE(ExtractZip(ArchiveInput::File(dir_ / "empty.zip"), target()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hmi-device-views"));
  // An end record with entries that are not there is no archive.
  std::string claims_entries = empty;
  claims_entries[8] = claims_entries[10] = 1;
  EXPECT_EQ(extract(claims_entries).error(), kNotAZipFile);
}

// Entries the reader cannot unpack fail the extraction with the reader's own text ("Passphrase
// required for this entry", "Unsupported ZIP compression method (77: ??)", "Pathname cannot be
// converted from UTF-8 to current locale."), after the entries before them were written.
TEST_F(ArchiveTest, EntriesTheReaderCannotUnpackFailWithItsText) {
  struct Case {
    const char* what;
    ZipBuilder archive;
    std::string failure;  // the start of the error; the reader's text follows
  };
  const Case cases[] = {
      {"encrypted",
       ZipBuilder().file("ok.txt", "fine").raw("secret.txt", std::string(24, 's'), 0, 1),
       "handling file 1: secret.txt: "},
      {"unknown method", ZipBuilder().file("ok.txt", "fine").raw("odd.txt", "data", 77, 0),
       "handling file 1: odd.txt: "},
      // The name is not there to be reported.
      {"name flagged UTF-8 that is not",
       ZipBuilder().file("ok.txt", "fine").file("bad-\xff\xfe.txt", "x", ZipMethod::deflate, true),
       "handling file 1: : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "hmi-device-views");
    LogCapture log;
    const Status extracted = extract(c.archive.bytes());
    ASSERT_FALSE(extracted.ok());
    EXPECT_TRUE(extracted.error().starts_with(c.failure)) << extracted.error();
    EXPECT_GT(extracted.error().size(), c.failure.size()) << extracted.error();
    EXPECT_EQ(log.lines_with("level=error").size(), 1u);
    EXPECT_EQ(test::read_file(target() / "ok.txt"), "fine");
  }
}

// Backslashes in a name that holds a slash are no separators, and links are not made: both
// give plain files inside the view.
TEST_F(ArchiveTest, BackslashNamesAndLinksArePlainFilesInside) {
  const Status extracted = extract(ZipBuilder()
                                       .file("x/..\\escape.txt", "1")
                                       .file("a/b\\c.txt", "2")
                                       .symlink("link", "../../../etc/passwd")
                                       .symlink("img/inside", "../index.html")
                                       .bytes());
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  EXPECT_EQ(tree(dir_.path()),
            (std::vector<std::string>{
                "hmi-device-views/", "hmi-device-views/Panel/", "hmi-device-views/Panel/a/",
                "hmi-device-views/Panel/a/b\\c.txt", "hmi-device-views/Panel/img/",
                "hmi-device-views/Panel/img/inside", "hmi-device-views/Panel/link",
                "hmi-device-views/Panel/x/", "hmi-device-views/Panel/x/..\\escape.txt"}));
  EXPECT_EQ(test::read_file(target() / "x/..\\escape.txt"), "1");
  EXPECT_EQ(test::read_file(target() / "a/b\\c.txt"), "2");
  for (const auto& [name, link_target] :
       {std::pair{"link", "../../../etc/passwd"}, std::pair{"img/inside", "../index.html"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target() / name)));
    EXPECT_EQ(test::read_file(target() / name), link_target);
  }
}

// In a name without any slash the reader takes backslashes for separators; such a name still
// never puts anything beside the view directory.
TEST_F(ArchiveTest, BackslashNamesWithoutASlashStayInside) {
  for (const std::string name : {"..\\escape.txt", "..\\..\\escape.txt", "..\\Panel2\\x.txt"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir_ / "hmi-device-views");
    LogCapture log;
    (void)extract(ZipBuilder().file(name, "x").bytes());
    for (const std::string& entry : tree(dir_.path())) {
      EXPECT_TRUE(entry == "hmi-device-views/" || entry.starts_with("hmi-device-views/Panel/"))
          << entry;
    }
  }
}

// Each limit stops the extraction before the write that would pass it, with the entry that
// would have passed it named; what came before stays (an import clears it), nothing of the
// refused entry is written beyond the limit.
TEST_F(ArchiveTest, LimitsStopTheExtractionBeforeTheyArePassed) {
  const std::string zeros(3 << 20, '\0');
  const std::string mixed = sample_text(7) + sample_text(11);  // ~100 KiB, compresses ~5:1
  struct Case {
    const char* what;
    ArchiveLimits limits;
    std::string archive;
    std::string error;  // empty: extracts whole
  };
  const ArchiveLimits defaults;
  auto with = [&](auto change) {
    ArchiveLimits limits = defaults;
    change(limits);
    return limits;
  };
  const std::vector<Case> cases = {
      {"bytes: the sum of all entries counts",
       with([](ArchiveLimits& l) { l.max_bytes = 150'000; }),
       ZipBuilder().file("a.txt", mixed, ZipMethod::store).file("b.txt", mixed).bytes(),
       "handling file 1: b.txt: archive unpacks to more than 150000 bytes "
       "(LUMIVAR_ARCHIVE_MAX_BYTES)"},
      {"bytes: exactly the limit passes",
       with([&](ArchiveLimits& l) { l.max_bytes = mixed.size() * 2; }),
       ZipBuilder().file("a.txt", mixed).file("b.txt", mixed).bytes(), ""},
      {"entries: directories count too", with([](ArchiveLimits& l) { l.max_entries = 2; }),
       ZipBuilder().directory("img").file("a.txt", "a").file("b.txt", "b").bytes(),
       "handling file 2: b.txt: archive holds more than 2 entries (LUMIVAR_ARCHIVE_MAX_ENTRIES)"},
      {"entries: exactly the limit passes", with([](ArchiveLimits& l) { l.max_entries = 2; }),
       ZipBuilder().directory("img").file("a.txt", "a").bytes(), ""},
      {"ratio: bzip2 of zeros, far beyond the default", defaults,
       ZipBuilder().file("a.txt", "a").file("zeros.bin", zeros, ZipMethod::bzip2).bytes(),
       "handling file 1: zeros.bin: entry is compressed more than 1000:1 "
       "(LUMIVAR_ARCHIVE_MAX_RATIO)"},
      {"ratio: xz of zeros", defaults, ZipBuilder().file("zeros.bin", zeros, ZipMethod::xz).bytes(),
       "handling file 0: zeros.bin: entry is compressed more than 1000:1 "
       "(LUMIVAR_ARCHIVE_MAX_RATIO)"},
      {"ratio: deflate of zeros (about 1030:1) against a lower limit",
       with([](ArchiveLimits& l) { l.max_ratio = 100; }),
       ZipBuilder().file("zeros.bin", zeros).bytes(),
       "handling file 0: zeros.bin: entry is compressed more than 100:1 "
       "(LUMIVAR_ARCHIVE_MAX_RATIO)"},
      {"ratio: entries up to 1 MiB are never refused for it", defaults,
       ZipBuilder()
           .file("blank.bin", std::string(kRatioFreeEntryBytes, '\0'), ZipMethod::bzip2)
           .file("page.html", mixed, ZipMethod::xz)
           .bytes(),
       ""},
      // Stored content is consumed from the archive only as the next block is read.
      {"ratio: a stored entry is 1:1, however large its blocks", defaults,
       ZipBuilder().file("zeros.bin", zeros, ZipMethod::store).bytes(), ""},
      {"ratio: ordinary content passes even a low limit",
       with([](ArchiveLimits& l) { l.max_ratio = 20; }),
       ZipBuilder().file("page.html", mixed + mixed + mixed).bytes(), ""},
      {"reserve: more than the disk holds", with([](ArchiveLimits& l) { l.disk_reserve = ~0ull; }),
       ZipBuilder().file("a.txt", "a").bytes(),
       "handling file 0: a.txt: writing would leave less than 18446744073709551615 bytes free on "
       "the disk (LUMIVAR_DISK_RESERVE_BYTES)"},
      {"reserve: none", with([](ArchiveLimits& l) { l.disk_reserve = 0; }),
       ZipBuilder().file("a.txt", "a").bytes(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "hmi-device-views");
    LogCapture log;
    Status extracted = ExtractZip(ArchiveInput::Memory(c.archive), target(), c.limits);
    EXPECT_EQ(extracted.error(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(log.lines_with("level=error").size(), 1u);
    }
    // Never more written than the byte limit allows.
    std::uintmax_t written = 0;
    for (const std::string& entry : tree(target())) {
      if (!entry.ends_with("/")) {
        written += std::filesystem::file_size(target() / entry);
      }
    }
    EXPECT_LE(written, c.limits.max_bytes);
  }
}

}  // namespace
}  // namespace lumivar::library::testing
