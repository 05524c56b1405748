// The text form of date-time columns in hmi.db. Rows hold json::DateTime, the program's one
// date-time type, so the same value travels into JSON replies as RFC 3339 unchanged.
#pragma once

#include <string>
#include <string_view>

#include "app/result.h"
#include "json/date_time.h"

namespace lumivar::store {

using DateTime = json::DateTime;

// The stored form: "2025-01-07 09:15:02.5+08:00", the wall time in the value's own offset. The
// fraction appears only when it is not zero, with trailing zeros dropped; a zero offset is
// written +00:00. Seconds of an offset are dropped.
std::string format_stored(const DateTime& value);

// Reads a date-time column. Besides the stored form it accepts "T" in place of the space, no
// zone offset (UTC), no fraction, no seconds, and a bare date.
Result<DateTime> parse_stored(std::string_view text);

}  // namespace lumivar::store
