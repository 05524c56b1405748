// The page-file server over hand-made page trees: a tree without its entry page.
#include "ui/page_server.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ui/page_tree.h"

namespace lumivar::server {
namespace {

using ui::PageServer;

// Every request, whatever its path or method, gets the same 500 while the entry page is missing;
// the other files are never reached.
TEST(PageServer, AssetsWithoutAnEntryPageAnswerEveryRequestWith500) {
  constexpr std::array<ui::EmbeddedFile, 3> kFiles{{
      {"favicon.ico", "ico"},
      {"assets/app.js", "js"},
      {"sub/index.html", "<p>sub</p>"},
  }};
  const ui::PageTree tree(kFiles);
  PageServer pages(tree);
  struct Case {
    http::verb method;
    const char* path;
  } cases[] = {
      {http::verb::get, "/"},
      {http::verb::get, "/index.html"},
      {http::verb::get, "/favicon.ico"},
      {http::verb::get, "/assets/app.js"},
      {http::verb::get, "/sub/"},
      {http::verb::get, "/missing"},
      {http::verb::post, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request request;
    request.method = c.method;
    request.path = c.path;
    Reply reply;
    pages.serve(request, reply);
    EXPECT_EQ(reply.status, http::status::internal_server_error);
    const auto* body = std::get_if<std::string>(&reply.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(*body, "no index.html could be found in the assets\n");
    EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; charset=utf-8");
  }

  // The same files with an entry page are served.
  constexpr std::array<ui::EmbeddedFile, 2> kWithEntry{{
      {"index.html", "<html></html>"},
      {"favicon.ico", "ico"},
  }};
  const ui::PageTree complete(kWithEntry);
  PageServer served(complete);
  Request request;
  request.method = http::verb::get;
  request.path = "/favicon.ico";
  Reply reply;
  served.serve(request, reply);
  EXPECT_EQ(reply.status, http::status::ok);
  EXPECT_EQ(std::get<std::string_view>(reply.body), "ico");
}

}  // namespace
}  // namespace lumivar::server
