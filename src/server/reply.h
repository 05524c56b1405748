// The JSON reply writer and the reply envelope `Response`.
#pragma once

#include <map>
#include <string>

#include "json/writer.h"
#include "server/http.h"

namespace lumivar::server {

// The envelope of API replies: {"success":..,"message":..,"data":{..}}; "data" is left out
// when empty and its members are written sorted by name.
struct Response {
  bool success = true;
  std::string message;
  std::map<std::string, json::Value> data;

  static Response ok() { return Response{}; }
  static Response fail(std::string message) { return Response{false, std::move(message), {}}; }
  Response& with(std::string name, json::Value value) {
    data[std::move(name)] = std::move(value);
    return *this;
  }
  json::Value to_json() const;
};

// Writes `value` as the reply: compact JSON plus a newline, "Content-Type: application/json".
// The reply's status stands; a value that cannot be encoded gives 500 with the encoder's text.
void write_json(Reply& reply, const json::Value& value);

void write_response(Reply& reply, const Response& response);

}  // namespace lumivar::server
