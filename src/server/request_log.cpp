// The parts of a request log line that come from the client, made safe to write.
#include "server/request_log.h"

#include <array>

#include "app/logger.h"
#include "server/form.h"

namespace lumivar::server {
namespace {

// Prepares client-supplied text for the request log: query values are masked by parameter name,
// and the host is escaped by the logger's own quoting. The names here are compared in decoded
// form.
constexpr std::array<std::string_view, 4> kSecretNames = {"password", "old_password",
                                                          "new_password", "token"};

bool secret(std::string_view raw_name) {
  // Decoding first means "pass%77ord" is recognised as "password". A name that cannot be decoded
  // matches nothing.
  auto name = percent_decode(raw_name, true);
  if (!name) {
    return false;
  }
  for (std::string_view s : kSecretNames) {
    if (*name == s) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string redacted_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return std::string(target);
  }
  std::string out(target.substr(0, question + 1));
  std::string_view rest = target.substr(question + 1);
  // Copies pair by pair, keeping order and the original encoding: "/x?token=a&b=1" becomes
  // "/x?token=***&b=1". A name without "=" has no value to mask.
  for (bool first = true;; first = false) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) {
      out += '&';
    }
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && secret(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string logged_host(std::string_view host) {
  std::string text = log::quoted(host);
  // Drops the surrounding quotes, since the log line supplies its own.
  return text.substr(1, text.size() - 2);
}

}  // namespace lumivar::server
