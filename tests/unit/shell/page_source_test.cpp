// Page requests of shell windows through a page handler of the local server, and the page origin
// that the local server admits.
#include <gtest/gtest.h>

#include <string>

#include "server/cors.h"
#include "server/http.h"
#include "shell/page_source.h"

namespace lumivar::shell {
namespace {

namespace http = server::http;

// Checks how PageSource turns a window's page request into a call of a server page handler and
// turns the handler's reply back into a page reply. The handlers are lambdas that note what they
// receive or return a chosen body, so both directions can be compared without a running server.
TEST(PageSourceTest, TheOriginIsOneTheLocalServerAdmits) {
  EXPECT_TRUE(server::origin_allowed(kPageOrigin));
  EXPECT_EQ(std::string(kPageScheme) + "://" + std::string(kPageHost), kPageOrigin);
  EXPECT_EQ(kPageScheme, server::kShellScheme);
}

TEST(PageSourceTest, HandsTheHandlerADecodedRequestAndCopiesItsReply) {
  server::Request seen;
  // The reply only views these bytes, so they must outlive it.
  static const std::string embedded = "<!doctype html>";
  PageSource source([&](server::Request& request, server::Reply& reply) {
    seen.method = request.method;
    seen.method_text = request.method_text;
    seen.path = request.path;
    seen.raw_path = request.raw_path;
    seen.headers = request.headers;
    if (request.path == "/") {
      reply.headers.set(http::field::content_type, "text/html; charset=utf-8");
      reply.headers.set(http::field::accept_ranges, "bytes");
      reply.body = std::string_view(embedded);
    } else {
      reply.status = http::status::not_found;
      reply.body = std::string();
    }
  });

  PageRequest request;
  request.method = "GET";
  request.path = "/assets/a%20b.js";
  request.headers = {{"Range", "bytes=0-1"}, {"Accept", "*/*"}};
  PageReply missing = source.serve(request);
  EXPECT_EQ(seen.method, http::verb::get);
  EXPECT_EQ(seen.method_text, "GET");
  // The handler gets both forms: path has %20 turned into a space, and raw_path keeps it as sent.
  EXPECT_EQ(seen.path, "/assets/a b.js");
  EXPECT_EQ(seen.raw_path, "/assets/a%20b.js");
  EXPECT_EQ(seen.headers[http::field::range], "bytes=0-1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_TRUE(missing.body().empty());

  request.path = "/";
  PageReply page = source.serve(request);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type(), "text/html; charset=utf-8");
  EXPECT_EQ(page.body(), embedded);
  // Comparing addresses and not just text shows that the view is passed through.
  EXPECT_EQ(page.body().data(), embedded.data());  // embedded bytes are not copied
  EXPECT_EQ(page.headers,
            (Headers{{"Content-Type", "text/html; charset=utf-8"}, {"Accept-Ranges", "bytes"}}));
}

TEST(PageSourceTest, RefusesPathsThatDoNotDecode) {
  int calls = 0;
  PageSource source([&](server::Request&, server::Reply&) { ++calls; });
  // A percent sign without two hex digits, an empty path and a path with no leading slash are
  // refused alike.
  for (const char* path : {"/a%zz", "", "relative"}) {
    PageRequest request;
    request.path = path;
    PageReply reply = source.serve(request);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(reply.body(), "invalid URL path\n") << path;
  }
  // The refusal comes before the handler, which is not called for any of the three.
  EXPECT_EQ(calls, 0);
}

TEST(PageSourceTest, AFileBodyBecomesAServerError) {
  PageSource source([](server::Request&, server::Reply& reply) {
    reply.body = server::FileBody{"/etc/hostname", 0, 1};
  });
  // The default request gets as far as the handler; a path that does not decode would have given
  // 400 and not 500.
  PageReply reply = source.serve(PageRequest{});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body(), "a page came as a file\n");
}

}  // namespace
}  // namespace lumivar::shell
