// The device payload and its order-keeping data object: strict reading, omission rules, order.
#include "bridge/payload.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivar::bridge {
namespace {

// The names b, a, c are not in alphabetical order, so a container that sorts its members would
// fail here.
TEST(PayloadTest, KeepsMemberOrderAndWritesByOmissionRules) {
  auto payload = read_payload(R"({"data":{"b":1,"a":2,"c":null}})");
  ASSERT_TRUE(payload) << payload.error();
  ASSERT_EQ(payload->Data.size(), 3U);
  EXPECT_EQ(payload->Data.members()[0].Name, "b");
  EXPECT_EQ(payload->Data.members()[1].Name, "a");
  EXPECT_EQ(payload->Data.members()[2].Name, "c");
  EXPECT_TRUE(payload->Data.members()[2].Value.is_null());

  auto text = write_payload(*payload);
  ASSERT_TRUE(text) << text.error();
  // Emptiness is handled differently by field. action and uuid are written even when empty, unset
  // fields such as time are left out, and a null inside data stays because it is a member and not
  // a field.
  EXPECT_EQ(*text, R"({"action":"","uuid":"","data":{"b":1,"a":2,"c":null}})");
}

TEST(PayloadTest, ReadsEveryFieldAndWritesThemBackInDeclarationOrder) {
  // The members come in a different order from the one expected at the end, so the output cannot
  // just be following the input. The unknown object is skipped without an error and is not written
  // back.
  const std::string in =
      R"({"history":true,"datetime":"2024-01-05 10:00:00","timestamp":1704448800000,)"
      R"("data":{"data_1":1.5,"data_2":"x","data_3":[1,{"z":1,"a":true}]},)"
      R"("source":"plc","type":"t","time":1704448800123,"uuid":"DEV","action":"data",)"
      R"("unknown":{"ignored":1}})";
  auto payload = read_payload(in);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->Action, "data");
  EXPECT_EQ(payload->Serial, "DEV");
  EXPECT_EQ(payload->Time, 1704448800123);
  EXPECT_EQ(payload->Timestamp, 1704448800000);
  EXPECT_TRUE(payload->History);
  // Numbers are doubles and nested objects are sorted by name.
  EXPECT_TRUE(payload->Data.members()[0].Value.is_number_float());
  // The input has a plain 1 here, yet it is held as a double. It is still written as 1, not 1.0,
  // in the text below.
  EXPECT_TRUE(payload->Data.members()[2].Value[0].is_number_float());

  auto text = write_payload(*payload);
  ASSERT_TRUE(text) << text.error();
  // Order is kept only for the direct members of data. The object nested in data_3 came in as z, a
  // and goes out as a, z.
  EXPECT_EQ(*text,
            R"({"action":"data","uuid":"DEV","time":1704448800123,"type":"t","source":"plc",)"
            R"("data":{"data_1":1.5,"data_2":"x","data_3":[1,{"a":true,"z":1}]},)"
            R"("timestamp":1704448800000,"datetime":"2024-01-05 10:00:00","history":true})");
}

TEST(PayloadTest, NullLeavesFieldsEmpty) {
  auto payload = read_payload(
      R"({"action":null,"uuid":null,"time":null,"history":null,"timestamp":null,"data":{}})");
  ASSERT_TRUE(payload) << payload.error();
  // A null is accepted for each of these fields, whatever its type, and leaves the default value,
  // so the result equals a payload that was never filled.
  EXPECT_EQ(*payload, Payload{});
  // An empty data object is left out altogether, just like the unset fields.
  EXPECT_EQ(*write_payload(*payload), R"({"action":"","uuid":""})");
}

// The error names what was found in three ways: an array by its opening bracket, null and the
// booleans by their own spelling, and text and numbers by their kind. Unlike for the other fields,
// null is an error for data.
TEST(PayloadTest, DataThatIsNotAnObjectFailsWithTheKindFound) {
  const struct {
    const char* data;
    const char* found;
  } cases[] = {
      {"[1]", "["},         {"null", "null"}, {"false", "false"}, {"true", "true"},
      {R"("x")", "string"}, {"12", "number"}, {"-0.5", "number"},
  };
  for (const auto& c : cases) {
    // The case text is pasted in as raw JSON, which is why the string case brings its own quotes.
    auto payload = read_payload(std::string(R"({"uuid":"d","data":)") + c.data + "}");
    ASSERT_FALSE(payload) << c.data;
    EXPECT_EQ(payload.error(), std::string("expected object start, but encountered ") + c.found);
  }
}

// One bad member refuses the message as a whole, and nothing read before it is handed out. Only
// the refusal is checked here, not its wording.
TEST(PayloadTest, RejectsTheWholeMessage) {
  const char* cases[] = {
      R"({"data":{"a":1,"a":2}})",        // duplicate name in data
      R"({"uuid":"x","uuid":"y"})",       // duplicate top-level name
      "{\"uuid\":\"\xff\"}",              // invalid UTF-8
      R"({"time":"1"})",                  // text for an integer
      R"({"time":1.5})",                  // fraction
      R"({"timestamp":1e30})",            // out of range
      R"({"time":9223372036854775808})",  // one past int64
      R"({"history":1})",                 // non-boolean
      R"({"uuid":5})",                    // non-string
      R"({"action":["data"]})",           // non-string
      R"({"data":{"a":1})",               // syntax
      R"({"data":{}} x)",                 // trailing text
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read_payload(text)) << text;
  }
}

// UUID and Data count as unknown names. So the 5 does not fail as a data value that is no object,
// and UUID followed by uuid is not a repeated name.
TEST(PayloadTest, NamesMatchExactly) {
  auto payload = read_payload(R"({"UUID":"X","Data":5,"uuid":"y"})");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->Serial, "y");
  EXPECT_TRUE(payload->Data.empty());
}

TEST(OrderedObjectTest, SetReplacesInPlaceOrAppendsAndAddAppends) {
  OrderedObject object;
  object.Set("a", 1);
  object.Set("b", 2);
  object.Set("c", 3);
  // The replacement may change the type, here from number to text, and b keeps its place at index
  // 1.
  object.Set("b", "x");
  ASSERT_EQ(object.size(), 3U);
  EXPECT_EQ(object.members()[1], (ObjectMember{"b", "x"}));
  // With a name not yet present, SetItem appends, as Set does.
  object.SetItem(ObjectMember{"d", 4});
  EXPECT_EQ(object.members()[3].Name, "d");
  // Add and AddItem do not look for an existing name, so a now stands at indexes 0, 4 and 5. Code
  // that needs unique names has to use Set.
  object.Add("a", 5);
  object.AddItem(ObjectMember{"a", 6});
  ASSERT_EQ(object.size(), 6U);
  // Set touches the first of repeated names only.
  object.Set("a", 7);
  EXPECT_EQ(object.members()[0].Value, 7);
  EXPECT_EQ(object.members()[4].Value, 5);
  // Has also stops at the first match, so it sees the 7 and not the later 5 or 6.
  EXPECT_EQ(object.Has("a"), (std::pair<json::Value, bool>{7, true}));
  EXPECT_EQ(json::to_text(object).value(), R"({"a":7,"b":"x","c":3,"d":4,"a":5,"a":6})");
}

TEST(OrderedObjectTest, HasOnMissingNameGivesNullAndFalse) {
  OrderedObject object;
  EXPECT_EQ(object.Has("a"), (std::pair<json::Value, bool>{nullptr, false}));
  object.Add("b", nullptr);
  // The value is null both for a missing name and for a stored null, so only the flag tells them
  // apart.
  EXPECT_EQ(object.Has("b"), (std::pair<json::Value, bool>{nullptr, true}));
  EXPECT_EQ(object.Has("B").second, false);
  EXPECT_EQ(json::to_text(OrderedObject{}).value(), "{}");
}

TEST(OrderedObjectTest, ReadingAppendsToWhatIsThere) {
  OrderedObject object;
  object.Add("x", 1);
  json::ReadContext context;
  // The codec does not clear its target. A caller that wants only the new members must pass an
  // empty object.
  ASSERT_TRUE(json::Codec<OrderedObject>::read(json::Value::parse(R"({"y":2})"), object, context));
  ASSERT_EQ(object.size(), 2U);
  EXPECT_EQ(object.members()[1].Name, "y");
}

TEST(PayloadTest, WritesHtmlSafeEscapes) {
  Payload payload;
  payload.Action = "data";
  payload.Serial = "<dev>";
  payload.Data.Add("data_1", "a&b");
  EXPECT_EQ(write_payload(payload).value(),
            R"({"action":"data","uuid":"\u003cdev\u003e","data":{"data_1":"a\u0026b"}})");
}

}  // namespace
}  // namespace lumivar::bridge
