// Form values of the requests the forwarder takes: URL queries, URL-encoded bodies and
// multipart bodies (browsers post FormData as the latter).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace forwarder_sim {

// Name to first value; later values of the same name are ignored.
using FormValues = std::map<std::string, std::string, std::less<>>;

// Decodes %XX escapes and, when `plus_is_space`, '+' as a blank. Malformed escapes are kept
// as they are.
std::string percent_decode(std::string_view text, bool plus_is_space);

// "a=1&b=two+words" -> {a: 1, b: two words}.
FormValues parse_urlencoded(std::string_view text);

// The parts of a multipart/form-data body that carry a name; file parts are taken as values
// too. Nothing when the content type has no boundary or the body does not follow it.
std::optional<FormValues> parse_multipart(std::string_view content_type, std::string_view body);

// The form of a request by its content type: URL-encoded or multipart body, then the query
// for names the body lacks.
std::optional<FormValues> parse_form(std::string_view content_type, std::string_view body,
                                     std::string_view query);

}  // namespace forwarder_sim
