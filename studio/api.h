// The page's JSON API (documented in the README, section "Studio").
#pragma once

namespace httplib {
class Server;
}

namespace vaultrine::studio {

class session;

void routes(httplib::Server& server, session& s);

}  // namespace vaultrine::studio
