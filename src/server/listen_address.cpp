/*
 * Turns the listen setting into a checked host and port, and back into a URL for a local browser.
 * listen_address_from_environment obtains the text through the caller's lookup and hands it to
 * parse_listen_address, which splits it, checks both halves and returns either a complete
 * ListenAddress or an error quoting the text. The host is stored without brackets, so local_url
 * puts them back for IPv6.
 */
#include "server/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace lumivar::server {

std::string ListenAddress::local_url() const {
  std::string host_text = host;
  if (host_text.empty() || host_text == "0.0.0.0" || host_text == "::") {
    host_text = "127.0.0.1";
  } else if (host_text.find(':') != std::string::npos) {
    host_text = "[" + host_text + "]";
  }
  return "http://" + host_text + ":" + std::to_string(port);
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return make_error(std::string(kListenVariable) + " \"" + std::string(text) +
                      "\": " + std::string(why));
  };
  // The last colon separates the port, so "[::1]:8149" splits into "[::1]" and "8149".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port (write host:port, or :port for every interface)");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return fail("unclosed [ in the host");
    }
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) {
      return fail("only IPv6 addresses go in brackets");
    }
  } else if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 host goes in brackets, as in [::1]:8149");
  }
  if (!host.empty()) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
      return fail("the host is not an IP address");
    }
  }

  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the `end` check is what refuses "80x". A value
  // such as 65536 fits in `unsigned` and is caught by the range check, before the narrowing cast
  // below could turn it into 0.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return fail("the port is not a number from 1 to 65535");
  }
  return ListenAddress{.host = std::string(host),
                       .port = static_cast<std::uint16_t>(port),
                       .text = std::string(text)};
}

Result<ListenAddress> listen_address_from_environment(
    const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup(kListenVariable);
  if (value == nullptr || *value == '\0') {
    return parse_listen_address(kDefaultListen);
  }
  return parse_listen_address(value);
}

}  // namespace lumivar::server
