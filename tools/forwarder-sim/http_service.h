// The HTTP listener of the simulated forwarder; its answers come from forwarder_routes.h.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "forwarder_state.h"

namespace forwarder_sim {

class HttpService {
 public:
  HttpService(boost::asio::io_context& io, ForwarderState& state);

  // Binds and starts accepting; an error text when the address cannot be bound.
  std::optional<std::string> listen(const std::string& host, std::uint16_t port);

  std::uint16_t port() const;

 private:
  boost::asio::io_context& io_;
  ForwarderState& state_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace forwarder_sim
