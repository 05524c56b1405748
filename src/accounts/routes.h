// The HTTP routes of the accounts: "/api/v1/user/..." (handlers in account_api.h).
#pragma once

#include "accounts/account_api.h"
#include "accounts/accounts.h"
#include "audit/audit.h"
#include "server/router.h"

namespace lumivar::accounts {

// Registers the routes under "/api/v1/user/". `accounts` and `audit` must outlive the router.
void register_routes(server::Router& router, Accounts& accounts, const Notifier& notify,
                     audit::Audit& audit);

}  // namespace lumivar::accounts
