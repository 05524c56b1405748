// The simulator's log lines on standard error: one line each, with a timestamp, so that the
// output of a test or of the demo tells which peer said what.
#pragma once

#include <string_view>

namespace forwarder_sim::log {

void set_quiet(bool quiet);
void info(std::string_view text);
void error(std::string_view text);

}  // namespace forwarder_sim::log
