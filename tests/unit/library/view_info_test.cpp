// The view description: strict reading of view-info.json, the written forms of its alarm
// definitions and project data, and the data rules derived from its data definitions.
#include "library/view_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/logger.h"
#include "json/binding.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace lumivar::library {
namespace {

// The lines `capture` holds so far, each read into its pairs.
std::vector<test::LogLine> parsed_lines(const test::LogCapture& capture) {
  // A line that is not in the logger's format is reported as a test failure, but the loop goes on,
  // so one malformed line does not hide the lines after it. Empty captured text gives an empty
  // list, which the tests below read as nothing logged.
  std::vector<test::LogLine> out;
  std::istringstream in(capture.text());
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(test::is_logger_line(line));
    // A line that cannot be parsed is left out of the result, so a caller that counts lines counts
    // the parsed ones.
    if (auto parsed = test::parse_log_line(line)) {
      out.push_back(*parsed);
    }
  }
  return out;
}

// "meta_info" exactly as replies write it: members in declaration order, the members of "data"
// and of objects in "symbols" sorted, numbers there as doubles, empty optional texts left out.
constexpr std::string_view kMetaInfo =
    R"({"id":"6f1c2a90","data":{"background":"#0a0a0a","grid":[8,0.5],"height":600,)"
    R"("scale":{"x":1,"y":0.75},"title":"Boiler \u003c1\u003e","width":1024},)"
    R"("name":"Boiler panel","group":{"code":"G01","name":"Boilers"},)"
    R"("operator":{"create_userName":"张工","create_time":1718000000123},"code":"BP-1",)"
    R"("team":{},"projectData":{"assets":[{"type":"image","src":"./assets/pump.svg",)"
    R"("unitDim":"px","height":64,"width":48,"name":"pump.svg","size":2048,)"
    R"("md5":"9e107d9d372bb6826bd81d3542a419d6"}],)"
    R"("styles":[{"selectors":["#i3k9","label"],"style":{"width":"120px","height":"40px",)"
    R"("color":"#fff","//box-shadow":"0 0 2px #000","margin-right":"4px"},"wrapper":1,)"
    R"("selectorsAdd":"#i3k9","group":"main"},{"selectors":[],"style":{}}],)"
    R"("pages":[{"name":"Main","frames":[{"component":{"type":"wrapper",)"
    R"("stylable":["background","background-color"],"attributes":{"id":"wrapper-1",)"
    R"("page-width":"1024","page-height":"600","c-cmpName":"","c-blink-options":"[]",)"
    R"("c-trendsColor-options":"{}"},"components":[{"type":"text","attributes":{)"
    R"("c-animate-expr":"a \u0026\u0026 b","id":"i3k9","c-textContent":"Temperature",)"
    R"("c-deviceField":"data_10001","c-enable":"1"},"textContent":"Temperature",)"
    R"("deviceField":"data_10001","ddunit":"°C","cmpName":"text-1","dataField":"temp"},)"
    R"({"attributes":{"id":""}}],"head":{"type":"head"},"docEl":{"tagName":"html"}},)"
    R"("id":"frame-1"}],"type":"main","id":"page-1"}],)"
    R"("symbols":[{"id":"sym-1","main":"#s1","name":"Valve"},"plain",3.5,null,true,[1]]}})";

// This is already the written form, so the round trip test can compare it byte for byte. The
// second entry has a null definition, which covers the absent list next to a filled one.
constexpr std::string_view kAlarmDefinitions =
    R"([{"type":"enum","field":"data_10002","definition":[{"value":"1","desc":"Overheat",)"
    R"("state":"alarm"},{"value":"0","desc":"Normal","state":"ok"}]},)"
    R"({"type":"bit","field":"data_10003","definition":null}])";

// The two constants are spliced in unchanged, so a test can parse this text and compare what is
// written back with the same constants. The first definition gives its decimal as the number 1,
// the second as the text "0", because both kinds have to be readable.
std::string sample_description() {
  return R"({"name":"Boiler panel","device_name":"BX-200","version":3,"code":"BP-1",)"
         R"("company_id":"c-17","data_definitions":[)"
         R"({"id":"d1","key":"data_10001","name":"Temperature","rule_name":"Number",)"
         R"("suffix":"°C","decimal_name":"one place","rule":"number","decimal":1},)"
         R"({"id":"d2","key":"data_10002","name":"Mode","rule_name":"Enumeration","suffix":"",)"
         R"("decimal_name":"","rule":"enum","decimal":"0","values":[)"
         R"({"value":"0","desc":"Off"},{"value":"1","desc":"On"}]}],)"
         R"("alarm_definitions":)" +
         std::string(kAlarmDefinitions) + R"(,"meta_info":)" + std::string(kMetaInfo) + "}";
}

// A record that cannot be written fails the test here and yields an empty string. The caller's own
// comparison then fails too, instead of dereferencing a result that holds an error.
std::string text_of(const auto& record) {
  Result<std::string> text = json::to_text(record);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : std::string();
}

// A description whose "meta_info" is `meta_info`.
Result<DeviceView> with_meta_info(std::string_view meta_info) {
  // The result is handed back unchecked, so callers assert on it themselves and can add the input
  // to the failure message.
  return ParseViewInfo(R"({"name":"x","meta_info":)" + std::string(meta_info) + "}");
}

// The size assertions stop the test before an element is indexed, so a short list is a plain
// failure and not an access out of range.
TEST(ViewInfo, ReadsARealisticDescription) {
  Result<DeviceView> view = ParseViewInfo(sample_description());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->Name, "Boiler panel");
  EXPECT_EQ(view->DeviceName, "BX-200");
  EXPECT_EQ(view->Version, 3);
  EXPECT_EQ(view->Code, "BP-1");
  EXPECT_EQ(view->CompanyId, "c-17");
  ASSERT_TRUE(view->DataDefinitions.has_value());
  ASSERT_EQ(view->DataDefinitions->size(), 2U);
  const DataDefinition& mode = (*view->DataDefinitions)[1];
  EXPECT_EQ(mode.Id, "d2");
  EXPECT_EQ(mode.Key, "data_10002");
  EXPECT_EQ(mode.Rule, "enum");
  // The decimal is kept as the JSON value it was in the file, here a text and not a number.
  // Turning it into a count of places is left to DataRules.
  EXPECT_EQ(mode.Decimal, json::Value("0"));
  EXPECT_EQ(mode.Values, (std::vector<Value>{{"0", "Off"}, {"1", "On"}}));
  ASSERT_TRUE(view->AlarmDefinitions.has_value());
  ASSERT_EQ(view->AlarmDefinitions->size(), 2U);
  EXPECT_EQ((*view->AlarmDefinitions)[0].Field, "data_10002");
  EXPECT_EQ((*view->AlarmDefinitions)[0].Definition->at(0),
            (AlarmDefinitionValue{"1", "Overheat", "alarm"}));
  // A JSON null for the list reads as an optional without a value, which is distinct from an empty
  // list.
  EXPECT_FALSE((*view->AlarmDefinitions)[1].Definition.has_value());
  EXPECT_EQ(view->MetaInfo.Id, "6f1c2a90");
  // The value is well above the 32-bit range, so this also holds the member to a 64-bit type.
  EXPECT_EQ(view->MetaInfo.Operator.CreateTime, 1718000000123);
  // BoxShadow is bound to the member spelled "//box-shadow", slashes included. The plain
  // "box-shadow" is another name and is dropped, as the test of unlisted members shows.
  EXPECT_EQ(view->MetaInfo.ProjectData.Styles->at(0).Style.BoxShadow, "0 0 2px #000");
}

TEST(ViewInfo, ProjectDataAndAlarmsRoundTripByteForByte) {
  Result<DeviceView> view = ParseViewInfo(sample_description());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(text_of(view->MetaInfo), kMetaInfo);
  EXPECT_EQ(text_of(view->AlarmDefinitions), kAlarmDefinitions);
  // Written and read again, nothing changes.
  Result<DeviceView> again = ParseViewInfo(text_of(*view));
  ASSERT_TRUE(again.ok()) << again.error();
  // This compares the whole record, so it also covers members the two text comparisons above leave
  // out, such as the data definitions and the version.
  EXPECT_EQ(*again, *view);
}

TEST(ViewInfo, EmptyMetaInfoIsWrittenWithEveryAlwaysMember) {
  // The nested group, operator, team and projectData are written as objects even when nothing was
  // read for them, while data and the four project lists are written as null.
  constexpr std::string_view kEmpty =
      R"({"id":"","data":null,"name":"","group":{"code":"","name":""},)"
      R"("operator":{"create_userName":"","create_time":0},"code":"","team":{},)"
      R"("projectData":{"assets":null,"styles":null,"pages":null,"symbols":null}})";
  // An empty object, a null in place of the whole object and nulls for single members have to end
  // in the same written text. A null team, for example, still comes out as {}.
  for (std::string_view meta_info : {"{}", "null", R"({"data":null,"team":null})"}) {
    Result<DeviceView> view = with_meta_info(meta_info);
    ASSERT_TRUE(view.ok()) << meta_info << ": " << view.error();
    EXPECT_EQ(text_of(view->MetaInfo), kEmpty) << meta_info;
  }
  // The fourth way to have nothing is to leave "meta_info" out altogether, which the helper cannot
  // express because it writes that member itself.
  Result<DeviceView> view = ParseViewInfo(R"({"name":"no meta info"})");
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(text_of(view->MetaInfo), kEmpty);
}

// Each nested record as written when it was read from "{}" (or an empty element).
TEST(ViewInfo, NestedRecordsFollowTheirWrittenRules) {
  // The first text is given as the value of "projectData" and the second is what has to be written
  // back for it. The other parts of the description stay at their defaults.
  struct Case {
    std::string_view project_data;
    std::string_view written;
  };
  // The cases go one level deeper at a time. In the third, a wrapper of 0 and empty texts for
  // selectorsAdd, group and width vanish, so it writes the same as the second case, where they
  // were absent. A frame's root component writes its page size and option attributes even when
  // they are empty, whereas a component inside it writes just an empty id. The last case shows
  // that empty lists stay [] and do not turn into null.
  const Case cases[] = {
      {R"({"assets":[{}]})",
       R"({"assets":[{"type":"","src":"","unitDim":"","height":0,"width":0,"name":"","size":0,)"
       R"("md5":""}],"styles":null,"pages":null,"symbols":null})"},
      {R"({"styles":[{}]})",
       R"({"assets":null,"styles":[{"selectors":null,"style":{}}],"pages":null,"symbols":null})"},
      {R"({"styles":[{"wrapper":0,"selectorsAdd":"","group":"","style":{"width":""}}]})",
       R"({"assets":null,"styles":[{"selectors":null,"style":{}}],"pages":null,"symbols":null})"},
      {R"({"pages":[{}]})",
       R"({"assets":null,"styles":null,"pages":[{"name":"","frames":null,"type":"","id":""}],)"
       R"("symbols":null})"},
      {R"({"pages":[{"frames":[{}]}]})",
       R"({"assets":null,"styles":null,"pages":[{"name":"","frames":[{"component":{"type":"",)"
       R"("stylable":null,"attributes":{"id":"","page-width":"","page-height":"",)"
       R"("c-cmpName":"","c-blink-options":"","c-trendsColor-options":""},)"
       R"("components":null,"head":{"type":""},"docEl":{"tagName":""}},"id":""}],"type":"",)"
       R"("id":""}],"symbols":null})"},
      {R"({"pages":[{"frames":[{"component":{"stylable":[],"components":[{}]}}]}]})",
       R"({"assets":null,"styles":null,"pages":[{"name":"","frames":[{"component":{"type":"",)"
       R"("stylable":[],"attributes":{"id":"","page-width":"","page-height":"",)"
       R"("c-cmpName":"","c-blink-options":"","c-trendsColor-options":""},)"
       R"("components":[{"attributes":{"id":""}}],"head":{"type":""},"docEl":{"tagName":""}},)"
       R"("id":""}],"type":"","id":""}],"symbols":null})"},
      {R"({"assets":[],"styles":[],"pages":[],"symbols":[]})",
       R"({"assets":[],"styles":[],"pages":[],"symbols":[]})"},
  };
  for (const Case& c : cases) {
    Result<DeviceView> view =
        with_meta_info(R"({"projectData":)" + std::string(c.project_data) + "}");
    ASSERT_TRUE(view.ok()) << c.project_data << ": " << view.error();
    // The expectation does not stop the loop, so one run reports each case that differs, labelled
    // with its input.
    EXPECT_EQ(text_of(view->MetaInfo.ProjectData), c.written) << c.project_data;
  }
}

// Every optional text member of a list, read with a distinct value and written back: the names,
// their order and the reading all hold.
TEST(ViewInfo, OptionalTextMembersKeepTheirNamesAndOrder) {
  // The order of this list is the order in which the members have to be written. Moving a member
  // in the record, or a name here, without the other breaks the comparison below.
  const std::vector<std::string_view> style_names = {"width",
                                                     "height",
                                                     "min-width",
                                                     "min-height",
                                                     "color",
                                                     "display",
                                                     "align-items",
                                                     "justify-content",
                                                     "padding",
                                                     "flex-direction",
                                                     "-webkit-mask-size",
                                                     "mask-size",
                                                     "-webkit-mask-repeat",
                                                     "mask-repeat",
                                                     "-webkit-mask-position",
                                                     "mask-position",
                                                     "transition",
                                                     "-webkit-mask-image",
                                                     "mask-image",
                                                     "background-color",
                                                     "text-align",
                                                     "border-color",
                                                     "border-style",
                                                     "outline",
                                                     "left",
                                                     "top",
                                                     "position",
                                                     "margin-left",
                                                     "margin-bottom",
                                                     "border",
                                                     "border-radius",
                                                     "border-width",
                                                     "font-size",
                                                     "background-size",
                                                     "background-repeat",
                                                     "background-position",
                                                     "max-width",
                                                     "aspect-ratio",
                                                     "//box-shadow",
                                                     "transform",
                                                     "flex-flow",
                                                     "margin",
                                                     "margin-right"};
  // Order matters here as well: "id" comes seventh, between the "c-" names, and has to be written
  // in that place.
  const std::vector<std::string_view> attribute_names = {"c-df-val",
                                                         "c-switch-style",
                                                         "c-animate",
                                                         "c-animate-expr",
                                                         "c-animate-options",
                                                         "c-switch-read-write-way",
                                                         "id",
                                                         "c-textContent",
                                                         "c-visible",
                                                         "c-cmpName",
                                                         "c-switch-read-write-same",
                                                         "c-switch-read-write-diff",
                                                         "c-blink-options",
                                                         "c-trendsColor-options",
                                                         "c-component",
                                                         "c-label",
                                                         "c-unit",
                                                         "c-placeholder",
                                                         "c-dataField",
                                                         "c-deviceField",
                                                         "c-rotate-options",
                                                         "c-pushTiming",
                                                         "c-ddlabel",
                                                         "c-ddplaceholder",
                                                         "c-deviceCls",
                                                         "c-slider-value-config",
                                                         "c-sliderAttrData",
                                                         "c-inputText",
                                                         "on-img",
                                                         "off-img",
                                                         "c-reset-btn-style",
                                                         "c-self-reset-up-val",
                                                         "c-self-reset-down-val",
                                                         "c-enable"};
  // Each name gets the value "v" plus its index, so the style text starts
  // {"width":"v0","height":"v1" and ends with "margin-right":"v42"}. Since no two values are
  // equal, two members bound to each other's names would show up in the output.
  const auto object_of = [](const std::vector<std::string_view>& names) {
    std::string out = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The comma goes before each member but the first, so the text has no trailing comma, which
      // strict JSON does not allow.
      out += (i == 0 ? "\"" : ",\"") + std::string(names[i]) + "\":\"v" + std::to_string(i) + "\"";
    }
    return out + "}";
  };
  // The counts guard the lists themselves. A name removed from a list would otherwise go
  // unnoticed, because the input and the expected output are built from the same list.
  EXPECT_EQ(style_names.size(), 43U);
  EXPECT_EQ(attribute_names.size(), 34U);

  const std::string style = object_of(style_names);
  Result<StyleProperties> read_style = json::read<StyleProperties>(style);
  ASSERT_TRUE(read_style.ok()) << read_style.error();
  // A name the record does not know is dropped on reading, so a misspelled binding makes the
  // written text shorter than the input and fails here.
  EXPECT_EQ(text_of(*read_style), style);

  const std::string attributes = object_of(attribute_names);
  Result<ComponentAttributes> read_attributes = json::read<ComponentAttributes>(attributes);
  ASSERT_TRUE(read_attributes.ok()) << read_attributes.error();
  EXPECT_EQ(text_of(*read_attributes), attributes);

  // The ten optional texts carry the values "1" to "10" in the order they have to be written,
  // after the type and attributes. A swapped pair is therefore visible at once.
  constexpr std::string_view kComponent =
      R"({"type":"t","attributes":{"id":"a"},"textContent":"1","deviceCls":"2",)"
      R"("deviceField":"3","ddlabel":"4","ddunit":"5","ddplaceholder":"6","cmpName":"7",)"
      R"("pushTiming":"8","inputText":"9","dataField":"10"})";
  Result<PageComponent> component = json::read<PageComponent>(kComponent);
  ASSERT_TRUE(component.ok()) << component.error();
  EXPECT_EQ(text_of(*component), kComponent);
}

TEST(ViewInfo, UnlistedMembersAreDroppedFromMetaInfo) {
  // The input mixes known and unknown members and puts them out of order. The record's own members
  // come back in declaration order, so "id" moves to the front, and unknown ones such as
  // "version", "parent" and "update_time" disappear. "Color" and "box-shadow" are also unknown,
  // because names have to match in full and in case.
  Result<DeviceView> view = with_meta_info(
      R"({"version":7,"code":"C","id":"m1","team":{"members":["a","b"],"size":2},)"
      R"("data":{"z":1,"a":{"y":2,"b":[3,{"d":1,"c":2}]}},)"
      R"("group":{"name":"N","code":"G","parent":"P"},)"
      R"("operator":{"create_time":5,"create_userName":"u","update_time":6},)"
      R"("projectData":{"symbols":[{"b":1,"a":2}],"extra":[1],)"
      R"("styles":[{"style":{"box-shadow":"1px","Color":"red","color":"blue"},"wrapper":0,)"
      R"("selectors":["a"],"protectedCss":"x"}]}})");
  ASSERT_TRUE(view.ok()) << view.error();
  // Free-form parts are treated differently from records: "data" and the objects in "symbols" keep
  // all their members, sorted by name at each depth, while arrays keep their order. So
  // [3,{"d":1,"c":2}] becomes [3,{"c":2,"d":1}]. The team keeps neither of its members, and the
  // wrapper of 0 is left out.
  EXPECT_EQ(text_of(view->MetaInfo),
            R"({"id":"m1","data":{"a":{"b":[3,{"c":2,"d":1}],"y":2},"z":1},"name":"",)"
            R"("group":{"code":"G","name":"N"},"operator":{"create_userName":"u","create_time":5},)"
            R"("code":"C","team":{},"projectData":{"assets":null,)"
            R"("styles":[{"selectors":["a"],"style":{"color":"blue"}}],"pages":null,)"
            R"("symbols":[{"a":2,"b":1}]}})");
}

TEST(ViewInfo, DataIsNullWhenAbsentAndAnEmptyObjectWhenEmpty) {
  Result<DeviceView> absent = with_meta_info(R"({"id":"m"})");
  Result<DeviceView> empty = with_meta_info(R"({"id":"m","data":{}})");
  // Both results are checked before either is used, since the next two lines dereference them.
  ASSERT_TRUE(absent.ok() && empty.ok());
  // The prefix ends after the "data" member, so this test does not depend on how the rest of the
  // object is written.
  EXPECT_THAT(text_of(absent->MetaInfo), ::testing::StartsWith(R"({"id":"m","data":null,)"));
  EXPECT_THAT(text_of(empty->MetaInfo), ::testing::StartsWith(R"({"id":"m","data":{},)"));
}

TEST(ViewInfo, AlarmListsTellAbsentFromEmpty) {
  struct Case {
    std::string_view text;
    // No value means the list itself has to be absent, and 0 means it has to be present but empty.
    // A plain number could not tell these two apart.
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"alarm_definitions":null})", std::nullopt},
      {R"({"alarm_definitions":[]})", 0},
      {R"({"alarm_definitions":[{"type":"t","extra":1}]})", 1},
  };
  for (const Case& c : cases) {
    Result<DeviceView> view = ParseViewInfo(c.text);
    ASSERT_TRUE(view.ok()) << c.text << ": " << view.error();
    EXPECT_EQ(view->AlarmDefinitions.has_value(), c.count.has_value()) << c.text;
    if (c.count) {
      EXPECT_EQ(view->AlarmDefinitions->size(), *c.count) << c.text;
    }
  }
  Result<DeviceView> view = ParseViewInfo(R"({"alarm_definitions":[{"state":"x","type":"t"}]})");
  ASSERT_TRUE(view.ok()) << view.error();
  // The unlisted "state" on the entry is dropped, the missing field is written as an empty text
  // and the missing definition as null.
  EXPECT_EQ(text_of(view->AlarmDefinitions), R"([{"type":"t","field":"","definition":null}])");
}

// A description whose only page has one frame with `component` as its root component.
std::string with_frame_component(std::string_view component) {
  // The closing brackets have to mirror the opening part: they end the frame, the frame list, the
  // page, the page list, the project data, the meta info and the whole description. If they got
  // out of step, the cases using this helper would fail for bad syntax and not for the wrong kind
  // they are meant to test.
  return R"({"meta_info":{"projectData":{"pages":[{"frames":[{"component":)" +
         std::string(component) + "}]}]}}}";
}

TEST(ViewInfo, AWrongKindAnywhereMakesTheFileUnreadable) {
  // Each text is valid JSON, so the refusal comes from a value of the wrong kind and not from the
  // syntax. Nothing is converted: a quoted number is no integer, 1.5 is not cut to 1, and a number
  // is no text. 9223372036854775808 is one more than the largest signed 64-bit integer, so it is
  // refused and not wrapped. The depth of the wrong value makes no difference.
  const std::string cases[] = {
      R"({"version":1.5})",
      R"({"version":"3"})",
      R"({"version":9223372036854775808})",
      R"({"name":1})",
      R"({"code":false})",
      R"({"company_id":{}})",
      R"({"data_definitions":{}})",
      R"({"data_definitions":[{"decimal_name":2}]})",
      R"({"data_definitions":[{"key":null,"values":[{"value":1}]}]})",
      R"({"data_definitions":[{"values":{"value":"1"}}]})",
      R"({"data_definitions":["key"]})",
      R"({"alarm_definitions":{}})",
      R"({"alarm_definitions":[{"definition":[{"state":0}]}]})",
      R"({"alarm_definitions":[{"definition":{}}]})",
      R"({"meta_info":[]})",
      R"({"meta_info":{"id":5}})",
      R"({"meta_info":{"data":[]}})",
      R"({"meta_info":{"data":"x"}})",
      R"({"meta_info":{"team":5}})",
      R"({"meta_info":{"team":[]}})",
      R"({"meta_info":{"group":{"code":1}}})",
      R"({"meta_info":{"operator":{"create_time":1.5}}})",
      R"({"meta_info":{"operator":{"create_time":"1"}}})",
      R"({"meta_info":{"projectData":[]}})",
      R"({"meta_info":{"projectData":{"symbols":{}}}})",
      R"({"meta_info":{"projectData":{"assets":[{"height":"64"}]}}})",
      R"({"meta_info":{"projectData":{"assets":[{"size":1.5}]}}})",
      R"({"meta_info":{"projectData":{"styles":[{"selectors":[{"name":"a"}]}]}}})",
      R"({"meta_info":{"projectData":{"styles":[{"wrapper":"1"}]}}})",
      R"({"meta_info":{"projectData":{"styles":[{"style":{"//box-shadow":1}}]}}})",
      R"({"meta_info":{"projectData":{"pages":[{"frames":[{"id":1}]}]}}})",
      with_frame_component(R"({"stylable":"a"})"),
      with_frame_component(R"({"attributes":{"page-width":1024}})"),
      with_frame_component(R"({"components":[{"attributes":{"c-enable":true}}]})"),
      with_frame_component(R"({"components":[{"ddunit":["mm"]}]})"),
      with_frame_component(R"({"head":{"type":0}})"),
      with_frame_component(R"({"docEl":"html"})"),
      R"([])",
      R"("view")",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParseViewInfo(text).ok()) << text;
  }
  // The helper builds readable descriptions.
  EXPECT_TRUE(ParseViewInfo(with_frame_component(R"({"docEl":{"tagName":"html"}})")).ok());
}

TEST(ViewInfo, TextsThatAreNotStrictJsonAreUnreadable) {
  // The cases are a repeated member at the top and in a nested object, a byte order mark, invalid
  // UTF-8, a second value after the first, a missing closing brace and an empty text. In the UTF-8
  // case the byte C3 opens a two-byte sequence, but 28 is not a continuation byte.
  const std::string_view cases[] = {
      R"({"name":"a","name":"b"})",
      R"({"meta_info":{"group":{"code":"a","code":"b"}}})",
      "\xEF\xBB\xBF{}",
      "{\"name\":\"\xC3\x28\"}",
      R"({} {})",
      R"({"name":"a")",
      "",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ParseViewInfo(text).ok()) << text;
  }
  // White space around the value is allowed, and so is an object without members. This shows that
  // the refusals above are not caused by strictness about either.
  EXPECT_TRUE(ParseViewInfo(" {} \n").ok());
}

// The misspelled members hold values that would be refused under the name "version". The parse
// succeeds only because they are skipped as unknown, and Version keeps its default of 0.
TEST(ViewInfo, NamesMatchExactlyWithCase) {
  Result<DeviceView> view =
      ParseViewInfo(R"({"Name":"capital","name":"small","Version":"not read","VERSION":1.5})");
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->Name, "small");
  EXPECT_EQ(view->Version, 0);
}

TEST(ViewInfo, AFailedReadKeepsWhatCameBeforeTheError) {
  // This form of ParseViewInfo fills a record the caller owns, so what was read before the failure
  // can still be looked at. The form that returns a Result gives just the error in that case.
  DeviceView view;
  Status status = ParseViewInfo(R"({"name":"A","device_name":"D","version":"3","code":"C"})", view);
  ASSERT_FALSE(status.ok());
  // The error names the place of the bad value as a path from the root, here the member "version".
  EXPECT_THAT(status.error(), ::testing::HasSubstr("/version"));
  EXPECT_EQ(view.Name, "A");
  EXPECT_EQ(view.DeviceName, "D");
  // "code" stands after the bad version in the text, so it was not reached and stays at its
  // default.
  EXPECT_EQ(view.Code, "");
}

TEST(DataRules, DecimalPlaces) {
  struct Case {
    std::string_view decimal;  // JSON text; empty: the member is absent
    std::int64_t places;
    std::optional<std::string_view> logged;  // the message of the one error line
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Numbers are cut toward zero, so 2.99 gives 2, -1.5 gives -1 and -0.5 gives 0. Numbers beyond
  // the 64-bit range are clamped to its ends. A text has to be a whole integer with an optional
  // sign: "007" gives 7, but "2.5", " 3" and "-" give 0 and an error line. A text that is too
  // large also gives 0 and is not clamped, unlike the same value as a number. Other kinds and an
  // absent member give 0 without a log line.
  const Case cases[] = {
      {"3", 3, std::nullopt},
      {"2.99", 2, std::nullopt},
      {"2.9", 2, std::nullopt},
      {"-1.5", -1, std::nullopt},
      {"-0.5", 0, std::nullopt},
      {"1e2", 100, std::nullopt},
      {"-7", -7, std::nullopt},
      {"1e300", kMax, std::nullopt},
      {"-1e300", kMin, std::nullopt},
      {"18446744073709551615", kMax, std::nullopt},
      {R"("3")", 3, std::nullopt},
      {R"("+4")", 4, std::nullopt},
      {R"("-2")", -2, std::nullopt},
      {R"("007")", 7, std::nullopt},
      {R"("-9223372036854775808")", kMin, std::nullopt},
      {R"("x")", 0, "Failed to parse decimal field x: invalid syntax"},
      {R"("2.5")", 0, "Failed to parse decimal field 2.5: invalid syntax"},
      {R"("")", 0, "Failed to parse decimal field : invalid syntax"},
      {R"(" 3")", 0, "Failed to parse decimal field  3: invalid syntax"},
      {R"("-")", 0, "Failed to parse decimal field -: invalid syntax"},
      {R"("9223372036854775808")", 0,
       "Failed to parse decimal field 9223372036854775808: value out of range"},
      {"true", 0, std::nullopt},
      {"false", 0, std::nullopt},
      {"null", 0, std::nullopt},
      {"[]", 0, std::nullopt},
      {"{}", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty case text cannot be pasted in as a value, since "decimal": with nothing after it is
    // not JSON. The member is left out instead.
    const std::string definition = c.decimal.empty()
                                       ? std::string(R"({"key":"k"})")
                                       : R"({"key":"k","decimal":)" + std::string(c.decimal) + "}";
    Result<DeviceView> view = ParseViewInfo(R"({"data_definitions":[)" + definition + "]}");
    ASSERT_TRUE(view.ok()) << c.decimal << ": " << view.error();
    // The capture starts after the parse and is made anew for each case, so the lines counted
    // below come from this one call of DataRules.
    test::LogCapture capture;
    std::vector<DataRule> rules = DataRules(*view);
    ASSERT_EQ(rules.size(), 1U) << c.decimal;
    EXPECT_EQ(rules[0].Decimal, c.places) << c.decimal;
    const std::vector<test::LogLine> lines = parsed_lines(capture);
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1U) << c.decimal;
      EXPECT_EQ(lines[0].get("level"), "error") << c.decimal;
      // The message quotes the text unchanged. For " 3" this leaves two spaces before the 3, and
      // for an empty text a space directly before the colon.
      EXPECT_EQ(lines[0].get("msg"), std::string(*c.logged)) << c.decimal;
    } else {
      EXPECT_TRUE(lines.empty()) << c.decimal;
    }
  }
}

TEST(DataRules, OneRulePerDefinitionInFileOrder) {
  Result<DeviceView> view = ParseViewInfo(
      R"({"data_definitions":[)"
      R"({"id":"1","key":"data_1","name":"A","rule_name":"R","suffix":"s","decimal_name":"d",)"
      R"("rule":"enum","decimal":2,"values":[{"value":"0","desc":"off"},{"value":"1","desc":"on"}]},)"
      R"({"id":"2","key":"data_2","rule":"boo"},)"
      R"({"id":"3","key":"data_1","rule":"number","decimal":"1","values":[]}]})");
  ASSERT_TRUE(view.ok()) << view.error();
  // The rules are built by position, so this table also depends on the order of the fields in
  // DataRule. The second "data_1" is kept as a rule of its own, so keys need not be unique, and
  // the unknown rule "boo" is passed on as it is. A missing decimal gives 0, the text "1" gives 1,
  // and absent and empty values both give an empty list. The definition's id is not carried over.
  const std::vector<DataRule> expected = {
      {"data_1", "A", "R", "s", "d", "enum", 2, {{"0", "off"}, {"1", "on"}}},
      {"data_2", "", "", "", "", "boo", 0, {}},
      {"data_1", "", "", "", "", "number", 1, {}},
  };
  EXPECT_EQ(DataRules(*view), expected);
}

// The difference between an absent and an empty list, which the parsed record keeps, ends here:
// both give an empty list of rules.
TEST(DataRules, NoDefinitionsGiveNoRules) {
  for (std::string_view text :
       {R"({})", R"({"data_definitions":null})", R"({"data_definitions":[]})"}) {
    Result<DeviceView> view = ParseViewInfo(text);
    ASSERT_TRUE(view.ok()) << text << ": " << view.error();
    EXPECT_TRUE(DataRules(*view).empty()) << text;
  }
}

// GoogleTest builds a new fixture object for each test, so each one has its own temporary
// directory and no description is left over from another test.
class ViewInfoFile : public ::testing::Test {
 protected:
  // This builds the path without creating anything. The directory appears with the first
  // write_description, so a test that writes nothing runs against a library root that does not
  // exist.
  std::filesystem::path root() const { return dir_ / "hmi-device-views"; }

  void write_description(std::string_view dir_name, std::string_view text) const {
    // Existing directories are no error here, so a test can call this twice for the same name to
    // replace the file.
    std::filesystem::create_directories(root() / dir_name);
    test::write_file(root() / dir_name / "view-info.json", text);
  }

  // The directory name is the one field these tests set. The other fields of the row keep their
  // defaults.
  static View row(std::string dir_name) {
    View view;
    view.DirName = std::move(dir_name);
    return view;
  }

 private:
  test::TempDir dir_;
};

TEST_F(ViewInfoFile, ReadsTheDescriptionOfTheRowsDirectory) {
  write_description("Boiler", sample_description());
  test::LogCapture capture;
  Result<DeviceView> view = GetViewInfo(row("Boiler"), root());
  ASSERT_TRUE(view.ok()) << view.error();
  // Reading through the file has to give the same record as parsing the text directly, so the file
  // path adds and loses nothing.
  EXPECT_EQ(*view, ParseViewInfo(sample_description()).value());
  EXPECT_TRUE(parsed_lines(capture).empty());
}

TEST_F(ViewInfoFile, AMissingFileIsLoggedAndReturnedWithAnEmptyDescription) {
  test::LogCapture capture;
  ViewInfoRead read = ReadViewInfo(row("Gone"), root());
  // The expected text is built from the path itself, because the temporary directory differs
  // between runs.
  const std::string expected =
      "open " + (root() / "Gone" / "view-info.json").string() + ": No such file or directory";
  EXPECT_EQ(read.status.error(), expected);
  // Nothing was read, so the record that comes with the error has to equal a default one.
  EXPECT_EQ(read.view, DeviceView{});
  const std::vector<test::LogLine> lines = parsed_lines(capture);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].get("level"), "error");
  EXPECT_EQ(lines[0].get("msg"), expected);

  // GetViewInfo reports the same error text. It is called after the lines were collected, so
  // whatever it logs cannot change the count checked above.
  Result<DeviceView> view = GetViewInfo(row("Gone"), root());
  EXPECT_EQ(view.error(), expected);
}

TEST_F(ViewInfoFile, AnUnreadableFileIsReturnedWithWhatWasReadAndNotLogged) {
  // The bad version stands between "device_name" and "code", so the test can see both what was
  // kept before the error and what was not reached after it.
  write_description("Broken", R"({"name":"Broken","device_name":"D","version":1.5,"code":"C"})");
  test::LogCapture capture;
  ViewInfoRead read = ReadViewInfo(row("Broken"), root());
  EXPECT_FALSE(read.status.ok());
  EXPECT_THAT(read.status.error(), ::testing::HasSubstr("/version"));
  EXPECT_EQ(read.view.Name, "Broken");
  EXPECT_EQ(read.view.DeviceName, "D");
  EXPECT_EQ(read.view.Code, "");
  // GetViewInfo has no room for a partial record: the same file gives the caller only the error.
  EXPECT_FALSE(GetViewInfo(row("Broken"), root()).ok());
  // This covers both calls above. A file that exists but cannot be parsed leaves the log empty, in
  // contrast to a missing file, which writes one error line.
  EXPECT_TRUE(parsed_lines(capture).empty());
}

// The same row and root are used for both reads, so a description remembered from the first call
// would show up as "first" in the second.
TEST_F(ViewInfoFile, AReplacedFileTakesEffectAtTheNextCall) {
  write_description("Panel", R"({"name":"first","version":1})");
  EXPECT_EQ(GetViewInfo(row("Panel"), root())->Name, "first");
  write_description("Panel", R"({"name":"second","version":2})");
  Result<DeviceView> view = GetViewInfo(row("Panel"), root());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->Name, "second");
  EXPECT_EQ(view->Version, 2);
}

TEST_F(ViewInfoFile, ADirectoryInPlaceOfTheFileIsAReadError) {
  // create_directories makes a directory with the very name of the file, so the path exists but
  // has no content that can be read as a file.
  std::filesystem::create_directories(root() / "Odd" / "view-info.json");
  test::LogCapture capture;
  Result<DeviceView> view = GetViewInfo(row("Odd"), root());
  EXPECT_FALSE(view.ok());
  // Only the file name is required in the message, since the rest of the wording is not fixed by
  // this test.
  EXPECT_THAT(view.error(), ::testing::HasSubstr("view-info.json"));
}

TEST_F(ViewInfoFile, ARootedDirectoryNameStaysInsideTheLibrary) {
  write_description("Panel", R"({"name":"inside"})");
  // With std::filesystem, joining a path with an absolute one discards the left side, so root() /
  // "/Panel" would be just /Panel. The file exists only below the library root, so finding
  // "inside" shows that the name was taken as relative to it.
  Result<DeviceView> view = GetViewInfo(row("/Panel"), root());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->Name, "inside");
}

// A file up to the size limit is read whole, however large (some 20 MB of data definitions,
// then the version); a larger one is refused without being read.
TEST_F(ViewInfoFile, ADescriptionIsReadWholeUpToItsSizeLimit) {
  constexpr int kDefinitions = 230'000;
  std::string text = R"({"name":"Large","data_definitions":[)";
  for (int i = 0; i < kDefinitions; ++i) {
    text += (i > 0 ? "," : "");
    // An entry with a six-digit number takes 96 bytes with its comma, so 230,000 of them come to
    // about 22 million bytes.
    text += R"({"key":"data_)" + std::to_string(i) +
            R"(","name":"a data point with a name long enough","rule":"number","decimal":2})";
  }
  // The version is put after the definitions on purpose: it can only be read as 7 if the text was
  // read to its end.
  text += R"(],"version":7})";
  // The bound is 20 * 1024 * 1024, or 20,971,520 bytes. The assertion keeps the test meaningful if
  // the entries above are ever shortened.
  ASSERT_GT(text.size(), 20u << 20);
  write_description("Large", text);
  // The limit is exactly the size of the file, which shows that the limit itself is still allowed.
  Result<DeviceView> view = GetViewInfo(row("Large"), root(), text.size());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->Name, "Large");
  EXPECT_EQ(view->Version, 7);
  const std::vector<DataRule> rules = DataRules(*view);
  ASSERT_EQ(rules.size(), static_cast<std::size_t>(kDefinitions));
  // Numbering starts at 0, so the last key is data_229999. Together with the count it shows that
  // no entry was lost at the end.
  EXPECT_EQ(rules.back().Key, "data_" + std::to_string(kDefinitions - 1));
  EXPECT_EQ(rules.back().Decimal, 2);

  const std::string path = (root() / "Large" / "view-info.json").string();
  // The first limit is one byte below the file size, the tightest that has to refuse it. The
  // second is the library's own constant, so this test also needs that constant to stay below the
  // size of the text built here. Both are std::uint64_t because the elements of a braced list in a
  // range for have to share one type.
  for (std::uint64_t limit : {std::uint64_t{text.size() - 1}, kViewInfoMaxBytes}) {
    ViewInfoRead refused = ReadViewInfo(row("Large"), root(), limit);
    // The message names the path, the limit in force and the setting that goes with it, so a
    // change to the wording or to that name has to be made here too.
    EXPECT_EQ(refused.status.error(), "read " + path + ": larger than " + std::to_string(limit) +
                                          " bytes (LUMIVAR_VIEW_INFO_MAX_BYTES)");
    // The record stays at its defaults, without even the name that stands at the start of the
    // file. This differs from a parse error, which keeps the members read before it.
    EXPECT_EQ(refused.view, DeviceView{});
  }
}

}  // namespace
}  // namespace lumivar::library
