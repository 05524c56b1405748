// Tests of form value parsing: URL-encoded text, multipart bodies and spilled upload files.
#include "server/form.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/http.h"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A private directory for temporary files, removed with the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // string. The pointer it returns refers to that same buffer, and path_ takes its own copy
    // before the buffer goes out of scope.
    std::string pattern = (fs::temp_directory_path() / "form-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Copying is ruled out because the destructor deletes the whole tree: a second owner of the same
  // path would remove the directory while the first still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a filesystem failure in ec instead of throwing it, which
    // would end the process if it happened inside a destructor. A failed removal is ignored.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Counts direct entries without descending, so a subdirectory counts as one. The empty braces
  // stand for the default-constructed end iterator.
  std::size_t count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {}));
  }

 private:
  fs::path path_;
};

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened yields an empty
// string rather than an error, so a comparison with non-empty text still fails the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PercentDecode, PlusIsSpaceOnlyInFormEncoding) {
  EXPECT_EQ(*percent_decode("a+b%20c", true), "a b c");
  EXPECT_EQ(*percent_decode("a+b%20c", false), "a+b c");
  // Hex digits are accepted in either case, and %00 becomes a real NUL byte in the result. The
  // expected literal needs its s suffix, or the string would end before that NUL.
  EXPECT_EQ(*percent_decode("%e4%B8%AD%00", false), "中\0"s);
  // The error quotes the bad escape as far as the text goes: a lone percent sign at the end of the
  // input, or the percent sign with the two characters after it.
  EXPECT_EQ(percent_decode("100%", false).error(), "invalid URL escape \"%\"");
  EXPECT_EQ(percent_decode("%4g", false).error(), "invalid URL escape \"%4g\"");
}

// Covers splitting at & and at the first = of a pair, so a=b=c gives the value b=c. Names are
// decoded like values, repeated names are kept in order, and a pair may have an empty name or an
// empty value, while a wholly empty pair disappears.
TEST(ParseUrlencoded, Table) {
  struct Case {
    std::string_view text;
    Pairs expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}, ""},
      {"%41%2b=%e4%b8%ad", {{"A+", "中"}}, ""},
      {"a=b=c", {{"a", "b=c"}}, ""},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}, ""},
      {"flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}, ""},
      {"&&a=1&", {{"a", "1"}}, ""},
      // Bad pairs are refused one by one; the rest still count and the first error is reported.
      {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}, "invalid URL escape \"%zz\""},
      {"%g=1&b=2", {{"b", "2"}}, "invalid URL escape \"%g\""},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"x=%&y=;", {}, "invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    FormValues out;
    const Status status = parse_urlencoded(c.text, out);
    // An empty error string stands for success. Both checks run for every row because parsing
    // keeps the good pairs even when it reports an error, as in a=1&b=%zz&c=3, which yields a and
    // c.
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(out.values(), c.expected);
  }
}

TEST(MultipartBoundary, Table) {
  struct Case {
    std::string_view content_type;
    std::string boundary;  // empty: an error is expected
    std::string error;
  };
  // This answer also covers a multipart/form-data type whose parameters cannot be parsed, such as
  // an unclosed quote or a boundary given twice. The other message is for a well-formed header
  // whose boundary is absent or empty.
  const std::string not_multipart = "request Content-Type isn't multipart/form-data";
  const std::string no_boundary = "no multipart boundary param in Content-Type";
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c", ""},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryX1",
       "----WebKitFormBoundaryX1", ""},
      {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b", ""},
      {"multipart/form-data; boundary = x ;", "x", ""},
      {"", "", not_multipart},
      {"text/plain; boundary=a", "", not_multipart},
      {"multipart/mixed; boundary=a", "", not_multipart},
      {"multipart/form-data; boundary=\"abc", "", not_multipart},
      {"multipart/form-data; boundary=a; boundary=b", "", not_multipart},
      {"multipart/form-data", "", no_boundary},
      {"multipart/form-data; boundary=\"\"", "", no_boundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type));
    const auto boundary = multipart_boundary(c.content_type);
    EXPECT_EQ(boundary.error(), c.error);
    // The result is read only when it holds a value. A row that should have succeeded but did not
    // has already failed on the error comparison above.
    if (boundary) {
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

// A part of a test body: raw header lines and content.
struct Part {
  std::vector<std::string> headers;
  std::string content;
};

// Builds a complete body around the parts. One part with header H and content C gives, line by
// line: the preamble, --XyZ, H, a blank line, C, --XyZ--, and the epilogue without a final
// newline. Preamble and epilogue are there to be ignored by the parser. The content is inserted
// raw, so its own line ends do not follow nl.
std::string make_body(const std::vector<Part>& parts, std::string_view nl = "\r\n",
                      std::string_view boundary = "XyZ") {
  std::string body = "preamble text" + std::string(nl);
  for (const auto& part : parts) {
    body += "--" + std::string(boundary) + std::string(nl);
    for (const auto& header : part.headers) {
      body += header + std::string(nl);
    }
    // The first newline makes the blank line that ends the headers. The last one belongs to the
    // boundary that follows, so the parser must not return it as part of the content.
    body += std::string(nl) + part.content + std::string(nl);
  }
  body += "--" + std::string(boundary) + "--" + std::string(nl) + "epilogue";
  return body;
}

// The name is pasted between quotes without escaping, so a name with a quote or a backslash has to
// be escaped by the caller. The same holds for both names in file_part.
Part text_part(const std::string& name, std::string value) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\""}, std::move(value)};
}

Part file_part(const std::string& name, const std::string& filename, std::string content) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"",
           "Content-Type: application/zip"},
          std::move(content)};
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// temporary directory and can check for leftover files by counting its entries.
class MultipartTest : public ::testing::Test {
 protected:
  // Uses the boundary that make_body writes by default. Passing a small limit forces file contents
  // out to temp_ without needing a large body.
  Status parse(std::string_view body, FormValues& out,
               std::uint64_t limit = kMultipartMemoryLimit) {
    return parse_multipart(body, "XyZ", out, temp_.path(), limit);
  }
  TempDir temp_;
};

TEST_F(MultipartTest, TextAndFilePartsWithCrlfOrBareLf) {
  // Content that only looks like a boundary stays content.
  const std::string tricky = "line\r\n--XyZabc\r\n--XyZ-x\n\0end"s;
  for (const std::string_view nl : {"\r\n", "\n"}) {
    // The trace shows the length of the line ending, 2 for CRLF and 1 for LF, since the characters
    // themselves would not be visible in a failure message.
    SCOPED_TRACE(nl.size());
    const std::string body =
        make_body({text_part("uuid", "dev-1"), file_part("file", "v.zip", tricky),
                   text_part("bound_devices", "")},
                  nl);
    FormValues out;
    // The streamed expression is evaluated only when the assertion fails, so a passing run parses
    // the body once and out does not receive the parts twice.
    ASSERT_TRUE(parse(body, out)) << parse(body, out).error();
    // Text parts land in values() in body order, including the one with empty content, while the
    // file part between them is reached through file() instead.
    EXPECT_EQ(out.values(), (Pairs{{"uuid", "dev-1"}, {"bound_devices", ""}}));
    const FormFile* file = out.file("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "v.zip");
    EXPECT_EQ(file->content_type, "application/zip");
    EXPECT_EQ(file->data, tricky);
    EXPECT_EQ(file->size, tricky.size());
    EXPECT_FALSE(file->spilled());
  }
}

// Each row sends one part and states whether it ends up as a text value, as a file or as neither.
// In the rows with neither, the part is dropped but the parse still succeeds, so an unusable
// disposition is not an error for the whole body.
TEST_F(MultipartTest, ContentDispositionForms) {
  struct Case {
    std::string disposition;
    std::optional<std::string> value;     // the text value of "f", if any
    std::optional<std::string> filename;  // the file name of file "f", if any
  };
  const std::vector<Case> cases = {
      {"form-data; name=f", "body", std::nullopt},
      {"Form-Data ; NAME=\"f\" ; filename=\"a.zip\"", std::nullopt, "a.zip"},
      // Only special characters are escaped, so a raw Windows path keeps its backslashes.
      {R"(form-data; name="f"; filename="C:\dir\a \"x\".zip")", std::nullopt,
       R"(C:\dir\a "x".zip)"},
      {"form-data; name=\"f\"; filename=\"视图.zip\"", std::nullopt, "视图.zip"},
      // An empty file name is what a browser sends for an empty file input: a text value.
      {"form-data; name=\"f\"; filename=\"\"", "body", std::nullopt},
      {"attachment; name=\"f\"", std::nullopt, std::nullopt},
      {"form-data; filename=\"a.zip\"", std::nullopt, std::nullopt},
      {"form-data; name=\"f", std::nullopt, std::nullopt},
      {"form-data; name=f; name=g", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    FormValues out;
    const std::string body = make_body({{{"Content-Disposition: " + c.disposition}, "body"}});
    ASSERT_TRUE(parse(body, out));
    EXPECT_EQ(out.has("f"), c.value.has_value());
    EXPECT_EQ(out.value("f"), c.value.value_or(""));
    const FormFile* file = out.file("f");
    // Fatal on a mismatch, because the checks below read both the file pointer and the expected
    // name. The bodies carry no Content-Type header, hence the empty type.
    ASSERT_EQ(file != nullptr, c.filename.has_value());
    if (file != nullptr) {
      EXPECT_EQ(file->filename, *c.filename);
      EXPECT_EQ(file->content_type, "");
      EXPECT_EQ(file->data, "body");
    }
  }
}

TEST_F(MultipartTest, WellFormedEdgeBodies) {
  struct Case {
    std::string body;
    Pairs expected;
  };
  // These bodies are written out by hand because make_body cannot produce them: it always adds a
  // preamble, an epilogue and a newline between content and boundary.
  const std::vector<Case> cases = {
      {"--XyZ--", {}},
      {"--XyZ-- \r\nepilogue", {}},
      // An empty part may end right at the next boundary; padding after a boundary is allowed.
      {"--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ--", {{"a", ""}}},
      // Folded header lines continue the previous header.
      {"--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\nX-Other: 1\r\n\r\nv\r\n--XyZ--",
       {{"a", "v"}}},
      // A part without headers has no name and is skipped.
      {"--XyZ\r\n\r\nlost\r\n--XyZ\r\ncontent-disposition: form-data; "
       "name=b\r\n\r\nw\r\n--XyZ--\r\n",
       {{"b", "w"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FormValues out;
    const Status status = parse(c.body, out);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.values(), c.expected);
  }
}

// A header given twice in one part counts with its first occurrence, in any case of its name.
TEST_F(MultipartTest, TheFirstOfARepeatedPartHeaderCounts) {
  struct Case {
    std::vector<std::string> headers;
    Pairs values;
    std::string file_name;  // of the file "f", if any
    std::string file_type;
  };
  // Rows may leave out the last fields, which are then empty strings. An empty file_name means
  // that no file is expected, and an empty file_type that the part gave no type.
  const std::vector<Case> cases = {
      {{"Content-Disposition: form-data; name=\"a\"", "Content-Disposition: form-data; name=\"b\""},
       {{"a", "body"}}},
      {{"content-disposition: form-data; name=\"a\"", "CONTENT-DISPOSITION: form-data; name=\"b\""},
       {{"a", "body"}}},
      {{"Content-Disposition: form-data; name=\"f\"; filename=\"x.zip\"",
        "Content-Disposition: form-data; name=\"f\""},
       {},
       "x.zip"},
      {{"Content-Disposition: form-data; name=\"f\"",
        "Content-Disposition: form-data; name=\"f\"; filename=\"x.zip\""},
       {{"f", "body"}}},
      // A first one that names no field makes the part nameless, whatever follows.
      {{"Content-Disposition: attachment", "Content-Disposition: form-data; name=\"a\""}, {}},
      {{"Content-Disposition: form-data; name=\"f\"; filename=\"x.zip\"",
        "Content-Type: application/zip", "Content-Type: text/plain"},
       {},
       "x.zip",
       "application/zip"},
  };
  for (const auto& c : cases) {
    // Reads two headers by index, so every row needs at least two.
    SCOPED_TRACE(c.headers[0] + " | " + c.headers[1]);
    FormValues out;
    const Status status = parse(make_body({{c.headers, "body"}}), out);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.values(), c.values);
    const FormFile* file = out.file("f");
    ASSERT_EQ(file != nullptr, !c.file_name.empty());
    if (file != nullptr) {
      EXPECT_EQ(file->filename, c.file_name);
      EXPECT_EQ(file->content_type, c.file_type);
      EXPECT_EQ(file->data, "body");
    }
  }
}

TEST_F(MultipartTest, MalformedBodiesFailAndAddNothing) {
  // Ends with the blank line after the headers, so whatever a row appends to it begins as the
  // content of field a.
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "multipart: no opening boundary \"--XyZ\" in body"},
      {"just text\r\n--XyZabc\r\n", "multipart: no opening boundary \"--XyZ\" in body"},
      {"--XyZ", "multipart: missing closing boundary"},
      {head + "value", "multipart: missing closing boundary"},
      {head + "value\r\n--XyZ", "multipart: missing closing boundary"},
      {head + "value\r\n--XyZ\r\n", "multipart: part headers are not ended by a blank line"},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\nvalue\r\n--XyZ--",
       "multipart: malformed part header line \"value\""},
      {"--XyZ\r\n folded first\r\n\r\n\r\n--XyZ--",
       "multipart: malformed part header line \" folded first\""},
      {head + "value\r\n--XyZ junk\r\n--XyZ--",
       "multipart: malformed boundary line \"--XyZ junk\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FormValues out;
    // The value added beforehand shows that a failed parse neither adds to out nor clears it. In
    // the row with the junk boundary line, field a is already complete when the error turns up,
    // yet it must not appear in out.
    out.add("kept", "1");
    EXPECT_EQ(parse(c.body, out).error(), c.error);
    EXPECT_EQ(out.values(), (Pairs{{"kept", "1"}}));
  }
  FormValues out;
  // With an empty boundary the delimiter would be a bare --, which this body does contain, so the
  // refusal has to come from checking the boundary itself and not from failing to find it.
  EXPECT_EQ(parse_multipart("--\r\n--", "", out, temp_.path()).error(),
            "multipart: boundary is empty");
}

TEST_F(MultipartTest, FilesBeyondTheMemoryLimitAreSpilled) {
  // Budget 10: "abc" (3) and "12345" (5) stay in memory, "xyz" (3 > 2 left) is spilled,
  // "ok" (2) still fits.
  const std::string body =
      make_body({text_part("t", "abc"), file_part("f1", "1.bin", "12345"),
                 file_part("f2", "2.bin", "xyz"), file_part("f3", "3.bin", "ok")});
  // Held in an optional so that the source of the later move can be destroyed on its own, while
  // the form it was moved into lives on.
  std::optional<FormValues> form{FormValues{}};
  ASSERT_TRUE(parse(body, *form, 10));
  EXPECT_FALSE(form->file("f1")->spilled());
  EXPECT_FALSE(form->file("f3")->spilled());
  const FormFile* spilled = form->file("f2");
  ASSERT_TRUE(spilled->spilled());
  EXPECT_EQ(spilled->temp_path.parent_path(), temp_.path());
  EXPECT_EQ(spilled->data, "");
  EXPECT_EQ(spilled->size, 3u);
  EXPECT_EQ(read_file(spilled->temp_path), "xyz");
  // Masking with perms::all leaves just the ordinary permission bits. The spilled upload must be
  // readable and writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(spilled->temp_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // save_to copies either kind of content, truncating what was there.
  const fs::path dest = temp_.path() / "saved";
  // The temporary stream is closed at the end of this statement, so the old text is on disk before
  // save_to runs. It is longer than what replaces it: without truncation, xyz would be followed by
  // the rest of the old line.
  std::ofstream(dest) << "old longer content";
  ASSERT_TRUE(spilled->save_to(dest));
  EXPECT_EQ(read_file(dest), "xyz");
  ASSERT_TRUE(form->file("f1")->save_to(dest));
  EXPECT_EQ(read_file(dest), "12345");
  // Removed here so that the final count of zero speaks for the spilled file alone.
  fs::remove(dest);

  // Moving hands the temporary file on; the last owner removes it.
  const fs::path temp_path = spilled->temp_path;
  FormValues moved(std::move(*form));
  form.reset();
  EXPECT_TRUE(fs::exists(temp_path));
  FormValues assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(fs::exists(temp_path));
  // Assigning an empty form drops the files held so far, and that is the moment the temporary file
  // has to go, not the end of the test.
  assigned = FormValues{};
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_EQ(temp_.count(), 0u);
}

// With a limit of 4, the 8-byte file goes to disk and leaves the budget untouched. The 5-byte text
// then exceeds 4, and text is never spilled, so the parse fails after a temporary file has been
// written. That file must be gone while out is still alive, so the parse has to clean up itself.
TEST_F(MultipartTest, TextBeyondTheMemoryLimitIsAnErrorAndLeavesNoFiles) {
  const std::string body =
      make_body({file_part("f", "a.bin", "spilled!"), text_part("t", "12345")});
  FormValues out;
  EXPECT_EQ(parse(body, out, 4).error(), "multipart: message too large");
  EXPECT_EQ(out.file("f"), nullptr);
  EXPECT_EQ(temp_.count(), 0u);
}

TEST_F(MultipartTest, UnwritableTempDirIsReported) {
  const std::string body = make_body({file_part("f", "a.bin", "data")});
  FormValues out;
  // The limit of 1 pushes the 4-byte file to disk, and the directory named here was never created.
  // Only the fixed start of the message is compared, as the rest depends on the path.
  const Status status = parse_multipart(body, "XyZ", out, temp_.path() / "missing", 1);
  EXPECT_NE(status.error().find("multipart: cannot create temporary file in "), std::string::npos)
      << status.error();
  EXPECT_EQ(out.file("f"), nullptr);
}

TEST(FormFileSave, ReportsOsErrors) {
  FormFile file;
  file.data = "x";
  const fs::path dest = "/nonexistent-dir-for-form-test/out.zip";
  EXPECT_EQ(file.save_to(dest).error(), "open " + dest.string() + ": No such file or directory");
  // Once temp_path is set it becomes the source, even though data still holds a byte: the error
  // now names the spilled file, while the destination is in a directory that exists.
  file.temp_path = "/nonexistent-dir-for-form-test/spilled";
  TempDir temp;
  EXPECT_EQ(file.save_to(temp.path() / "out").error(),
            "open /nonexistent-dir-for-form-test/spilled: No such file or directory");
}

TEST(FormValues, FirstValueWinsInInsertionOrder) {
  // The server adds the URL-encoded body, then the query, then the multipart body.
  FormValues body;
  // A field that was sent with an empty value is told apart from a missing one by has(), since
  // value() returns an empty string for both.
  ASSERT_TRUE(parse_urlencoded("id=from-body&empty=", body));
  FormValues query;
  ASSERT_TRUE(parse_urlencoded("id=from-query&view=q", query));
  // Appended values go behind those already there. The query's id therefore loses to the body's,
  // while its view comes before the multipart one added next and wins.
  body.append(std::move(query));
  body.add("view", "from-multipart");
  EXPECT_EQ(body.value("id"), "from-body");
  EXPECT_EQ(body.value("view"), "q");
  EXPECT_TRUE(body.has("empty"));
  EXPECT_EQ(body.value("empty"), "");
  EXPECT_FALSE(body.has("missing"));
  EXPECT_EQ(body.value("missing"), "");
  EXPECT_EQ(body.file("missing"), nullptr);
  EXPECT_TRUE(query.values().empty());  // NOLINT(bugprone-use-after-move): append empties it
}

TEST(RequestForm, AnOversizedUrlEncodedBodyIsNotDecoded) {
  Request request;
  request.method = http::verb::post;
  request.headers.set(http::field::content_type, "application/x-www-form-urlencoded");
  request.query = "id=from-query";
  // The text before the padding alone puts this body 17 bytes over the default limit of 10 MiB.
  // Nothing of it is decoded, not even the id at its start, so the lookup falls back to the query.
  request.body = "id=from-body&pad=" + std::string(10u << 20, 'x');
  EXPECT_EQ(request.form_value("id"), "from-query");
  EXPECT_EQ(request.form_error(), "http: POST too large");

  Request small;
  small.method = http::verb::post;
  small.headers.set(http::field::content_type, "application/x-www-form-urlencoded");
  small.body = "id=from-body";
  EXPECT_EQ(small.form_value("id"), "from-body");
  EXPECT_EQ(small.form_error(), "");
}

// Decoding stops at the first value beyond the limit, counting what `out` already holds; that
// error then stands, even after an earlier escape error.
TEST(ParseUrlencoded, StopsAtTheValueLimit) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::size_t held;  // values in `out` before
    std::string error;
    std::size_t after;
  };
  const std::string too_many = "http: too many form values (more than 2, LUMIVAR_FORM_MAX_VALUES)";
  // The row with two held values is refused at its very first pair, which shows that the limit
  // applies to the total in out and not to one call. A pair with a bad escape does not use up any
  // of the limit, as the last row shows.
  const std::vector<Case> cases = {
      {"a=1&b=2", 2, 0, "", 2},
      {"&&a=1&&&b=2&", 2, 0, "", 2},  // empty pairs do not count
      {"a=1&b=2&c=3", 2, 0, too_many, 2},
      {"c=3", 2, 2, too_many, 2},
      {"x=%zz&a=1&b=2&c=3", 2, 0, too_many, 2},
      {"x=%zz&a=1", 2, 0, "invalid URL escape \"%zz\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FormValues out;
    for (std::size_t i = 0; i < c.held; ++i) {
      out.add("held", "");
    }
    EXPECT_EQ(parse_urlencoded(c.text, out, c.limit).error(), c.error);
    EXPECT_EQ(out.values().size(), c.after);
  }
}

// A request's URL-encoded body and query share the value limit; a body over the byte limit is
// not decoded. `a&a&…` of 10 MiB is refused after the first thousand values.
TEST(RequestForm, UrlEncodedLimits) {
  struct Case {
    const char* what;
    FormLimits limits;
    std::string body;
    std::string query;
    std::string error;
    std::string id;  // the value of "id" afterwards
  };
  // Starts at 7 bytes and grows by 2, so it stops at 10485759, one byte under the default byte
  // limit. The flood can therefore be refused only for its number of values.
  std::string flood = "id=body";
  while (flood.size() + 2 <= (10u << 20)) {
    flood += "&a";
  }
  // Limits a row does not name keep their defaults. Both limits are inclusive: the first body is
  // exactly 9 bytes, and id, b and c make exactly 3 values. A body over the byte limit is skipped
  // whole, but the query is still read.
  const std::vector<Case> cases = {
      {"within both", {.max_bytes = 9, .max_values = 3}, "id=body&b", "c", "", "body"},
      {"the query beyond the values",
       {.max_values = 2},
       "id=body&b",
       "c",
       "http: too many form values (more than 2, LUMIVAR_FORM_MAX_VALUES)",
       "body"},
      {"the body beyond the bytes",
       {.max_bytes = 8},
       "id=body&b",
       "id=query",
       "http: POST too large",
       "query"},
      {"a flood under the defaults",
       {},
       flood,
       "",
       "http: too many form values (more than 1000, LUMIVAR_FORM_MAX_VALUES)",
       "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.method = http::verb::post;
    request.headers.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.form_limits = c.limits;
    request.body = c.body;
    request.query = c.query;
    // The error is asked for before any value here, and after one in the test above, so either
    // call has to trigger the parsing.
    EXPECT_EQ(request.form_error(), c.error);
    EXPECT_EQ(request.form_value("id"), c.id);
  }
}

TEST(FormLimits, FromTheEnvironment) {
  // Imitates getenv with a map: an unset name gives a null pointer. The inner lambda owns a copy
  // of the map, so the returned text stays valid as long as that lambda does, which covers the
  // call it is passed to.
  auto lookup = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      auto found = vars.find(name);
      return found == vars.end() ? nullptr : found->second.c_str();
    };
  };
  auto defaults = FormLimits::FromEnvironment(lookup({}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->max_bytes, 10u << 20);
  EXPECT_EQ(defaults->max_values, 1000u);
  auto set = FormLimits::FromEnvironment(
      lookup({{"LUMIVAR_FORM_MAX_BYTES", "4096"}, {"LUMIVAR_FORM_MAX_VALUES", "20"}}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->max_bytes, 4096u);
  EXPECT_EQ(set->max_values, 20u);
  // Zero is refused with an error instead of being taken as no limit or replaced by the default.
  EXPECT_EQ(FormLimits::FromEnvironment(lookup({{"LUMIVAR_FORM_MAX_VALUES", "0"}})).error(),
            "LUMIVAR_FORM_MAX_VALUES must be a whole number from 1 up, not \"0\"");
}

}  // namespace
}  // namespace lumivar::server
