// The view library's operations: imports, removal, the default view and its repair, the
// selection for the current device, and the rescan of hmi-device-views.
#include "library/view_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "library/view_info.h"
#include "library_fixture.h"
#include "support/eventually.h"

namespace lumivar::library::testing {
namespace {

using test::ZipBuilder;
using test::ZipMethod;

// Checks the library's operations from three sides: the returned error, the rows in the database
// and the files under views(). The rule that turns an archive's name into a directory name is
// tested first, since the import tests build on it. Rows in view_rows() run id, name, directory,
// version, device name, bound devices and a flag that goes from 1 to 0 on removal; the second
// column of settings_rows() is the default view's id. Tests replace library_ on the same database
// and root when they need other limits or a restart.
TEST(ArchiveDirNameTest, LastElementWithoutExtension) {
  // Only the last extension is cut, so "Panel.new.zip" keeps "Panel.new". Slash and backslash both
  // end a directory part, and a dot in that part is no extension: "a.b/Panel" gives "Panel". The
  // results "", "." and ".." come back as they are; refusing them is left to the import.
  const std::pair<const char*, const char*> cases[] = {
      {"Panel.zip", "Panel"},
      {"Panel.new.zip", "Panel.new"},
      {"Panel", "Panel"},
      {"up/loads/Panel.zip", "Panel"},
      {"C:\\Users\\op\\Panel.zip", "Panel"},
      {"a.b/Panel", "Panel"},
      {".zip", ""},
      {"..zip", "."},
      {"...zip", ".."},
      {"Panel.", "Panel"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(ArchiveDirName(name), expected) << name;
  }
}

class ViewLibraryTest : public LibraryTest {};

// Having no views is a success with an empty list, while having no default or no selection is an
// error. None of these reads may create a settings row or the views directory.
TEST_F(ViewLibraryTest, AnEmptyLibrary) {
  EXPECT_TRUE(library().GetViews().ok());
  EXPECT_TRUE(library().GetViews()->empty());
  EXPECT_EQ(library().GetDefaultView().error(), kDefaultViewNotSet);
  EXPECT_EQ(library().CheckDefaultView().error(), kDefaultViewNotSet);
  EXPECT_EQ(library().GetSelectedViewPath().error(), kNoViewSelected);
  EXPECT_TRUE(settings_rows().empty());
  EXPECT_FALSE(std::filesystem::exists(views()));
}

TEST_F(ViewLibraryTest, TheFirstImportBecomesTheDefaultAndASecondLeavesIt) {
  const std::uint64_t first = add_view("Panel", view_info("Panel One", "Press 7", 3));
  EXPECT_EQ(view_rows(), (Table{{"1", "Panel One", "Panel", "3", "Press 7", "NULL", "1"}}));
  EXPECT_EQ(settings_rows(), (Table{{"1", "1", "1"}}));
  EXPECT_EQ(test::read_file(views() / "Panel/index.html"), "<html>view</html>");

  // The negative version shows that the number is stored signed and is not clamped.
  const std::uint64_t second = add_view("Other", view_info("Other", "Press 8", -2));
  EXPECT_EQ(second, first + 1);
  // The setting still names view 1: an import fills in the default only when there is none, so a
  // later import cannot switch the panel to another view.
  EXPECT_EQ(settings_rows(), (Table{{"1", "1", "1"}}));
  auto listed = library().GetViews();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // The list runs from newest to oldest, so Other with id 2 comes before Panel with id 1.
  EXPECT_EQ((*listed)[0].DirName, "Other");
  EXPECT_EQ((*listed)[0].Version, -2);
  EXPECT_EQ((*listed)[1].DirName, "Panel");
  EXPECT_FALSE((*listed)[1].BoundDevices.has_value());
  EXPECT_EQ(library().GetDefaultView()->ID, first);
}

TEST_F(ViewLibraryTest, AnExistingTargetFailsAndChangesNothing) {
  add_view("Panel", view_info("Panel"));
  std::filesystem::create_directories(views() / "Folder");
  test::write_file(views() / "File", "a file, not a directory");
  // Both snapshots are taken after the setup, so that a refused import which touches either the
  // disk or the table shows up as a difference.
  const auto files_before = tree(views());
  const auto rows_before = view_rows();
  // Panel has a row, Folder is a directory without one and File is not a directory at all, so the
  // check has to look at the disk and not just at the table. "Panel.tar" collides too because its
  // extension is cut like any other.
  for (const char* name : {"Panel.zip", "Folder.zip", "File.zip", "Panel.tar"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(import(name, view_archive(view_info("New"))).error(), kFileAlreadyExists);
    EXPECT_EQ(tree(views()), files_before);
    EXPECT_EQ(view_rows(), rows_before);
  }
}

TEST_F(ViewLibraryTest, NamesWithoutAUsableDirectoryNameAreRefused) {
  // These reduce to "", "." or "..". Joined to the views directory, the first two would mean that
  // directory itself and the last its parent.
  for (const char* name : {".zip", "..zip", "...zip", "up/..zip", "up\\...zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(import(name, view_archive(view_info("X"))).error(), kInvalidViewName);
  }
  // The length is given because a plain C string would end at the NUL and pass the name "a", which
  // is a valid one.
  EXPECT_EQ(import(std::string("a\0b.zip", 7), view_archive(view_info("X"))).error(),
            kInvalidViewName);
  // The name is refused before anything is written, so not even the views directory has appeared.
  EXPECT_FALSE(std::filesystem::exists(views()));
  EXPECT_TRUE(view_rows().empty());
}

TEST_F(ViewLibraryTest, FilesInsideAFolderOfTheArchiveAreNotAView) {
  // Zip archives may list their directories as entries or leave them implied by the file paths;
  // the outcome must be the same either way.
  for (bool with_directory_entries : {true, false}) {
    SCOPED_TRACE(with_directory_entries);
    // The second round must not start with anything from the first.
    std::filesystem::remove_all(views());
    ZipBuilder archive;
    if (with_directory_entries) {
      archive.directory("Panel/");
    }
    archive.file("Panel/index.html", "<html/>").file("Panel/view-info.json", view_info("P"));
    View row;
    row.DirName = "Panel";
    // The directory does not exist here, so this is the error for a description that is not there.
    // The import has to give the same text, because it looks for view-info.json at the top of the
    // archive and not inside Panel/.
    const std::string expected = GetViewInfo(row, views()).error();
    ASSERT_FALSE(expected.empty());

    // Refused as often as it is tried, and nothing stays.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(import("Panel.zip", archive.bytes()).error(), expected);
      EXPECT_EQ(tree(views()), std::vector<std::string>{});
      EXPECT_TRUE(view_rows().empty());
      EXPECT_TRUE(settings_rows().empty());
    }
  }
}

TEST_F(ViewLibraryTest, UnreadableDescriptionsFailTheImportAndLeaveNothing) {
  // One fault in each: a repeated key, a fractional version, a version as text, a wrong type deep
  // in meta_info, a byte order mark, invalid UTF-8, text after the object, a missing closing brace
  // and an empty file.
  const std::string cases[] = {
      R"({"name":"A","name":"B","device_name":"D","version":1})",
      R"({"name":"A","device_name":"D","version":1.5})",
      R"({"name":"A","device_name":"D","version":"3"})",
      R"({"name":"A","meta_info":{"projectData":{"assets":[{"height":"10"}]}}})",
      "\xEF\xBB\xBF{\"name\":\"A\"}",
      "{\"name\":\"\xff\"}",
      R"({"name":"A"} trailing)",
      R"({"name":"A")",
      "",
  };
  int n = 0;
  for (const std::string& description : cases) {
    SCOPED_TRACE(description);
    // A new name for each case keeps a leftover of one from failing the next with
    // kFileAlreadyExists, which would hide the real cause.
    const std::string name = "V" + std::to_string(n++);
    // The expected text comes from the parser itself, so the import must hand its error on
    // unchanged.
    const std::string expected = ParseViewInfo(description).error();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(import(name + ".zip", view_archive(description)).error(), expected);
    EXPECT_FALSE(std::filesystem::exists(views() / name));
    EXPECT_TRUE(view_rows().empty());
  }
  // A failed import must not become the default view either.
  EXPECT_TRUE(settings_rows().empty());
  // A description over the size limit, of a library with a lower one.
  library_ = std::make_unique<ViewLibrary>(database(), root_.path(), nullptr,
                                           LibraryLimits{.view_info_max_bytes = 64});
  // The device name alone has 64 characters, so with the JSON around it the description is sure to
  // exceed the limit of 64 bytes.
  const std::string large = view_info("Large", std::string(64, 'd'));
  // The message names the path the view would have had in the end, not the place where it was
  // unpacked.
  EXPECT_EQ(import("Large.zip", view_archive(large)).error(),
            "read " + (views() / "Large" / "view-info.json").string() +
                ": larger than 64 bytes (LUMIVAR_VIEW_INFO_MAX_BYTES)");
  EXPECT_EQ(tree(views()), std::vector<std::string>{});
  EXPECT_TRUE(view_rows().empty());
}

TEST_F(ViewLibraryTest, InputThatIsNotAZipArchiveLeavesNothing) {
  EXPECT_EQ(import("Panel.zip", "not a zip archive").error(), kNotAZipFile);
  // Input that cannot be opened as an archive fails before the views directory is made, unlike a
  // bad entry, which is found only while unpacking.
  EXPECT_FALSE(std::filesystem::exists(views()));
  EXPECT_TRUE(view_rows().empty());
}

TEST_F(ViewLibraryTest, ATraversingEntryFailsTheImport) {
  // The valid description comes first so that something has been unpacked when the second entry is
  // refused. Entries are counted from 0, hence "file 1" in the error.
  const std::string bytes =
      ZipBuilder().file("view-info.json", view_info("P")).file("../../escape.txt", "x").bytes();
  EXPECT_EQ(import("Panel.zip", bytes).error(),
            "handling file 1: ../../escape.txt: illegal file path");
  // What was unpacked before the bad entry is gone with the staging directory.
  EXPECT_EQ(tree(root_.path()), (std::vector<std::string>{"hmi-device-views/", "hmi.db"}));
  EXPECT_TRUE(view_rows().empty());
}

TEST_F(ViewLibraryTest, AFailedExtractionLeavesNoHalfViewAndTheArchiveCanBeImportedAgain) {
  // view-info.json comes first, so an extraction done in place would leave a directory that a
  // rescan takes in as a view with missing files.
  const std::string broken = ZipBuilder()
                                 .file("view-info.json", view_info("Panel"))
                                 .file("img/logo.png", "png")
                                 .file("img/logo.png/inside", "a file where a file is")
                                 .bytes();
  // Entry 1 has written img/logo.png as a file, so entry 2 cannot use it as a directory. Only the
  // start of the message is compared, which leaves the wording of its tail open.
  EXPECT_TRUE(import("Panel.zip", broken).error().starts_with("handling file 2: img/logo.png/"));
  library().ScanLocalViews();
  EXPECT_TRUE(view_rows().empty());
  EXPECT_EQ(tree(views()), std::vector<std::string>{});

  // Using the same name again proves that the failure left nothing to collide with.
  ASSERT_TRUE(import("Panel.zip", view_archive(view_info("Panel"))).ok());
  EXPECT_EQ(tree(views()),
            (std::vector<std::string>{"Panel/", "Panel/index.html", "Panel/view-info.json"}));
  EXPECT_EQ(view_rows().size(), 1U);
}

TEST_F(ViewLibraryTest, WhatAnImportCutShortLeftIsClearedAndNeverTakenIn) {
  // As left by a process killed while unpacking: a staged view, description included.
  const auto staged = views() / kImportStagingDir / "Panel";
  std::filesystem::create_directories(staged);
  test::write_file(staged / "view-info.json", view_info("Panel"));
  // A rescan must pass over the staging directory even though the view in it looks complete, since
  // its other files may be missing.
  library().ScanLocalViews();
  EXPECT_TRUE(view_rows().empty());

  // Constructing the library is what clears the staging directory; no import is needed for it.
  library_ = std::make_unique<ViewLibrary>(database(), root_.path());  // the next start
  EXPECT_EQ(tree(views()), std::vector<std::string>{});
  EXPECT_TRUE(import("Panel.zip", view_archive(view_info("Panel"))).ok());
  // Cutting ".zip" leaves exactly the name of the staging directory. A view stored there would be
  // skipped by rescans and wiped at the next start, so the name is refused.
  EXPECT_EQ(import(std::string(kImportStagingDir) + ".zip", view_archive(view_info("X"))).error(),
            kInvalidViewName);
}

TEST_F(ViewLibraryTest, AddViewFileTakesTheNameOfTheFile) {
  std::filesystem::create_directories(root_ / "picked");
  const auto path = root_ / "picked" / "Line 2.v1.zip";
  // The directory name comes from the file, keeping its space and inner dot, while the view's name
  // comes from the description. The xz method checks that entries need not be deflated.
  test::write_file(path, view_archive(view_info("Line"), ZipMethod::xz));
  ASSERT_TRUE(library().AddViewFile(path).ok());
  EXPECT_EQ(view_rows(), (Table{{"1", "Line", "Line 2.v1", "1", "Dev", "NULL", "1"}}));

  const auto missing = root_ / "picked" / "Gone.zip";
  EXPECT_EQ(library().AddViewFile(missing).error(),
            "open " + missing.string() + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(views() / "Gone"));
}

TEST_F(ViewLibraryTest, ConcurrentImportsOfOneNameGiveOneView) {
  // With room for all four imports none can fail as busy, so the three losers can only fail
  // because the name is taken.
  library_ = std::make_unique<ViewLibrary>(database(), root_.path(), nullptr,
                                           LibraryLimits{.max_imports = 4});
  const std::string bytes = view_archive(view_info("Same"));
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // Each thread writes its own element of a vector that is not resized, so no lock is needed;
    // the elements are read after the joins.
    threads.emplace_back([&, i] { errors[i] = import("Same.zip", bytes).error(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // A successful result has an empty error text, so the empty strings count the winners.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), ""), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), std::string(kFileAlreadyExists)), 3);
  EXPECT_EQ(view_rows().size(), 1u);
}

// --- removal ---

// Archives read from pipes hold their imports in the archive's open until the test opens the
// other end, so the imports in progress are known.
TEST_F(ViewLibraryTest, ImportsBeyondTheLimitAreBusyAndLeaveNothing) {
  library_ = std::make_unique<ViewLibrary>(database(), root_.path(), nullptr,
                                           LibraryLimits{.max_imports = 2});
  std::vector<std::thread> held;
  std::vector<int> writers;
  for (const char* name : {"A.zip", "B.zip"}) {
    const auto pipe = root_ / name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading blocks until there is a writer, so this import stays in its open
    // and keeps its place among the two allowed. Its result is of no interest here.
    held.emplace_back([this, pipe] { (void)library().AddViewFile(pipe); });
    int fd = -1;
    // A writer can open the pipe once the import has opened it for reading.
    ASSERT_TRUE(test::eventually([&] {
      // A non-blocking open for writing fails as long as no reader has the pipe open, so success
      // proves that the import has got this far.
      fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }));
    // The descriptor stays open, because closing it would end the archive stream and free the
    // place before the third import is tried.
    writers.push_back(fd);
  }
  const std::string archive = view_archive(view_info("C"));
  // The import beyond the limit is refused at once; if it waited for a place, this call would
  // hang, as the pipes are closed only further down.
  EXPECT_EQ(import("C.zip", archive).error(), kImportsBusy);
  EXPECT_FALSE(std::filesystem::exists(views() / "C"));
  for (int fd : writers) {
    ::close(fd);  // the held imports fail on an empty archive stream
  }
  for (auto& thread : held) {
    thread.join();
  }
  EXPECT_TRUE(view_rows().empty());
  // The same archive now goes in, which shows that failed imports give their places back too.
  EXPECT_TRUE(import("C.zip", archive).ok());
  EXPECT_EQ(tree(views()), (std::vector<std::string>{"C/", "C/index.html", "C/view-info.json"}));
}

TEST(LibraryLimitsTest, EachSettingSetsItsLimit) {
  // The values differ from each other so that two settings read into each other's field would be
  // noticed. The reserve gets 0, the lowest value it accepts.
  const std::map<std::string, std::string> vars = {
      {"LUMIVAR_ARCHIVE_MAX_BYTES", "11"},   {"LUMIVAR_ARCHIVE_MAX_ENTRIES", "12"},
      {"LUMIVAR_ARCHIVE_MAX_RATIO", "13"},   {"LUMIVAR_DISK_RESERVE_BYTES", "0"},
      {"LUMIVAR_VIEW_INFO_MAX_BYTES", "15"}, {"LUMIVAR_MAX_UPLOADS", "16"},
  };
  // Like getenv, the lookup returns null for a variable that is not set. The returned pointers
  // stay valid because vars outlives the call.
  auto lookup = [&](const char* name) -> const char* {
    auto found = vars.find(name);
    return found == vars.end() ? nullptr : found->second.c_str();
  };
  auto set = LibraryLimits::FromEnvironment(lookup);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->archive.max_bytes, 11u);
  EXPECT_EQ(set->archive.max_entries, 12u);
  EXPECT_EQ(set->archive.max_ratio, 13u);
  EXPECT_EQ(set->archive.disk_reserve, 0u);
  EXPECT_EQ(set->view_info_max_bytes, 15u);
  EXPECT_EQ(set->max_imports, 16u);

  auto defaults = LibraryLimits::FromEnvironment([](const char*) { return nullptr; });
  ASSERT_TRUE(defaults.ok());
  // The shifts read as sizes: 2 GiB for an archive, a reserve of 256 MiB on the disk and 16 MiB
  // for a description.
  EXPECT_EQ(defaults->archive.max_bytes, 2u << 30);
  EXPECT_EQ(defaults->archive.max_entries, 100'000u);
  EXPECT_EQ(defaults->archive.max_ratio, 1000u);
  EXPECT_EQ(defaults->archive.disk_reserve, 256u << 20);
  EXPECT_EQ(defaults->view_info_max_bytes, 16u << 20);
  EXPECT_EQ(defaults->max_imports, 2u);

  // Only the reserve may be 0.
  EXPECT_EQ(LibraryLimits::FromEnvironment([](const char* name) {
              return std::string(name) == "LUMIVAR_MAX_UPLOADS" ? "0" : nullptr;
            }).error(),
            "LUMIVAR_MAX_UPLOADS must be a whole number from 1 up, not \"0\"");
}

TEST_F(ViewLibraryTest, DeleteViewRemovesTheDirectoryAndMarksTheRow) {
  add_view("A", view_info("A"));
  const std::uint64_t b = add_view("B", view_info("B"));
  ASSERT_TRUE(library().DeleteView(std::to_string(b)).ok());
  EXPECT_FALSE(std::filesystem::exists(views() / "B"));
  EXPECT_TRUE(std::filesystem::exists(views() / "A"));
  // The row of a deleted view stays, with its flag at 0. A second deletion therefore finds a row
  // but no live one, and reports it as not found.
  EXPECT_EQ(view_rows(), (Table{{"1", "A", "A", "1", "Dev", "NULL", "1"},
                                {"2", "B", "B", "1", "Dev", "NULL", "0"}}));
  EXPECT_EQ(library().DeleteView(std::to_string(b)).error(), kRecordNotFound);
}

TEST_F(ViewLibraryTest, DeleteViewOfNoLiveView) {
  add_view("A", view_info("A"));
  // A lenient parser would read "1.0" or " 1" as 1 and delete view A. Ids that are no number or
  // are too large get the same error as an unknown id, unlike in SetDefaultView, which reports the
  // parse error.
  for (const char* id : {"abc", "99", "-1", "1.0", " 1", "99999999999999999999999"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(library().DeleteView(id).error(), kRecordNotFound);
  }
  EXPECT_EQ(view_rows().size(), 1u);
  EXPECT_EQ(view_rows()[0][6], "1");
}

TEST_F(ViewLibraryTest, DeleteViewWithoutADirectoryNameKeepsTheRow) {
  View row;
  row.Name = "hand made";
  ASSERT_TRUE(database().save(row).ok());
  // An empty directory name would resolve to the views directory itself, and deleting that would
  // take every view with it.
  EXPECT_EQ(library().DeleteView(std::to_string(row.ID)).error(), kDirNameEmptyOnDelete);
  EXPECT_EQ(view_rows(), (Table{{"1", "hand made", "", "0", "", "NULL", "1"}}));
}

TEST_F(ViewLibraryTest, DeleteViewNeverRemovesOutsideTheViewsDirectory) {
  std::filesystem::create_directories(root_ / "keep");
  View row;
  // Seen from the views directory this leads to root_/keep. Deletion still succeeds and marks the
  // row, but leaves the directory alone, so such a row can be got rid of.
  row.DirName = "../keep";
  ASSERT_TRUE(database().save(row).ok());
  EXPECT_TRUE(library().DeleteView(std::to_string(row.ID)).ok());
  EXPECT_TRUE(std::filesystem::exists(root_ / "keep"));
  EXPECT_EQ(view_rows()[0][6], "0");
}

// --- the default view ---

TEST_F(ViewLibraryTest, RemovingTheDefaultRepairsItToTheNewestOnTheNextRead) {
  add_view("A", view_info("A"));
  add_view("B", view_info("B"));
  add_view("C", view_info("C"));
  ASSERT_TRUE(library().DeleteView("1").ok());
  EXPECT_EQ(settings_rows(), (Table{{"1", "1", "1"}}));  // deletion leaves the setting
  // The setting names view 1, which is gone. The read itself picks the live view with the highest
  // id, C with 3, and stores it, so reading the default may write to the database.
  auto repaired = library().GetDefaultView();
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(repaired->DirName, "C");
  EXPECT_EQ(settings_rows(), (Table{{"1", "3", "1"}}));

  ASSERT_TRUE(library().DeleteView("3").ok());
  ASSERT_TRUE(library().DeleteView("2").ok());
  EXPECT_EQ(library().GetDefaultView().error(), kDefaultViewNotSet);
  EXPECT_EQ(library().GetSelectedViewPath().error(), kNoViewSelected);
  // With no live view there is nothing to repair to, so the stale 3 stays and the read returns an
  // error.
  EXPECT_EQ(settings_rows(), (Table{{"1", "3", "1"}}));
}

TEST_F(ViewLibraryTest, SetDefaultViewStoresAnyNumber) {
  add_view("A", view_info("A"));
  add_view("B", view_info("B"));
  ASSERT_TRUE(library().SetDefaultView("2").ok());
  EXPECT_EQ(library().GetDefaultView()->DirName, "B");
  // No view has the id 7. It is stored unchecked, and the next read replaces it with 2, the newest
  // live view.
  ASSERT_TRUE(library().SetDefaultView("7").ok());
  EXPECT_EQ(settings_rows(), (Table{{"1", "7", "1"}}));
  EXPECT_EQ(library().GetDefaultView()->DirName, "B");  // the newest
  EXPECT_EQ(settings_rows(), (Table{{"1", "2", "1"}}));
}

TEST_F(ViewLibraryTest, SetDefaultViewWithoutASettingsRowCreatesIt) {
  ASSERT_TRUE(library().SetDefaultView("5").ok());
  EXPECT_EQ(settings_rows(), (Table{{"1", "5", "1"}}));
  EXPECT_EQ(library().GetDefaultView().error(), kDefaultViewNotSet);  // no views to repair to
  // Zero is accepted like any other number.
  ASSERT_TRUE(library().SetDefaultView("0").ok());
  EXPECT_EQ(library().GetDefaultView().error(), kDefaultViewNotSet);
}

TEST_F(ViewLibraryTest, SetDefaultViewWithTextThatIsNoNumberChangesNothing) {
  add_view("A", view_info("A"));
  // A sign is refused even in "+1". The last value is 2 to the power of 64, one more than an
  // unsigned 64-bit id can hold, and gets an error of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "parsing \"abc\": invalid syntax"},
      {"-1", "parsing \"-1\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"+1", "parsing \"+1\": invalid syntax"},
      {"18446744073709551616", "parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& [id, error] : cases) {
    EXPECT_EQ(library().SetDefaultView(id).error(), error);
  }
  EXPECT_EQ(settings_rows(), (Table{{"1", "1", "1"}}));
}

TEST_F(ViewLibraryTest, CheckDefaultViewWritesOnlyWhenTheDefaultIsGone) {
  add_view("A", view_info("A"));
  // The timestamp is compared because a needless write would store the same id again, which
  // settings_rows() could not show.
  const auto before = raw().query("select updated_at from view_settings");
  EXPECT_EQ(library().CheckDefaultView()->DirName, "A");
  EXPECT_EQ(raw().query("select updated_at from view_settings"), before);
}

// --- selection ---

TEST_F(ViewLibraryTest, TheBoundViewWinsOverTheDefaultAndTheNewestBoundViewWins) {
  add_view("A", view_info("A"));
  add_view("B", view_info("B"));
  add_view("C", view_info("C"));
  // D1 is bound to A and B at once, and B wins with the higher id. A is also the default, so the
  // unbound C shows that being newest counts only among bound views.
  ASSERT_TRUE(library().UpdateBindDevices(1, std::vector<std::string>{"D1"}).ok());
  ASSERT_TRUE(library().UpdateBindDevices(2, std::vector<std::string>{"D0", "D1"}).ok());
  EXPECT_EQ(view_rows()[1][5], R"(["D0","D1"])");

  // A device id must match a whole entry, case included, so "d1" and "D" fall back to the default
  // A, as does the empty id.
  const std::pair<const char*, const char*> cases[] = {
      {"", "A"}, {"D1", "B"}, {"D0", "B"}, {"d1", "A"}, {"D", "A"}, {"X", "A"},
  };
  for (const auto& [device, dir] : cases) {
    SCOPED_TRACE(device);
    library().SetCurrentDeviceId(device);
    auto path = library().GetSelectedViewPath();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, views() / dir);
  }
}

TEST_F(ViewLibraryTest, ABoundViewWithoutADirectoryNameFallsBackToTheDefault) {
  add_view("A", view_info("A"));
  // The row is saved directly since an import would always give it a directory name. It is the
  // newest view bound to D1, yet its path would be the views directory itself.
  View row;
  row.BoundDevices = std::vector<std::string>{"D1"};
  ASSERT_TRUE(database().save(row).ok());
  library().SetCurrentDeviceId("D1");
  EXPECT_EQ(*library().GetSelectedViewPath(), views() / "A");
}

TEST_F(ViewLibraryTest, UpdateBindDevices) {
  add_view("A", view_info("A"));
  // An empty list and no list are stored differently, as "[]" and NULL, and must not be merged.
  ASSERT_TRUE(library().UpdateBindDevices(1, std::vector<std::string>{}).ok());
  EXPECT_EQ(view_rows()[0][5], "[]");
  ASSERT_TRUE(library().UpdateBindDevices(1, std::nullopt).ok());
  EXPECT_EQ(view_rows()[0][5], "NULL");
  EXPECT_EQ(library().UpdateBindDevices(2, std::vector<std::string>{"X"}).error(), kRecordNotFound);
  ASSERT_TRUE(library().DeleteView("1").ok());
  // The row of the deleted view is still in the table, so the update has to look for live rows
  // only.
  EXPECT_EQ(library().UpdateBindDevices(1, std::vector<std::string>{"X"}).error(), kRecordNotFound);
  EXPECT_EQ(view_rows()[0][5], "NULL");
}

TEST_F(ViewLibraryTest, TheCurrentDeviceId) {
  EXPECT_EQ(library().CurrentDeviceId(), "");
  // The return value tells whether the id changed. It starts out empty, so setting it to empty is
  // no change.
  EXPECT_FALSE(library().SetCurrentDeviceId(""));
  EXPECT_TRUE(library().SetCurrentDeviceId("A"));
  EXPECT_FALSE(library().SetCurrentDeviceId("A"));
  EXPECT_TRUE(library().SetCurrentDeviceId("B"));
  EXPECT_EQ(library().CurrentDeviceId(), "B");
}

// --- rescan ---

TEST_F(ViewLibraryTest, ARescanTakesInCopiedDirectoriesInNameOrder) {
  // Copied in reverse order, so that ids following the order of creation would fail the check.
  copy_in("b-view", view_info("B", "Dev B", 2));
  copy_in("a-view", view_info("A", "Dev A", 1));
  // None of these three is a view: a directory without a description, a description outside any
  // directory, and a view one level too deep.
  std::filesystem::create_directories(views() / "no-description");
  test::write_file(views() / "view-info.json", view_info("Top"));
  copy_in("deep/nested", view_info("Deep"));
  library().ScanLocalViews();
  EXPECT_EQ(view_rows(), (Table{{"1", "A", "a-view", "1", "Dev A", "NULL", "1"},
                                {"2", "B", "b-view", "2", "Dev B", "NULL", "1"}}));
  // After a rescan that finds several new views the default is the newest, b-view with id 2, and
  // not the first one as with imports.
  EXPECT_EQ(library().GetDefaultView()->DirName, "b-view");
}

TEST_F(ViewLibraryTest, ARescanUpdatesDescriptionsAndKeepsBindings) {
  add_view("A", view_info("A", "Dev", 1));
  ASSERT_TRUE(library().UpdateBindDevices(1, std::vector<std::string>{"D1"}).ok());
  test::write_file(views() / "A/view-info.json", view_info("A2", "Dev2", 5));
  library().ScanLocalViews();
  // The row is updated in place, so its id and bindings survive a changed description.
  EXPECT_EQ(view_rows(), (Table{{"1", "A2", "A", "5", "Dev2", R"(["D1"])", "1"}}));

  // Values the file leaves empty or 0 keep the stored ones.
  test::write_file(views() / "A/view-info.json", R"({"name":"A3"})");
  // It follows that a rescan cannot set a stored version back to 0 or empty a device name.
  library().ScanLocalViews();
  EXPECT_EQ(view_rows(), (Table{{"1", "A3", "A", "5", "Dev2", R"(["D1"])", "1"}}));
}

TEST_F(ViewLibraryTest, ARescanWorksWithWhatAnUnreadableDescriptionGave) {
  // Reading stops at the first bad value, so the name before the version is kept and the device
  // name after it is not. An import would refuse both of these views; a rescan still gives each a
  // row.
  copy_in("Partial", R"({"name":"Part","version":"bad","device_name":"never read"})");
  copy_in("Broken", "not json");
  LogCapture log;
  library().ScanLocalViews();
  EXPECT_EQ(view_rows(), (Table{{"1", "", "Broken", "0", "", "NULL", "1"},
                                {"2", "Part", "Partial", "0", "", "NULL", "1"}}));
  EXPECT_EQ(log.lines_with("level=error").size(), 2u);
}

TEST_F(ViewLibraryTest, ARescanDropsViewsWhoseDirectoriesWereRemovedByHand) {
  add_view("A", view_info("A"));
  add_view("B", view_info("B"));
  add_view("C", view_info("C"));
  ASSERT_TRUE(library().UpdateBindDevices(3, std::vector<std::string>{"D"}).ok());
  std::filesystem::remove_all(views() / "A");
  // A directory that has lost its description counts as removed, just like one that is gone
  // altogether.
  std::filesystem::remove(views() / "B/view-info.json");
  library().ScanLocalViews();
  EXPECT_EQ(view_rows(), (Table{{"1", "A", "A", "1", "Dev", "NULL", "0"},
                                {"2", "B", "B", "1", "Dev", "NULL", "0"},
                                {"3", "C", "C", "1", "Dev", R"(["D"])", "1"}}));
  EXPECT_EQ(settings_rows(), (Table{{"1", "3", "1"}}));  // repaired by the rescan

  // A missing views directory is logged as an error, but the rescan still goes on to drop the last
  // view.
  std::filesystem::remove_all(views());
  LogCapture log;
  library().ScanLocalViews();
  EXPECT_EQ(view_rows()[2][6], "0");
  EXPECT_EQ(library().GetDefaultView().error(), kDefaultViewNotSet);
  EXPECT_FALSE(log.lines_with("level=error").empty());
}

TEST_F(ViewLibraryTest, ARescanDoesNotFollowLinks) {
  copy_in("Real", view_info("Real"));
  // The link leads to a valid view, so following it would add a second row for the same files.
  ASSERT_EQ(::symlink((views() / "Real").c_str(), (views() / "Link").c_str()), 0);
  library().ScanLocalViews();
  EXPECT_EQ(view_rows(), (Table{{"1", "Real", "Real", "1", "Dev", "NULL", "1"}}));
}

TEST_F(ViewLibraryTest, RemoveStaleViewsWithNoViews) {
  EXPECT_TRUE(library().RemoveStaleViews().ok());
}

}  // namespace
}  // namespace lumivar::library::testing
