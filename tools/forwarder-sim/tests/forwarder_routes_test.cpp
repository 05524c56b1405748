// The forwarder's HTTP answers: device list, alarm definitions, debug read-backs and CORS.
#include "forwarder_routes.h"

#include <gtest/gtest.h>

#ifdef LUMIVAR_HAVE_SERVER_CORS
#include "server/cors.h"
#endif

namespace forwarder_sim {
namespace {

using Json = nlohmann::ordered_json;

// One device without and one with a virtual node, so a single list shows both forms. Tests rely on
// this order when they index devices[0] and devices[1].
Options two_devices() {
  Options options;
  options.devices = {{"dev-1", "设备一", ""}, {"dev-2", "Device two", "vn-2"}};
  options.vorlan_serial = "root-9";
  return options;
}

// Calls go straight to handle_request, with no socket or broker involved. Each test gets a new
// ForwarderState, but calls within a test share it, so an upload can be read back by a later
// request.
class RoutesTest : public ::testing::Test {
 protected:
  // Header names are passed in lower case, which is also how the tests look up the response
  // headers.
  HttpResponse call(std::string method, std::string target, std::string body = {},
                    std::map<std::string, std::string, std::less<>> headers = {}) {
    HttpRequest request{std::move(method), std::move(target), std::move(headers), std::move(body)};
    return handle_request(state_, request, 1000);
  }
  static Json json(const HttpResponse& response) { return Json::parse(response.body); }

  // Members are initialised in the order of declaration, so options_ has to stay above state_,
  // which is built from it.
  Options options_ = two_devices();
  ForwarderState state_{options_};
};

TEST_F(RoutesTest, ListsDevicesWithVirtualNodesForSome) {
  const auto response = call("GET", "/mqtt_list");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  // vnode_root is the vorlan serial. A device without a virtual node has neither vnode field,
  // rather than empty ones.
  EXPECT_EQ(json(response), Json::parse(R"([
    {"uuid":"dev-1","friendly_name":"设备一"},
    {"uuid":"dev-2","friendly_name":"Device two","vnode_root":"root-9","vnode_id":"vn-2"}])"));
}

TEST_F(RoutesTest, RemembersTheLastUrlEncodedAlarmDefinitions) {
  // Before the first upload the answer is JSON null, not an error status.
  EXPECT_EQ(json(call("GET", "/debug/last_alarm_defs")), Json(nullptr));
  // This first upload exists to be replaced: its values must not show up below, yet it still
  // counts.
  const auto first = call("POST", "/api/v1/alarm/update_defs", "uuid=old&view_id=1&defs=%5B%5D",
                          {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(json(first)["success"], true);
  const auto second = call(
      "POST", "/api/v1/alarm/update_defs",
      "uuid=dev-1&view_id=view-7&defs=%5B%7B%22field%22%3A%22data_11301_01%22%2C%22uuid%22%3A%"
      "22dev-1%22%7D%5D",
      {{"content-type", "application/x-www-form-urlencoded"}, {"origin", "http://127.0.0.1:8149"}});
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(json(second), Json::parse(R"({"success":true,"message":""})"));

  const auto last = json(call("GET", "/debug/last_alarm_defs"));
  EXPECT_EQ(last["uuid"], "dev-1");
  EXPECT_EQ(last["view_id"], "view-7");
  // The definitions are kept twice: parsed under "defs", and as the decoded text under
  // "defs_text".
  EXPECT_EQ(last["defs"], Json::parse(R"([{"field":"data_11301_01","uuid":"dev-1"}])"));
  EXPECT_EQ(last["defs_text"], R"([{"field":"data_11301_01","uuid":"dev-1"}])");
  EXPECT_EQ(last["origin"], "http://127.0.0.1:8149");
  // The count covers both uploads, although only the last one is kept.
  EXPECT_EQ(last["count"], 2);
}

TEST_F(RoutesTest, AcceptsMultipartAlarmDefinitions) {
  const std::string body =
      "--b0\r\nContent-Disposition: form-data; name=\"uuid\"\r\n\r\ndev-2\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"view_id\"\r\n\r\nv\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"defs\"\r\n\r\n[{\"type\":\"bit\"}]\r\n"
      "--b0--\r\n";
  // The boundary travels in the content type; the same three fields must come out as from a
  // URL-encoded body.
  const auto response = call("POST", "/api/v1/alarm/update_defs", body,
                             {{"content-type", "multipart/form-data; boundary=b0"}});
  EXPECT_EQ(json(response)["success"], true);
  const auto last = json(call("GET", "/debug/last_alarm_defs"));
  EXPECT_EQ(last["uuid"], "dev-2");
  EXPECT_EQ(last["defs"], Json::parse(R"([{"type":"bit"}])"));
}

TEST_F(RoutesTest, IncompleteUploadsAreRecordedButRefused) {
  // view_id comes from the query and defs from the body. Merged, they still lack a uuid, so the
  // upload is refused.
  auto response = call("POST", "/api/v1/alarm/update_defs?view_id=3", "defs=%5B%5D",
                       {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(json(response), Json::parse(R"({"success":false,"message":"uuid is required"})"));
  auto last = json(call("GET", "/debug/last_alarm_defs"));
  // A refused upload is recorded all the same, so the read-back shows what was actually sent.
  EXPECT_EQ(last["view_id"], "3");

  // "%7B" decodes to a lone "{", which is not valid JSON. That is why "defs" reads back as null
  // below while "defs_text" keeps the character.
  response = call("POST", "/api/v1/alarm/update_defs", "uuid=x&defs=%7B",
                  {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(json(response)["message"], "defs must be a JSON array");
  last = json(call("GET", "/debug/last_alarm_defs"));
  EXPECT_EQ(last["defs"], Json(nullptr));
  EXPECT_EQ(last["defs_text"], "{");
}

TEST_F(RoutesTest, AdmitsViewerOriginsWithCredentials) {
  // The accepted origins cover other ports or none, the lumivar scheme, the IPv6 loopback address
  // and a host in upper case.
  for (const char* origin : {"http://localhost:5173", "lumivar://lumivar.localhost:34115",
                             "http://lumivar.localhost", "http://127.0.0.1:8149",
                             "http://LOCALHOST:8149", "http://[::1]:8149", "http://localhost"}) {
    const auto response = call("GET", "/mqtt_list", "", {{"origin", origin}});
    // The origin is echoed exactly as sent, upper case included. Browsers refuse the "*" wildcard
    // for requests with credentials, so the answer has to name the origin.
    EXPECT_EQ(response.header("access-control-allow-origin"), origin);
    EXPECT_EQ(response.header("access-control-allow-credentials"), "true");
    // The answer differs by origin, so caches must not hand one origin's copy to another.
    EXPECT_EQ(response.header("vary"), "Origin");
  }
}

TEST_F(RoutesTest, OtherOriginsGetNoCorsHeaders) {
  // These only resemble admitted origins: a local name or address as the start of a longer host,
  // the opaque "null", a port that is not a number, and another scheme. Matching by prefix would
  // let several of them through.
  for (const char* origin :
       {"http://example.com", "http://localhost.example.com", "http://127.0.0.1.nip.io:8149",
        "null", "http://localhost:80x", "ftp://localhost"}) {
    const auto response = call("GET", "/mqtt_list", "", {{"origin", origin}});
    // The request itself is still answered. Without the CORS headers it is the browser that keeps
    // the response from the page.
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("access-control-allow-origin"), "") << origin;
    EXPECT_EQ(response.header("access-control-allow-credentials"), "") << origin;
  }
}

TEST_F(RoutesTest, AnswersPreflights) {
  // A preflight is a question about a later request, so it gets 204 and no body, and must not
  // count as an upload.
  const auto allowed = call("OPTIONS", "/api/v1/alarm/update_defs", "",
                            {{"origin", "http://localhost:8080"},
                             {"access-control-request-method", "POST"},
                             {"access-control-request-headers", "content-type,x-requested-with"}});
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(allowed.body, "");
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:8080");
  EXPECT_EQ(allowed.header("access-control-allow-credentials"), "true");
  // The requested headers are returned as asked, not checked against a fixed list here.
  EXPECT_EQ(allowed.header("access-control-allow-headers"), "content-type,x-requested-with");
  EXPECT_NE(allowed.header("access-control-allow-methods").find("POST"), std::string_view::npos);

  const auto refused =
      call("OPTIONS", "/mqtt_list", "",
           {{"origin", "http://evil.test"}, {"access-control-request-method", "GET"}});
  // A refusal has the same status as a permission; only the missing headers tell the browser not
  // to send the real request.
  EXPECT_EQ(refused.status, 204u);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "");
  EXPECT_EQ(refused.header("access-control-allow-methods"), "");
}

TEST_F(RoutesTest, UnknownPathsAndWrongMethods) {
  EXPECT_EQ(call("GET", "/nothing").status, 404u);
  // Paths are matched exactly, so a trailing slash makes another, unknown path.
  EXPECT_EQ(call("GET", "/mqtt_list/").status, 404u);
  const auto wrong = call("POST", "/mqtt_list");
  EXPECT_EQ(wrong.status, 405u);
  // A known path with the wrong method gives 405 and names the method that works, while an unknown
  // path gives 404.
  EXPECT_EQ(wrong.header("allow"), "GET");
  EXPECT_EQ(call("GET", "/api/v1/alarm/update_defs").status, 405u);
}

TEST_F(RoutesTest, ListsCommandsByDeviceAndSequence) {
  // Commands are numbered from 1 in the order they are recorded, across all devices.
  state_.record_command("frontend/dev-1/command", R"({"action":"update","data":{"data_2000":5}})",
                        1);
  // A body that is not JSON is kept as text, and its "json" field is null.
  state_.record_command("frontend/dev-2/command", "plain text", 2);
  // This device is not in the options, yet its command is listed too; the id is taken from the
  // topic.
  state_.record_command("frontend/stranger/command", "{}", 3);

  const auto all = json(call("GET", "/debug/commands"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["seq"], 1);
  EXPECT_EQ(all[0]["device"], "dev-1");
  EXPECT_EQ(all[0]["topic"], "frontend/dev-1/command");
  EXPECT_EQ(all[0]["json"]["data"]["data_2000"], 5);
  EXPECT_EQ(all[1]["body"], "plain text");
  EXPECT_EQ(all[1]["json"], Json(nullptr));
  EXPECT_EQ(all[2]["device"], "stranger");

  // "after" excludes the number given. after=1 leaves 2 and 3, and the device filter then drops 3,
  // which belongs to "stranger".
  const auto later = json(call("GET", "/debug/commands?after=1&device=dev-2"));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["seq"], 2);
  // Asking past the last command gives an empty list, so a caller can poll with the highest number
  // it has seen.
  EXPECT_EQ(json(call("GET", "/debug/commands?after=3")).size(), 0u);
  // A negative number is a bad request and is not treated as "from the start".
  EXPECT_EQ(call("GET", "/debug/commands?after=-1").status, 400u);

  // The command reached the device: its level is what the login told it.
  const auto devices = json(call("GET", "/debug/devices"));
  EXPECT_EQ(devices[0]["level"], 5);
  // Commands alone produce no data message; last_data stays null until next_data has run.
  EXPECT_EQ(devices[0]["last_data"], Json(nullptr));
}

TEST_F(RoutesTest, BinaryCommandBodiesDoNotBreakTheListing) {
  // The explicit length of 4 is needed because the bytes include a zero, where a plain C string
  // would end. 0xff and 0xfe are not valid UTF-8, on which nlohmann's dump throws by default.
  state_.record_command("frontend/dev-1/command", std::string("\xff\xfe\x00z", 4), 1);
  const auto response = call("GET", "/debug/commands");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(json(response).size(), 1u);
}

TEST_F(RoutesTest, StatusAndLastData) {
  // 0.5 is the time on the curves and 42 the timestamp, which comes back below as last_data's
  // "time".
  state_.next_data(0.5, 42);
  // The published count is reported by the caller: next_data only builds the messages and does not
  // know whether they were sent.
  state_.count_published(2);
  state_.set_mqtt_connected(true);
  const auto status = json(call("GET", "/debug/status"));
  EXPECT_EQ(status["mqtt_connected"], true);
  EXPECT_EQ(status["published"], 2);
  const auto devices = json(call("GET", "/debug/devices"));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["last_data"]["uuid"], "dev-2");
  EXPECT_EQ(devices[1]["last_data"]["time"], 42);
}

TEST_F(RoutesTest, APausedDeviceSendsNoDataUntilResumed) {
  // Every call of this lambda asks for a new round of messages and keeps only the topics, in
  // device order.
  const auto topics = [&] {
    std::vector<std::string> out;
    for (const auto& message : state_.next_data(1.0, 1000)) {
      out.push_back(message.topic);
    }
    return out;
  };
  // The device may be named in the query, as here, or in a form body, as in the resume call below.
  EXPECT_EQ(json(call("POST", "/debug/pause?device=dev-1")),
            Json::parse(R"({"device":"dev-1","paused":true})"));
  EXPECT_EQ(topics(), std::vector<std::string>{"frontend/dev-2/data"});
  // A paused device stays in the list and is only marked; just its data messages stop.
  EXPECT_EQ(json(call("GET", "/debug/devices"))[0]["paused"], true);

  EXPECT_EQ(call("POST", "/debug/resume", "device=dev-1",
                 {{"content-type", "application/x-www-form-urlencoded"}})
                .status,
            200u);
  EXPECT_EQ(topics(), (std::vector<std::string>{"frontend/dev-1/data", "frontend/dev-2/data"}));

  // An unknown device gives 404, a missing name 400, and GET 405, since pausing changes state.
  EXPECT_EQ(call("POST", "/debug/pause?device=dev-9").status, 404u);
  EXPECT_EQ(call("POST", "/debug/pause").status, 400u);
  EXPECT_EQ(call("GET", "/debug/pause?device=dev-1").status, 405u);
}

TEST(CommandTopicTest, TakesTheDeviceIdOfCommandTopicsOnly) {
  EXPECT_EQ(command_topic_device("frontend/a-1/command"), "a-1");
  // An empty id, an extra level, another last part and another prefix are all turned down, so such
  // topics are not taken for commands.
  EXPECT_EQ(command_topic_device("frontend//command"), std::nullopt);
  EXPECT_EQ(command_topic_device("frontend/a/b/command"), std::nullopt);
  EXPECT_EQ(command_topic_device("frontend/a/data"), std::nullopt);
  EXPECT_EQ(command_topic_device("backend/a/command"), std::nullopt);
}

#ifdef LUMIVAR_HAVE_SERVER_CORS
// Built only when the server's CORS header is available. It checks one direction: each origin the
// server admits must pass here too, while origins admitted only by the simulator go unnoticed.
TEST(ViewerOriginTest, AdmitsEveryOriginTheLocalServerAdmits) {
  for (const auto origin : lumivar::server::kAllowedOrigins) {
    EXPECT_TRUE(viewer_origin(origin)) << origin;
  }
}
#endif

}  // namespace
}  // namespace forwarder_sim
