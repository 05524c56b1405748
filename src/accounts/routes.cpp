// The HTTP routes of the accounts.
#include "accounts/routes.h"

#include <memory>

namespace lumivar::accounts {

namespace http = server::http;

void register_routes(server::Router& router, Accounts& accounts, const Notifier& notify,
                     audit::Audit& audit) {
  // Every stored handler holds a copy of this pointer, so the one AccountApi lives as long as the
  // router keeps any of them.
  auto api = std::make_shared<AccountApi>(accounts, notify, audit);
  auto route = [&router, api](http::verb method, std::string_view pattern,
                              void (AccountApi::*handler)(server::Request&, server::Reply&),
                              const server::RouteOptions& options = {}) {
    // The stored lambda copies api and handler and takes nothing from route itself, which ends
    // with this function.
    router.add(
        method, pattern,
        [api, handler](server::Request& request, server::Reply& reply) {
          ((*api).*handler)(request, reply);
        },
        options);
  };
  // Routes that hash passwords run in a room of their own.
  const server::RouteOptions hashing{.room = server::Room::hashing};
  // Listing and logging out pass no options and so get the default RouteOptions; the other three
  // name the hashing room.
  route(http::verb::get, "/api/v1/user/list", &AccountApi::userList);
  route(http::verb::post, "/api/v1/user/update", &AccountApi::userUpdate, hashing);
  route(http::verb::post, "/api/v1/user/login", &AccountApi::userLogin, hashing);
  route(http::verb::post, "/api/v1/user/logout", &AccountApi::userLogout);
  route(http::verb::post, "/api/v1/user/change_password", &AccountApi::userChangePassword, hashing);
}

}  // namespace lumivar::accounts
