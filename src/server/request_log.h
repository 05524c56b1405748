// The parts of a request log line that come from the client, made safe to write.
#pragma once

#include <string>
#include <string_view>

namespace lumivar::server {

// The request target with the values of the query parameters password, old_password,
// new_password and token written as "***" (names compared after decoding, as forms read them).
std::string redacted_target(std::string_view target);

// The Host header as it appears inside the quoted request of a log line: escaped as every quoted
// log value is (quote, backslash, control characters, invalid UTF-8), so that it can neither end
// the quotes nor pass for another part of the line.
std::string logged_host(std::string_view host);

}  // namespace lumivar::server
