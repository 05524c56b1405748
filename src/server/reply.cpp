// The JSON reply writer and the reply envelope.
#include "server/reply.h"

namespace lumivar::server {

// Builds the reply envelope as a JSON value, which write_response passes to write_json to be
// encoded into the body.
json::Value Response::to_json() const {
  json::Value v = json::Value::object();
  v["success"] = success;
  v["message"] = message;
  if (!data.empty()) {
    json::Value d = json::Value::object();
    for (const auto& [name, value] : data) {
      d[name] = value;
    }
    v["data"] = std::move(d);
  }
  return v;
}

void write_json(Reply& reply, const json::Value& value) {
  // Encoding comes first, so a failure leaves no partial body, only the error text.
  auto text = json::write(value);
  if (!text) {
    reply.headers.erase(http::field::content_type);
    reply.set_text(http::status::internal_server_error, text.error() + "\n");
    return;
  }
  std::string body = std::move(*text);
  body.push_back('\n');
  // The status must be set before this call: any other status keeps the content type the reply
  // already has.
  if (reply.status == http::status::ok) {
    reply.headers.set(http::field::content_type, "application/json");
  }
  reply.body = std::move(body);
}

void write_response(Reply& reply, const Response& response) {
  write_json(reply, response.to_json());
}

}  // namespace lumivar::server
