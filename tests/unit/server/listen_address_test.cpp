// The LUMIVAR_LISTEN setting: accepted forms, refusals with their reasons, the browser address.
#include "server/listen_address.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lumivar::server {
namespace {

TEST(ListenAddress, AcceptedFormsGiveHostPortAndTheLocalAddress) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* url;
  };
  const Case cases[] = {
      {":8149", "", 8149, "http://127.0.0.1:8149"},
      {"127.0.0.1:9000", "127.0.0.1", 9000, "http://127.0.0.1:9000"},
      {"192.168.10.5:1", "192.168.10.5", 1, "http://192.168.10.5:1"},
      {"0.0.0.0:65535", "0.0.0.0", 65535, "http://127.0.0.1:65535"},
      {"[::1]:8149", "::1", 8149, "http://[::1]:8149"},
      {"[::]:8149", "::", 8149, "http://127.0.0.1:8149"},
      {"[fe80::1%lo]:8149", "fe80::1%lo", 8149, "http://[fe80::1%lo]:8149"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->text, c.text);
    EXPECT_EQ(parsed->local_url(), c.url) << c.text;
  }
}

TEST(ListenAddress, RefusedFormsNameTheSettingAndTheReason) {
  // Maps each refused text to a piece of the expected message. The port must be digits throughout,
  // so 81x fails, and names are not resolved, so localhost fails too.
  const std::map<std::string, std::string> cases = {
      {"8149", "missing port"},
      {"", "missing port"},
      {":", "the port is not a number from 1 to 65535"},
      {":0", "the port is not a number from 1 to 65535"},
      {":65536", "the port is not a number from 1 to 65535"},
      {":-1", "the port is not a number from 1 to 65535"},
      {":81x", "the port is not a number from 1 to 65535"},
      {"localhost:8149", "the host is not an IP address"},
      {"300.1.1.1:8149", "the host is not an IP address"},
      {"::1:8149", "an IPv6 host goes in brackets"},
      {"[::1:8149", "unclosed ["},
      {"[127.0.0.1]:8149", "only IPv6 addresses go in brackets"},
  };
  for (const auto& [text, reason] : cases) {
    const auto parsed = parse_listen_address(text);
    ASSERT_FALSE(parsed) << text;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the setting's name and the quoted text.
    EXPECT_EQ(parsed.error().rfind("LUMIVAR_LISTEN \"" + text + "\": ", 0), 0u) << parsed.error();
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << parsed.error();
  }
}

TEST(ListenAddress, UnsetOrEmptySettingMeansEveryInterfaceOnPort8149) {
  // The cast gives both list elements the type const char*, without which the element type could
  // not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const auto parsed =
        listen_address_from_environment([&](const char*) -> const char* { return value; });
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "");
    EXPECT_EQ(parsed->port, 8149);
    EXPECT_EQ(parsed->text, ":8149");
  }
  // Answers to one name only, so the test fails if a different variable is looked up.
  const auto set = listen_address_from_environment([](const char* name) -> const char* {
    return std::string(name) == "LUMIVAR_LISTEN" ? "127.0.0.1:8150" : nullptr;
  });
  ASSERT_TRUE(set);
  EXPECT_EQ(set->host, "127.0.0.1");
  EXPECT_EQ(set->port, 8150);
}

}  // namespace
}  // namespace lumivar::server
