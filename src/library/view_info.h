// The view description ("view-info.json" at the top of every view directory), read strictly into
// DeviceView, and the data rules derived from its data definitions.
//
// Lists that the file may leave out are optionals: an absent or null list stays empty and is
// written as null, while an empty array is kept and written as []. The records under MetaInfo
// are written back into replies exactly as declared: only these members, in this order, each
// with its omission rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "json/binding.h"
#include "library/data_rule.h"
#include "store/rows.h"

// Value ({"value", "desc"}) lives in data_rule.h, which knows nothing of JSON; its members are
// declared here, read and written like those of any record.
namespace lumivar::json {
template <>
struct Codec<library::Value> {
  static Status read(const Value& in, library::Value& out, ReadContext& context);
  static Value write(const library::Value& v);
};
}  // namespace lumivar::json

namespace lumivar::library {

// A row of the store's views table.
using store::View;

// The directory of the view library, relative to the working directory.
inline constexpr std::string_view kViewsRoot = "hmi-device-views";
// The description file at the top of a view directory.
inline constexpr std::string_view kViewInfoFile = "view-info.json";
// The largest description file that is read; larger ones are refused unread.
inline constexpr std::uint64_t kViewInfoMaxBytes = std::uint64_t{16} << 20;
inline constexpr const char* kViewInfoMaxBytesSetting = "LUMIVAR_VIEW_INFO_MAX_BYTES";

// One data point that the view shows, and how its value is formatted.
struct DataDefinition {
  std::string Id;
  std::string Key;  // the data member in device payloads, e.g. "data_10001"
  std::string Name;
  std::string RuleName;
  std::string Suffix;
  std::string DecimalName;
  std::string Rule;     // "enum", "number", "boo", or a kind passed through unformatted
  json::Value Decimal;  // as written: a number, a decimal text, or anything else (meaning 0)
  std::optional<std::vector<Value>> Values;  // the table of an "enum" rule

  static constexpr auto json_members = json::members(
      json::member("id", &DataDefinition::Id), json::member("key", &DataDefinition::Key),
      json::member("name", &DataDefinition::Name),
      json::member("rule_name", &DataDefinition::RuleName),
      json::member("suffix", &DataDefinition::Suffix),
      json::member("decimal_name", &DataDefinition::DecimalName),
      json::member("rule", &DataDefinition::Rule),
      json::member("decimal", &DataDefinition::Decimal),
      json::member("values", &DataDefinition::Values));

  friend bool operator==(const DataDefinition&, const DataDefinition&) = default;
};

// One state of an alarm.
struct AlarmDefinitionValue {
  std::string Value;
  std::string Desc;
  std::string State;

  static constexpr auto json_members =
      json::members(json::member("value", &AlarmDefinitionValue::Value),
                    json::member("desc", &AlarmDefinitionValue::Desc),
                    json::member("state", &AlarmDefinitionValue::State));

  friend bool operator==(const AlarmDefinitionValue&, const AlarmDefinitionValue&) = default;
};

// One alarm of the view. Not interpreted here: it is handed on to the pages as declared.
struct AlarmDefinition {
  std::string Type;
  std::string Field;
  std::optional<std::vector<AlarmDefinitionValue>> Definition;

  static constexpr auto json_members = json::members(
      json::member("type", &AlarmDefinition::Type), json::member("field", &AlarmDefinition::Field),
      json::member("definition", &AlarmDefinition::Definition));

  friend bool operator==(const AlarmDefinition&, const AlarmDefinition&) = default;
};

struct MetaGroup {
  std::string Code;
  std::string Name;

  static constexpr auto json_members =
      json::members(json::member("code", &MetaGroup::Code), json::member("name", &MetaGroup::Name));

  friend bool operator==(const MetaGroup&, const MetaGroup&) = default;
};

struct MetaOperator {
  std::string CreateUserName;
  std::int64_t CreateTime = 0;

  static constexpr auto json_members =
      json::members(json::member("create_userName", &MetaOperator::CreateUserName),
                    json::member("create_time", &MetaOperator::CreateTime));

  friend bool operator==(const MetaOperator&, const MetaOperator&) = default;
};

// "team" must be an object (or null), but what it holds is dropped: it is always written as {}.
struct MetaTeam {
  static constexpr auto json_members = json::members();

  friend bool operator==(const MetaTeam&, const MetaTeam&) = default;
};

// --- "projectData": the design tool's project, carried through to the pages ---

struct ProjectAsset {
  std::string Type;
  std::string Src;
  std::string UnitDim;
  std::int64_t Height = 0;
  std::int64_t Width = 0;
  std::string Name;
  std::int64_t Size = 0;
  std::string Md5;

  static constexpr auto json_members = json::members(
      json::member("type", &ProjectAsset::Type), json::member("src", &ProjectAsset::Src),
      json::member("unitDim", &ProjectAsset::UnitDim),
      json::member("height", &ProjectAsset::Height), json::member("width", &ProjectAsset::Width),
      json::member("name", &ProjectAsset::Name), json::member("size", &ProjectAsset::Size),
      json::member("md5", &ProjectAsset::Md5));

  friend bool operator==(const ProjectAsset&, const ProjectAsset&) = default;
};

// The CSS properties of a style rule; each is written only when set.
struct StyleProperties {
  std::string Width;
  std::string Height;
  std::string MinWidth;
  std::string MinHeight;
  std::string Color;
  std::string Display;
  std::string AlignItems;
  std::string JustifyContent;
  std::string Padding;
  std::string FlexDirection;
  std::string WebkitMaskSize;
  std::string MaskSize;
  std::string WebkitMaskRepeat;
  std::string MaskRepeat;
  std::string WebkitMaskPosition;
  std::string MaskPosition;
  std::string Transition;
  std::string WebkitMaskImage;
  std::string MaskImage;
  std::string BackgroundColor;
  std::string TextAlign;
  std::string BorderColor;
  std::string BorderStyle;
  std::string Outline;
  std::string Left;
  std::string Top;
  std::string Position;
  std::string MarginLeft;
  std::string MarginBottom;
  std::string Border;
  std::string BorderRadius;
  std::string BorderWidth;
  std::string FontSize;
  std::string BackgroundSize;
  std::string BackgroundRepeat;
  std::string BackgroundPosition;
  std::string MaxWidth;
  std::string AspectRatio;
  std::string BoxShadow;  // "//box-shadow": the design tool writes it commented out
  std::string Transform;
  std::string FlexFlow;
  std::string Margin;
  std::string MarginRight;

  static constexpr auto json_members = json::members(
      json::member("width", &StyleProperties::Width, json::Omit::empty),
      json::member("height", &StyleProperties::Height, json::Omit::empty),
      json::member("min-width", &StyleProperties::MinWidth, json::Omit::empty),
      json::member("min-height", &StyleProperties::MinHeight, json::Omit::empty),
      json::member("color", &StyleProperties::Color, json::Omit::empty),
      json::member("display", &StyleProperties::Display, json::Omit::empty),
      json::member("align-items", &StyleProperties::AlignItems, json::Omit::empty),
      json::member("justify-content", &StyleProperties::JustifyContent, json::Omit::empty),
      json::member("padding", &StyleProperties::Padding, json::Omit::empty),
      json::member("flex-direction", &StyleProperties::FlexDirection, json::Omit::empty),
      json::member("-webkit-mask-size", &StyleProperties::WebkitMaskSize, json::Omit::empty),
      json::member("mask-size", &StyleProperties::MaskSize, json::Omit::empty),
      json::member("-webkit-mask-repeat", &StyleProperties::WebkitMaskRepeat, json::Omit::empty),
      json::member("mask-repeat", &StyleProperties::MaskRepeat, json::Omit::empty),
      json::member("-webkit-mask-position", &StyleProperties::WebkitMaskPosition,
                   json::Omit::empty),
      json::member("mask-position", &StyleProperties::MaskPosition, json::Omit::empty),
      json::member("transition", &StyleProperties::Transition, json::Omit::empty),
      json::member("-webkit-mask-image", &StyleProperties::WebkitMaskImage, json::Omit::empty),
      json::member("mask-image", &StyleProperties::MaskImage, json::Omit::empty),
      json::member("background-color", &StyleProperties::BackgroundColor, json::Omit::empty),
      json::member("text-align", &StyleProperties::TextAlign, json::Omit::empty),
      json::member("border-color", &StyleProperties::BorderColor, json::Omit::empty),
      json::member("border-style", &StyleProperties::BorderStyle, json::Omit::empty),
      json::member("outline", &StyleProperties::Outline, json::Omit::empty),
      json::member("left", &StyleProperties::Left, json::Omit::empty),
      json::member("top", &StyleProperties::Top, json::Omit::empty),
      json::member("position", &StyleProperties::Position, json::Omit::empty),
      json::member("margin-left", &StyleProperties::MarginLeft, json::Omit::empty),
      json::member("margin-bottom", &StyleProperties::MarginBottom, json::Omit::empty),
      json::member("border", &StyleProperties::Border, json::Omit::empty),
      json::member("border-radius", &StyleProperties::BorderRadius, json::Omit::empty),
      json::member("border-width", &StyleProperties::BorderWidth, json::Omit::empty),
      json::member("font-size", &StyleProperties::FontSize, json::Omit::empty),
      json::member("background-size", &StyleProperties::BackgroundSize, json::Omit::empty),
      json::member("background-repeat", &StyleProperties::BackgroundRepeat, json::Omit::empty),
      json::member("background-position", &StyleProperties::BackgroundPosition, json::Omit::empty),
      json::member("max-width", &StyleProperties::MaxWidth, json::Omit::empty),
      json::member("aspect-ratio", &StyleProperties::AspectRatio, json::Omit::empty),
      json::member("//box-shadow", &StyleProperties::BoxShadow, json::Omit::empty),
      json::member("transform", &StyleProperties::Transform, json::Omit::empty),
      json::member("flex-flow", &StyleProperties::FlexFlow, json::Omit::empty),
      json::member("margin", &StyleProperties::Margin, json::Omit::empty),
      json::member("margin-right", &StyleProperties::MarginRight, json::Omit::empty));

  friend bool operator==(const StyleProperties&, const StyleProperties&) = default;
};

struct ProjectStyle {
  std::optional<std::vector<std::string>> Selectors;
  StyleProperties Style;
  std::int64_t Wrapper = 0;
  std::string SelectorsAdd;
  std::string Group;

  static constexpr auto json_members =
      json::members(json::member("selectors", &ProjectStyle::Selectors),
                    json::member("style", &ProjectStyle::Style),
                    json::member("wrapper", &ProjectStyle::Wrapper, json::Omit::empty),
                    json::member("selectorsAdd", &ProjectStyle::SelectorsAdd, json::Omit::empty),
                    json::member("group", &ProjectStyle::Group, json::Omit::empty));

  friend bool operator==(const ProjectStyle&, const ProjectStyle&) = default;
};

// The attributes of a page's root component.
struct FrameAttributes {
  std::string Id;
  std::string PageWidth;
  std::string PageHeight;
  std::string CmpName;
  std::string BlinkOptions;
  std::string TrendsColorOptions;

  static constexpr auto json_members =
      json::members(json::member("id", &FrameAttributes::Id),
                    json::member("page-width", &FrameAttributes::PageWidth),
                    json::member("page-height", &FrameAttributes::PageHeight),
                    json::member("c-cmpName", &FrameAttributes::CmpName),
                    json::member("c-blink-options", &FrameAttributes::BlinkOptions),
                    json::member("c-trendsColor-options", &FrameAttributes::TrendsColorOptions));

  friend bool operator==(const FrameAttributes&, const FrameAttributes&) = default;
};

// The attributes of a component on a page; "id" is always written, the others when set.
struct ComponentAttributes {
  std::string DfVal;
  std::string SwitchStyle;
  std::string Animate;
  std::string AnimateExpr;
  std::string AnimateOptions;
  std::string SwitchReadWriteWay;
  std::string Id;
  std::string TextContent;
  std::string Visible;
  std::string CmpName;
  std::string SwitchReadWriteSame;
  std::string SwitchReadWriteDiff;
  std::string BlinkOptions;
  std::string TrendsColorOptions;
  std::string Component;
  std::string Label;
  std::string Unit;
  std::string Placeholder;
  std::string DataField;
  std::string DeviceField;
  std::string RotateOptions;
  std::string PushTiming;
  std::string DdLabel;
  std::string DdPlaceholder;
  std::string DeviceCls;
  std::string SliderValueConfig;
  std::string SliderAttrData;
  std::string InputText;
  std::string OnImg;
  std::string OffImg;
  std::string ResetBtnStyle;
  std::string SelfResetUpVal;
  std::string SelfResetDownVal;
  std::string Enable;

  static constexpr auto json_members = json::members(
      json::member("c-df-val", &ComponentAttributes::DfVal, json::Omit::empty),
      json::member("c-switch-style", &ComponentAttributes::SwitchStyle, json::Omit::empty),
      json::member("c-animate", &ComponentAttributes::Animate, json::Omit::empty),
      json::member("c-animate-expr", &ComponentAttributes::AnimateExpr, json::Omit::empty),
      json::member("c-animate-options", &ComponentAttributes::AnimateOptions, json::Omit::empty),
      json::member("c-switch-read-write-way", &ComponentAttributes::SwitchReadWriteWay,
                   json::Omit::empty),
      json::member("id", &ComponentAttributes::Id),
      json::member("c-textContent", &ComponentAttributes::TextContent, json::Omit::empty),
      json::member("c-visible", &ComponentAttributes::Visible, json::Omit::empty),
      json::member("c-cmpName", &ComponentAttributes::CmpName, json::Omit::empty),
      json::member("c-switch-read-write-same", &ComponentAttributes::SwitchReadWriteSame,
                   json::Omit::empty),
      json::member("c-switch-read-write-diff", &ComponentAttributes::SwitchReadWriteDiff,
                   json::Omit::empty),
      json::member("c-blink-options", &ComponentAttributes::BlinkOptions, json::Omit::empty),
      json::member("c-trendsColor-options", &ComponentAttributes::TrendsColorOptions,
                   json::Omit::empty),
      json::member("c-component", &ComponentAttributes::Component, json::Omit::empty),
      json::member("c-label", &ComponentAttributes::Label, json::Omit::empty),
      json::member("c-unit", &ComponentAttributes::Unit, json::Omit::empty),
      json::member("c-placeholder", &ComponentAttributes::Placeholder, json::Omit::empty),
      json::member("c-dataField", &ComponentAttributes::DataField, json::Omit::empty),
      json::member("c-deviceField", &ComponentAttributes::DeviceField, json::Omit::empty),
      json::member("c-rotate-options", &ComponentAttributes::RotateOptions, json::Omit::empty),
      json::member("c-pushTiming", &ComponentAttributes::PushTiming, json::Omit::empty),
      json::member("c-ddlabel", &ComponentAttributes::DdLabel, json::Omit::empty),
      json::member("c-ddplaceholder", &ComponentAttributes::DdPlaceholder, json::Omit::empty),
      json::member("c-deviceCls", &ComponentAttributes::DeviceCls, json::Omit::empty),
      json::member("c-slider-value-config", &ComponentAttributes::SliderValueConfig,
                   json::Omit::empty),
      json::member("c-sliderAttrData", &ComponentAttributes::SliderAttrData, json::Omit::empty),
      json::member("c-inputText", &ComponentAttributes::InputText, json::Omit::empty),
      json::member("on-img", &ComponentAttributes::OnImg, json::Omit::empty),
      json::member("off-img", &ComponentAttributes::OffImg, json::Omit::empty),
      json::member("c-reset-btn-style", &ComponentAttributes::ResetBtnStyle, json::Omit::empty),
      json::member("c-self-reset-up-val", &ComponentAttributes::SelfResetUpVal, json::Omit::empty),
      json::member("c-self-reset-down-val", &ComponentAttributes::SelfResetDownVal,
                   json::Omit::empty),
      json::member("c-enable", &ComponentAttributes::Enable, json::Omit::empty));

  friend bool operator==(const ComponentAttributes&, const ComponentAttributes&) = default;
};

// A component placed on a page.
struct PageComponent {
  std::string Type;
  ComponentAttributes Attributes;
  std::string TextContent;
  std::string DeviceCls;
  std::string DeviceField;
  std::string DdLabel;
  std::string DdUnit;
  std::string DdPlaceholder;
  std::string CmpName;
  std::string PushTiming;
  std::string InputText;
  std::string DataField;

  static constexpr auto json_members =
      json::members(json::member("type", &PageComponent::Type, json::Omit::empty),
                    json::member("attributes", &PageComponent::Attributes),
                    json::member("textContent", &PageComponent::TextContent, json::Omit::empty),
                    json::member("deviceCls", &PageComponent::DeviceCls, json::Omit::empty),
                    json::member("deviceField", &PageComponent::DeviceField, json::Omit::empty),
                    json::member("ddlabel", &PageComponent::DdLabel, json::Omit::empty),
                    json::member("ddunit", &PageComponent::DdUnit, json::Omit::empty),
                    json::member("ddplaceholder", &PageComponent::DdPlaceholder, json::Omit::empty),
                    json::member("cmpName", &PageComponent::CmpName, json::Omit::empty),
                    json::member("pushTiming", &PageComponent::PushTiming, json::Omit::empty),
                    json::member("inputText", &PageComponent::InputText, json::Omit::empty),
                    json::member("dataField", &PageComponent::DataField, json::Omit::empty));

  friend bool operator==(const PageComponent&, const PageComponent&) = default;
};

struct ComponentHead {
  std::string Type;

  static constexpr auto json_members = json::members(json::member("type", &ComponentHead::Type));

  friend bool operator==(const ComponentHead&, const ComponentHead&) = default;
};

struct ComponentDocEl {
  std::string TagName;

  static constexpr auto json_members =
      json::members(json::member("tagName", &ComponentDocEl::TagName));

  friend bool operator==(const ComponentDocEl&, const ComponentDocEl&) = default;
};

// The root component of a page's frame.
struct FrameComponent {
  std::string Type;
  std::optional<std::vector<std::string>> Stylable;
  FrameAttributes Attributes;
  std::optional<std::vector<PageComponent>> Components;
  ComponentHead Head;
  ComponentDocEl DocEl;

  static constexpr auto json_members = json::members(
      json::member("type", &FrameComponent::Type),
      json::member("stylable", &FrameComponent::Stylable),
      json::member("attributes", &FrameComponent::Attributes),
      json::member("components", &FrameComponent::Components),
      json::member("head", &FrameComponent::Head), json::member("docEl", &FrameComponent::DocEl));

  friend bool operator==(const FrameComponent&, const FrameComponent&) = default;
};

struct PageFrame {
  FrameComponent Component;
  std::string Id;

  static constexpr auto json_members = json::members(
      json::member("component", &PageFrame::Component), json::member("id", &PageFrame::Id));

  friend bool operator==(const PageFrame&, const PageFrame&) = default;
};

struct ProjectPage {
  std::string Name;
  std::optional<std::vector<PageFrame>> Frames;
  std::string Type;
  std::string Id;

  static constexpr auto json_members = json::members(
      json::member("name", &ProjectPage::Name), json::member("frames", &ProjectPage::Frames),
      json::member("type", &ProjectPage::Type), json::member("id", &ProjectPage::Id));

  friend bool operator==(const ProjectPage&, const ProjectPage&) = default;
};

struct ProjectData {
  std::optional<std::vector<ProjectAsset>> Assets;
  std::optional<std::vector<ProjectStyle>> Styles;
  std::optional<std::vector<ProjectPage>> Pages;
  std::optional<std::vector<json::Any>> Symbols;  // numbers as doubles, members sorted

  static constexpr auto json_members = json::members(
      json::member("assets", &ProjectData::Assets), json::member("styles", &ProjectData::Styles),
      json::member("pages", &ProjectData::Pages), json::member("symbols", &ProjectData::Symbols));

  friend bool operator==(const ProjectData&, const ProjectData&) = default;
};

// The "meta_info" object: the view's identity and the design tool's project data. Its "id"
// tells whether a view has project data at all.
struct MetaInfo {
  std::string Id;
  std::optional<std::map<std::string, json::Any>> Data;  // null when absent
  std::string Name;
  MetaGroup Group;
  MetaOperator Operator;
  std::string Code;
  MetaTeam Team;
  library::ProjectData ProjectData;

  static constexpr auto json_members = json::members(
      json::member("id", &MetaInfo::Id), json::member("data", &MetaInfo::Data),
      json::member("name", &MetaInfo::Name), json::member("group", &MetaInfo::Group),
      json::member("operator", &MetaInfo::Operator), json::member("code", &MetaInfo::Code),
      json::member("team", &MetaInfo::Team), json::member("projectData", &MetaInfo::ProjectData));

  friend bool operator==(const MetaInfo&, const MetaInfo&) = default;
};

// The whole description file.
struct DeviceView {
  std::string Name;
  std::string DeviceName;
  std::int64_t Version = 0;
  std::string Code;
  std::string CompanyId;
  std::optional<std::vector<DataDefinition>> DataDefinitions;
  // Absent or null: the view declares no alarms (another view's list may then serve); an
  // empty array is a declared empty list.
  std::optional<std::vector<AlarmDefinition>> AlarmDefinitions;
  library::MetaInfo MetaInfo;

  static constexpr auto json_members = json::members(
      json::member("name", &DeviceView::Name), json::member("device_name", &DeviceView::DeviceName),
      json::member("version", &DeviceView::Version), json::member("code", &DeviceView::Code),
      json::member("company_id", &DeviceView::CompanyId),
      json::member("data_definitions", &DeviceView::DataDefinitions),
      json::member("alarm_definitions", &DeviceView::AlarmDefinitions),
      json::member("meta_info", &DeviceView::MetaInfo));

  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// The outcome of reading a description file. `status` holds the error when the file could not
// be opened (then `view` is empty) or could not be read by the strict rules (then `view` holds
// what the file held before the error). Callers that can work with a partial description, such
// as a rescan, use `view` either way; all others should call GetViewInfo.
struct ViewInfoRead {
  DeviceView view;
  Status status;
};

// Reads <views_root>/<row.DirName>/view-info.json; only the row's DirName is used. A file that
// cannot be opened is logged at error level; a file that breaks the reading rules is not
// logged. A file of more than `max_bytes` is an error without a byte of it read. Every call
// reads the file anew.
ViewInfoRead ReadViewInfo(
    const View& row, const std::filesystem::path& views_root = std::filesystem::path(kViewsRoot),
    std::uint64_t max_bytes = kViewInfoMaxBytes);

// As ReadViewInfo, for callers that want the description only when it was read whole.
Result<DeviceView> GetViewInfo(
    const View& row, const std::filesystem::path& views_root = std::filesystem::path(kViewsRoot),
    std::uint64_t max_bytes = kViewInfoMaxBytes);

// Reads the text of a description file strictly.
Result<DeviceView> ParseViewInfo(std::string_view text);

// As above, reading into `out`; on failure `out` holds what the text held before the error.
Status ParseViewInfo(std::string_view text, DeviceView& out);

// One rule per data definition, in file order, repeated keys included. A "decimal" text that is
// not a decimal integer gives 0 and logs an error line; other kinds give 0 silently.
std::vector<DataRule> DataRules(const DeviceView& view);

// The "decimal" of a definition as a count of places: numbers cut toward zero (saturating at
// the int64 range), decimal texts with an optional sign, 0 for anything else.
std::int64_t DecimalPlaces(const json::Value& decimal);

}  // namespace lumivar::library
