// The debug export: the debug panel's entries written to a text file on this computer.
#pragma once

#include <string>
#include <string_view>

#include "app/result.h"
#include "server/http.h"

namespace lumivar::shell {

// POST /api/v1/debug/export: writes the debug panel's entries to a text file.
void exportDebugData(server::Request& request, server::Reply& reply);

// One export line: "[2024-12-24 08:11:08.123] - <type> content\n" from an RFC 3339 timestamp,
// written in the zone the timestamp carries. An empty timestamp is the zero date-time.
Result<std::string> format_debug_line(std::string_view timestamp, std::string_view type,
                                      std::string_view content);

}  // namespace lumivar::shell
