/*
 * Sets the close-on-exec flag on a single descriptor, or on those above 2 that a walk of
 * /proc/self/fd finds; an error in the walk just ends it.
 */
#include "app/descriptors.h"

#include <fcntl.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumivar {

void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // Negative flags mean that fcntl failed, as it does for a closed descriptor.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void keep_all_from_children() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    const auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err == std::errc() && last == name.data() + name.size() && fd > 2) {
      keep_from_children(fd);
    }
  }
}

}  // namespace lumivar
