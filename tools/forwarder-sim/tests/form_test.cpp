// Form values of URL queries, URL-encoded and multipart bodies.
#include "form.h"

#include <gtest/gtest.h>

namespace forwarder_sim {
namespace {

TEST(FormTest, DecodesUrlEncodedValues) {
  // "+" turns into a space and %XX into its byte, while a name without "=" is kept with an empty
  // value.
  const auto values =
      parse_urlencoded("uuid=dev%2D1&view_id=a+b&defs=%5B%7B%22x%22%3A1%7D%5D&empty=&flag");
  EXPECT_EQ(values.at("uuid"), "dev-1");
  EXPECT_EQ(values.at("view_id"), "a b");
  EXPECT_EQ(values.at("defs"), R"([{"x":1}])");
  EXPECT_EQ(values.at("empty"), "");
  EXPECT_EQ(values.at("flag"), "");
}

TEST(FormTest, FirstValueWinsAndBadEscapesStay) {
  // "%zz" has no hex digits and "%4" is cut short, so both stay as written instead of failing the
  // parse.
  const auto values = parse_urlencoded("a=1&a=2&b=%zz&c=%4");
  EXPECT_EQ(values.at("a"), "1");
  EXPECT_EQ(values.at("b"), "%zz");
  EXPECT_EQ(values.at("c"), "%4");
  // With false, "+" stays a plus sign, but %20 is still decoded.
  EXPECT_EQ(percent_decode("a+b%20c", false), "a+b c");
}

TEST(FormTest, ReadsMultipartParts) {
  // The parts vary on purpose: a header name in lower case, an extra header, a line break inside a
  // value, and an empty value.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"uuid\"\r\n\r\n"
      "dev-1\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"defs\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "[{\"a\":\"line1\r\nline2\"}]\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"view_id\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  const auto values = parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("uuid"), "dev-1");
  // Only the line break directly before the delimiter belongs to the framing; the one inside the
  // value must survive.
  EXPECT_EQ(values->at("defs"), "[{\"a\":\"line1\r\nline2\"}]");
  EXPECT_EQ(values->at("view_id"), "");
}

TEST(FormTest, QuotedBoundaryAndMissingClose) {
  // The boundary contains a space, the part name has no quotes, and no line break follows the
  // closing delimiter.
  const std::string body = "--a b\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--a b--";
  const auto values = parse_multipart("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", body);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("x"), "1");

  // The only part looks complete, but without the closing "--q--" the whole body is refused, so a
  // truncated upload does not pass as a shorter one.
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=q",
                               "--q\r\nContent-Disposition: form-data; name=x\r\n\r\n1"));
  EXPECT_FALSE(parse_multipart("multipart/form-data", "--q--"));
  EXPECT_FALSE(parse_multipart("text/plain; boundary=q", "--q--"));
}

TEST(FormTest, BodyFirstThenQuery) {
  // Both sources name a uuid and the body's wins; the query only adds names the body lacks, here
  // view_id.
  const auto values = parse_form("application/x-www-form-urlencoded; charset=UTF-8", "uuid=body",
                                 "uuid=query&view_id=7");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("uuid"), "body");
  EXPECT_EQ(values->at("view_id"), "7");

  // Without a form content type the body is not read, and the query alone supplies the values.
  const auto query_only = parse_form("", "ignored=1", "uuid=q");
  ASSERT_TRUE(query_only);
  EXPECT_EQ(query_only->count("ignored"), 0u);
  EXPECT_EQ(query_only->at("uuid"), "q");

  // A form body that cannot be parsed fails the whole call and does not fall back to the query.
  EXPECT_FALSE(parse_form("multipart/form-data; boundary=z", "garbage", ""));
}

}  // namespace
}  // namespace forwarder_sim
