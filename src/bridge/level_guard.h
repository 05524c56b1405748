// The login level reaches a device only from a login: browser frames that would set it are held
// back from the device's command topic.
#pragma once

#include <string_view>

#include "bridge/tunnel.h"

namespace lumivar::bridge {

// The member of a command's "data" object that tells a device the operator's login level.
inline constexpr std::string_view kLoginLevelKey = "data_2000";

// Whether `frame` is a JSON object whose "data" object has the member kLoginLevelKey. Member
// names are compared after unescaping and without regard to case, and every occurrence of a
// repeated name counts, since devices read frames more leniently than this program does. A frame
// that is no JSON at all never sets the level; one that breaks off after setting it does.
bool sets_login_level(std::string_view frame);

// For the device hub, before a browser frame is queued for `tunnel`'s device: true when the
// frame sets the login level and was therefore dropped (logged, and counted by the tunnel).
bool refuse_login_level_frame(std::string_view frame, MQTunnel& tunnel);

}  // namespace lumivar::bridge
