// Record binding: strict reading into declared records and writing them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/binding.h"

namespace lumivar::json {
namespace {

// The defaults matter: a coordinate missing from the text keeps its 0, so {"x":2} reads as (2, 0).
// The defaulted comparison lets the tests compare whole records.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  static constexpr auto json_members = members(member("x", &Point::x), member("y", &Point::y));
};

// Mixes many member types and the different omission modes in one record, so that a single text
// can exercise them together. The defaults are what a reader leaves for absent members, and what
// null resets a member to.
struct Shape {
  std::string name;
  bool visible = false;
  std::int64_t id = 0;
  std::uint16_t layer = 0;
  double weight = 0;
  std::optional<std::string> note;
  std::vector<Point> points;
  std::map<std::string, std::int32_t> counts;
  Point origin;
  Value extra;
  DateTime created;
  std::string secret;                   // read, never written
  std::string label;                    // written when not empty
  std::vector<std::string> tags;        // written when not empty
  std::optional<std::vector<int>> ids;  // null when absent, [] when empty
  std::string box_shadow;
  std::uint64_t big = 0;
  std::int8_t tiny = 0;
  std::vector<bool> flags;
  std::map<std::string, Any> data;
  friend bool operator==(const Shape&, const Shape&) = default;

  // This list, not the order of the fields above, fixes the order of the written text. A member
  // without an Omit argument is written even when empty, as with "points" and "ids". The JSON name
  // is free text and need not be a C++ identifier, as "//box-shadow" shows.
  static constexpr auto json_members = members(
      member("name", &Shape::name), member("visible", &Shape::visible), member("id", &Shape::id),
      member("layer", &Shape::layer, Omit::empty), member("weight", &Shape::weight, Omit::empty),
      member("note", &Shape::note, Omit::empty), member("points", &Shape::points),
      member("counts", &Shape::counts, Omit::empty), member("origin", &Shape::origin),
      member("extra", &Shape::extra, Omit::empty), member("created", &Shape::created),
      member("secret", &Shape::secret, Omit::always), member("label", &Shape::label, Omit::empty),
      member("tags", &Shape::tags, Omit::empty), member("ids", &Shape::ids),
      member("//box-shadow", &Shape::box_shadow, Omit::empty),
      member("big", &Shape::big, Omit::empty), member("tiny", &Shape::tiny, Omit::empty),
      member("flags", &Shape::flags, Omit::empty), member("data", &Shape::data, Omit::empty));
};

// A failed read is recorded but does not end the test; the caller then gets a default Shape,
// because a failed result has no value to dereference.
Shape read_shape(const std::string& text) {
  auto shape = read<Shape>(text);
  EXPECT_TRUE(shape.ok()) << text << " -> " << shape.error();
  return shape.ok() ? *shape : Shape{};
}

std::string text_of(const Shape& shape) {
  auto text = to_text(shape);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : std::string();
}

// A default record shows which members count as empty. Zero numbers, empty texts and empty
// containers vanish only where Omit::empty is declared. The zero date-time is written as year 1,
// and the absent "ids" as null.
TEST(Binding, WritesDeclaredMembersInOrderLeavingOutEmptyOnes) {
  EXPECT_EQ(text_of(Shape{}),
            R"({"name":"","visible":false,"id":0,"points":[],"origin":{"x":0,"y":0},)"
            R"("created":"0001-01-01T00:00:00Z","ids":null})");
}

// The text uses the limits of the integer types, such as -9223372036854775808 for int64 and
// 18446744073709551615 for uint64, so a detour through double would change digits. It lists
// members in declared order and leaves out "secret", which would never be written back; otherwise
// the comparison with the output could not hold.
TEST(Binding, RoundTripsEveryKindOfMember) {
  const std::string text =
      R"({"name":"pump <1>","visible":true,"id":-9223372036854775808,"layer":65535,)"
      R"("weight":0.25,"note":"","points":[{"x":1,"y":-2},{"x":2147483647,"y":-2147483648}],)"
      R"("counts":{"a":1,"b":2},"origin":{"x":3,"y":4},"extra":{"z":[1,"2",null],"a":{}},)"
      R"("created":"2025-01-07T09:15:02.5+08:00","label":"L","tags":["t1","t2"],"ids":[],)"
      R"("//box-shadow":"none","big":18446744073709551615,"tiny":-128,"flags":[true,false],)"
      R"("data":{"a":1.5,"b":"x"}})";
  const Shape shape = read_shape(text);
  EXPECT_EQ(shape.name, "pump <1>");
  EXPECT_EQ(shape.points[1], (Point{2147483647, -2147483648}));
  ASSERT_TRUE(shape.note.has_value());
  ASSERT_TRUE(shape.ids.has_value());
  EXPECT_TRUE(shape.ids->empty());
  EXPECT_EQ(shape.created.rfc3339(), "2025-01-07T09:15:02.5+08:00");

  std::string expected = text;
  const std::string escaped = R"("pump \u003c1\u003e")";
  // The writer escapes < and >, so the expected text differs from the input in this one place. The
  // 10 replaced characters are the eight of pump <1> and its two quotes.
  expected.replace(expected.find(R"("pump <1>")"), 10, escaped);
  EXPECT_EQ(text_of(shape), expected);
  EXPECT_EQ(read_shape(text_of(shape)), shape);
}

// The error names the spot as a JSON Pointer: array positions count from 0, so the second point's
// x is "/points/1/x", and map keys appear as steps, as in "/counts/b". A slash inside a name is
// written ~1, which turns "//box-shadow" into "/~1~1box-shadow". An error at the top level carries
// no path.
TEST(Binding, RefusesAWrongKindAnywhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":5})", R"(json: at "/name": expected string, encountered number)"},
      {R"({"visible":"true"})", R"(json: at "/visible": expected boolean, encountered string)"},
      {R"({"weight":"1"})", R"(json: at "/weight": expected number, encountered string)"},
      {R"({"note":1})", R"(json: at "/note": expected string, encountered number)"},
      {R"({"points":{}})", R"(json: at "/points": expected array, encountered object)"},
      {R"({"points":[{"x":1},{"x":"2"}]})",
       R"(json: at "/points/1/x": expected integer (int32), encountered string)"},
      {R"({"points":[{"x":1},7]})", R"(json: at "/points/1": expected object, encountered number)"},
      {R"({"counts":{"a":1,"b":true}})",
       R"(json: at "/counts/b": expected integer (int32), encountered boolean)"},
      {R"({"origin":{"y":[]}})",
       R"(json: at "/origin/y": expected integer (int32), encountered array)"},
      {R"({"created":5})",
       R"(json: at "/created": expected string (RFC 3339 date-time), encountered number)"},
      {R"({"created":"2024-12-24 08:11:08"})",
       R"(json: at "/created": invalid RFC 3339 date-time "2024-12-24 08:11:08")"},
      // A member that is never written is still read, and checked.
      {R"({"secret":{}})", R"(json: at "/secret": expected string, encountered object)"},
      {R"({"//box-shadow":0})",
       R"(json: at "/~1~1box-shadow": expected string, encountered number)"},
      {R"({"flags":[true,0]})", R"(json: at "/flags/1": expected boolean, encountered number)"},
      {R"({"data":[]})", R"(json: at "/data": expected object, encountered array)"},
      {R"([{"name":"x"}])", R"(json: expected object, encountered array)"},
      {R"("text")", R"(json: expected object, encountered string)"},
  };
  for (const auto& c : cases) {
    auto shape = read<Shape>(c.text);
    ASSERT_FALSE(shape.ok()) << c.text;
    EXPECT_EQ(shape.error(), c.error) << c.text;
  }
}

// The spelling decides, not the value: 1.0 and 1e2 are whole numbers but are held as floating
// point, so they are refused and reported as 1 and 100. 9223372036854775808 still fits an unsigned
// 64-bit integer and gets the range error. 18446744073709551616 fits neither 64-bit form, becomes
// a double, and is refused as a non-integer with rounded digits.
TEST(Binding, ChecksIntegersForFractionAndWidth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"id":1.5})", R"(json: at "/id": expected integer (int64), encountered number 1.5)"},
      {R"({"id":1.0})", R"(json: at "/id": expected integer (int64), encountered number 1)"},
      {R"({"id":1e2})", R"(json: at "/id": expected integer (int64), encountered number 100)"},
      {R"({"id":9223372036854775807})", nullptr},
      {R"({"id":9223372036854775808})",
       R"(json: at "/id": number 9223372036854775808 out of range for int64)"},
      {R"({"id":-9223372036854775808})", nullptr},
      {R"({"id":-0})", nullptr},
      {R"({"origin":{"x":2147483648}})",
       R"(json: at "/origin/x": number 2147483648 out of range for int32)"},
      {R"({"origin":{"x":-2147483649}})",
       R"(json: at "/origin/x": number -2147483649 out of range for int32)"},
      {R"({"layer":65536})", R"(json: at "/layer": number 65536 out of range for uint16)"},
      {R"({"layer":-1})", R"(json: at "/layer": number -1 out of range for uint16)"},
      {R"({"tiny":128})", R"(json: at "/tiny": number 128 out of range for int8)"},
      {R"({"tiny":-128})", nullptr},
      {R"({"big":18446744073709551616})",
       R"(json: at "/big": expected integer (uint64), encountered number 18446744073709552000)"},
      {R"({"weight":7})", nullptr},
  };
  for (const auto& c : cases) {
    auto shape = read<Shape>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(shape.ok()) << c.text << " -> " << shape.error();
    } else {
      ASSERT_FALSE(shape.ok()) << c.text;
      EXPECT_EQ(shape.error(), c.error) << c.text;
    }
  }
}

// The named members start out non-empty, so one that null left untouched would differ from the
// default record compared at the end. Null inside an array does not drop the element: [null,"b"]
// becomes two tags, the first of them empty.
TEST(Binding, NullMakesEveryKindOfMemberEmpty) {
  Shape shape;
  shape.name = "n";
  shape.visible = true;
  shape.id = 5;
  shape.note = "x";
  shape.points = {Point{1, 2}};
  shape.counts = {{"a", 1}};
  shape.origin = Point{1, 1};
  shape.extra = 3;
  shape.created = DateTime::from_unix(0);
  shape.ids = std::vector<int>{1};
  ASSERT_TRUE(read_into(R"({"name":null,"visible":null,"id":null,"note":null,"points":null,)"
                        R"("counts":null,"origin":null,"extra":null,"created":null,"ids":null,)"
                        R"("tags":[null,"b"]})",
                        shape)
                  .ok());
  Shape expected;
  expected.tags = {"", "b"};
  EXPECT_EQ(shape, expected);
}

// Letter case and trailing spaces count. "NAME":1 would also raise a wrong-kind error if it were
// taken for "name", so a successful read shows that unknown members are not checked.
TEST(Binding, MatchesNamesExactlyAndIgnoresUnknownMembers) {
  const Shape shape =
      read_shape(R"({"Name":"x","NAME":1,"unknown":[1,{"a":[]}],"name ":"y","id":3})");
  EXPECT_EQ(shape.name, "");
  EXPECT_EQ(shape.id, 3);
}

// None of these is a wrong kind for Shape: a repeated name, a byte that is not valid UTF-8, a byte
// order mark in front, and a second value after the first. The refusal comes from reading the text
// itself.
TEST(Binding, RefusesTheWholeTextForReaderErrors) {
  EXPECT_FALSE(read<Shape>(R"({"name":"a","name":"b"})").ok());
  EXPECT_FALSE(read<Shape>("{\"name\":\"\xFF\"}").ok());
  EXPECT_FALSE(read<Shape>("\xEF\xBB\xBF{}").ok());
  EXPECT_FALSE(read<Shape>("{} {}").ok());
}

// Empty refers to the member itself, not to what it contains. An optional holding "", a raw value
// holding {} and a list holding one false are all written, while "secret" stays out although it
// has a value.
TEST(Binding, OmitsEmptyMembersOnlyWhenAskedTo) {
  Shape shape;
  shape.secret = "s";
  shape.note = "";  // an empty text inside an optional is not an empty optional
  shape.extra = Value::object();
  shape.layer = 1;
  shape.flags = {false};
  const std::string text = text_of(shape);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find(R"("layer":1)"), std::string::npos);
  EXPECT_NE(text.find(R"("note":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("extra":{})"), std::string::npos);
  EXPECT_NE(text.find(R"("flags":[false])"), std::string::npos);
}

// Names in a map sort by character code, which puts "B" before "a". A raw Value keeps the order it
// was read in, so "z" stays ahead of "a".
TEST(Binding, WritesMapsSortedByNameAndRawValuesInTheirOwnOrder) {
  const Shape shape = read_shape(R"({"counts":{"b":2,"c":3,"a":1,"B":0},"extra":{"z":1,"a":2}})");
  const std::string text = text_of(shape);
  EXPECT_NE(text.find(R"("counts":{"B":0,"a":1,"b":2,"c":3})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("extra":{"z":1,"a":2})"), std::string::npos) << text;
}

// Any brings its content into a generic form: numbers become doubles and object names are sorted
// at every depth. The integer 1 therefore reports as floating point, and 18446744073709551615
// loses its last digits and is written as 18446744073709552000.
TEST(Binding, HoldsAnyValueAsGenericData) {
  const Shape shape =
      read_shape(R"({"data":{"k":{"z":1,"a":[2,{"y":true,"b":null}],"m":18446744073709551615}}})");
  const Value& k = shape.data.at("k").value;
  EXPECT_TRUE(k.at("z").is_number_float());
  EXPECT_EQ(write(k).value(), R"({"a":[2,{"b":null,"y":true}],"m":18446744073709552000,"z":1})");
  // Values built in code are brought into the same form when written.
  Shape built;
  built.data["k"] = Any{Value::object({{"b", 1}, {"a", 2}})};
  EXPECT_NE(text_of(built).find(R"("data":{"k":{"a":2,"b":1}})"), std::string::npos);
}

TEST(Binding, StopsAtTheFirstErrorKeepingWhatCameBefore) {
  Shape shape;
  // Members are read in the order of the text, not of the declaration. "id" is declared before
  // "origin" but comes after the error here, so it stays 0, while the x that precedes the bad y
  // has already been stored.
  EXPECT_FALSE(read_into(R"({"name":"n","origin":{"x":1,"y":"bad"},"id":7})", shape).ok());
  EXPECT_EQ(shape.name, "n");
  EXPECT_EQ(shape.origin.x, 1);
  EXPECT_EQ(shape.id, 0);

  // A syntax error after some members: what precedes it is read, the error is the reader's.
  Shape truncated;
  // The text breaks off inside the second point. Its x was already read, so the list keeps that
  // half-read point as (2, 0), next to the complete (1, 0).
  const Status status = read_into(R"({"name":"n","id":7,"points":[{"x":1},{"x":2)", truncated);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("json: invalid text at byte offset")) << status.error();
  EXPECT_EQ(truncated.name, "n");
  EXPECT_EQ(truncated.id, 7);
  EXPECT_EQ(truncated.points, (std::vector<Point>{{1, 0}, {2, 0}}));
}

// Binding also works on a value that is already parsed, without going through text, and gives the
// same kind of error message.
TEST(Binding, ReadsFromAValue) {
  auto value = parse_strict(R"({"x":1,"y":2})");
  ASSERT_TRUE(value.ok());
  auto point = from_value<Point>(*value);
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(*point, (Point{1, 2}));
  EXPECT_EQ(to_value(*point), *value);
  EXPECT_EQ(from_value<Point>(Value(1)).error(), "json: expected object, encountered number");
}

// A port announced either as text or as a number: a per-type codec.
struct Port {
  // 0 counts as empty for Codec<Port> below, so a member declared with Omit::empty is left out at
  // 0.
  std::uint16_t number = 0;
  friend bool operator==(const Port&, const Port&) = default;
};

}  // namespace

// The unnamed namespace is closed around this specialization because it has to stand in the
// namespace of the Codec template. It must also come before the first record that binds a Port, so
// that the general template is not chosen for it.
template <>
struct Codec<Port> {
  static Status read(const Value& in, Port& out, ReadContext& context) {
    if (in.is_string()) {
      const std::string& text = in.get_ref<const std::string&>();
      unsigned long number = 0;
      try {
        std::size_t used = 0;
        number = std::stoul(text, &used);
        // std::stoul stops at the first character that is not a digit: for "80a" it returns 80
        // with used at 2 of 3 characters, which the size comparison refuses. The range has to be
        // checked before the cast below, which would turn 65536 into 0.
        if (used != text.size() || number > 65535) {
          return context.fail("not a port: " + quote(text));
        }
      } catch (const std::exception&) {
        // std::stoul throws when the text has no number at the start or one too large for unsigned
        // long. Both end in the same message as a partly numeric text, so no exception leaves the
        // codec.
        return context.fail("not a port: " + quote(text));
      }
      out.number = static_cast<std::uint16_t>(number);
      return {};
    }
    // Anything but text goes to the plain integer codec, which supplies the width check and the
    // wording of the error, for example "expected integer (uint16)" for true.
    return Codec<std::uint16_t>::read(in, out.number, context);
  }
  // Written as text whichever form was read, so an announced 1884 comes back as "1884".
  static Value write(const Port& v) { return Value(std::to_string(v.number)); }
  static bool empty(const Port& v) { return v.number == 0; }
};

namespace {

// "2024-12-24 08:11:08.123" in the date-time's own zone: a per-member codec.
struct SpacedMillis {
  static Status read(const Value& in, DateTime& out, ReadContext& context) {
    if (!in.is_string()) {
      return context.mismatch(in, "string");
    }
    std::string text = in.get<std::string>();
    // A date of 10 characters, a space and a time of 12 with milliseconds make 23. Putting "T" at
    // index 10 and appending "Z" gives an RFC 3339 text, so the regular parser checks the fields
    // and the time is taken as UTC.
    if (text.size() == 23 && text[10] == ' ') {
      text[10] = 'T';
      if (auto t = DateTime::parse_rfc3339(text + "Z"); t.ok()) {
        out = *t;
        return {};
      }
    }
    // Quotes the input afresh, because the local copy may already have its space replaced by "T".
    return context.fail("bad time " + quote(in.get<std::string>()));
  }
  static Value write(const DateTime& v) {
    const auto c = v.civil();
    char buffer[32];
    // The nanoseconds are cut to milliseconds, not rounded: 123'000'000 gives 123, and so would
    // 123'999'999.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, c.nanosecond / 1000000);
    return Value(buffer);
  }
};

// Two DateTime members in one record use different formats: "seen" is given SpacedMillis in its
// declaration, while "started" falls back to the codec of its type. Port needs no such argument,
// since its codec is found by type.
struct Peer {
  std::string role;
  Port hmi_port;
  Port mqtt_port;
  DateTime seen;
  DateTime started;
  static constexpr auto json_members = members(
      member("role", &Peer::role), member("hmi_port", &Peer::hmi_port),
      member("mqtt_port", &Peer::mqtt_port, Omit::empty),
      member("seen", &Peer::seen, Omit::never, SpacedMillis{}), member("started", &Peer::started));
};

TEST(Binding, UsesCustomCodecsPerTypeAndPerMember) {
  auto peer = read<Peer>(
      R"({"role":"hmi","hmi_port":"8194","mqtt_port":1884,"seen":"2024-12-24 08:11:08.123"})");
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(peer->hmi_port.number, 8194);
  EXPECT_EQ(peer->mqtt_port.number, 1884);
  EXPECT_EQ(peer->seen.rfc3339(), "2024-12-24T08:11:08.123Z");
  EXPECT_EQ(to_text(*peer).value(),
            R"({"role":"hmi","hmi_port":"8194","mqtt_port":"1884",)"
            R"("seen":"2024-12-24 08:11:08.123","started":"0001-01-01T00:00:00Z"})");

  // The codec supplies only the words after the path. The member's position in front of them comes
  // from the read context.
  EXPECT_EQ(read<Peer>(R"({"hmi_port":"80a"})").error(),
            R"(json: at "/hmi_port": not a port: "80a")");
  EXPECT_EQ(read<Peer>(R"({"hmi_port":true})").error(),
            R"(json: at "/hmi_port": expected integer (uint16), encountered boolean)");
  EXPECT_EQ(read<Peer>(R"({"seen":"2024-12-24T08:11:08Z"})").error(),
            R"(json: at "/seen": bad time "2024-12-24T08:11:08Z")");
}

// Records that share leading members: the derived record extends the base declaration.
struct Base {
  std::uint64_t id = 0;
  std::optional<DateTime> deleted_at;
  static constexpr auto json_members =
      members(member("id", &Base::id), member("deleted_at", &Base::deleted_at));
};

// The base members come first in the written text, followed by the record's own, even when the
// input names them in another order. Inheritance is what lets the member pointers of Base apply to
// a Row.
struct Row : Base {
  std::string name;
  static constexpr auto json_members = extend(Base::json_members, member("name", &Row::name));
};

TEST(Binding, ExtendsABaseRecord) {
  auto row = read<Row>(R"({"name":"v","id":7,"deleted_at":"2025-01-07T09:15:02Z"})");
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->id, 7u);
  ASSERT_TRUE(row->deleted_at.has_value());
  EXPECT_EQ(to_text(*row).value(), R"({"id":7,"deleted_at":"2025-01-07T09:15:02Z","name":"v"})");
  // "deleted_at" is declared without Omit::empty, so clearing it writes null instead of dropping
  // the name.
  row->deleted_at.reset();
  EXPECT_EQ(to_text(*row).value(), R"({"id":7,"deleted_at":null,"name":"v"})");
}

// A record with no members still insists on an object and is written as {}.
struct Team {
  static constexpr auto json_members = members();
};

// No member has an omission mode, so a default Project shows every name: {} for the empty record
// and map, null for the two absent optionals.
struct Project {
  Team team;
  std::map<std::string, Point> anchors;
  std::optional<Point> focus;
  std::optional<std::vector<Any>> symbols;
  static constexpr auto json_members =
      members(member("team", &Project::team), member("anchors", &Project::anchors),
              member("focus", &Project::focus), member("symbols", &Project::symbols));
};

// The unknown members of "team" are dropped, which leaves {} on output. The anchors come out
// sorted by name with missing coordinates filled in as 0, and a map key is part of the error path,
// as in "/anchors/a/x".
TEST(Binding, NestsRecordsInMapsAndOptionals) {
  auto project = read<Project>(
      R"({"team":{"lead":"x","size":3},"anchors":{"b":{"x":2},"a":{"y":1}},"focus":{"x":5},)"
      R"("symbols":[1,{"b":2,"a":"1"}]})");
  ASSERT_TRUE(project.ok()) << project.error();
  EXPECT_EQ(to_text(*project).value(),
            R"({"team":{},"anchors":{"a":{"x":0,"y":1},"b":{"x":2,"y":0}},"focus":{"x":5,"y":0},)"
            R"("symbols":[1,{"a":"1","b":2}]})");
  EXPECT_EQ(to_text(Project{}).value(), R"({"team":{},"anchors":{},"focus":null,"symbols":null})");

  EXPECT_EQ(read<Project>(R"({"team":[]})").error(),
            R"(json: at "/team": expected object, encountered array)");
  EXPECT_EQ(read<Project>(R"({"anchors":{"a":{"x":true}}})").error(),
            R"(json: at "/anchors/a/x": expected integer (int32), encountered boolean)");
  EXPECT_EQ(read<Project>(R"({"focus":{"y":0.5}})").error(),
            R"(json: at "/focus/y": expected integer (int32), encountered number 0.5)");
}

TEST(Binding, WritingFailsOnlyForValuesJsonCannotHold) {
  Shape shape;
  // "weight" is declared with Omit::empty, but NaN is not equal to 0 and so does not count as
  // empty. The member reaches the writer, which has no JSON number for it and returns an error
  // instead of text.
  shape.weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_text(shape).error(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace lumivar::json
