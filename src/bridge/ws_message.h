// The envelope on the device message queues, and the process-wide queues themselves.
#pragma once

#include <string>

#include "bridge/bounded_queue.h"

namespace lumivar::bridge {

struct WSMessage {
  std::string ID;           // device id
  std::string Destination;  // broker address as the browser gives it
  std::string Payload;      // a JSON text, passed on unchanged
};

inline constexpr std::size_t kDeviceQueueCapacity = 1024;
inline constexpr std::size_t kCurrentFeedCapacity = 1000;

using MessageQueue = BoundedQueue<WSMessage>;
using ByteQueue = BoundedQueue<std::string>;

}  // namespace lumivar::bridge
