// Who may talk to the agent's loopback server, and by which name: only programs of the NAS's
// owner (the package's user, which runs the agent and, through DSM, index.cgi; and root), and
// only by the names that index.cgi and the agent's own tools use. Another user's program could
// otherwise read the pending pairing's code and pair the NAS with its own account, and a browser
// on the NAS led here by a foreign site's name (DNS rebinding) could read the status.
#pragma once

#include <sys/types.h>

#include "base/socket_owner.h"
#include "web/http_server.h"

namespace korvane {

// The names a request's Host may give, each followed by ":" and the port listened on.
inline constexpr const char* kServerNames[] = {"127.0.0.1", "localhost"};

// The agent's door: a connection is served only when the kernel (through `tables`) names root or
// `agentUser` as the owner of its client's socket; any other, and one whose owner cannot be
// found, gets 403 {"error":"Accès réservé au paquet Korvane Home."} without a byte of it read. A
// request whose Host is not one of kServerNames and the port gets 421
// {"error":"Requête refusée."}. Both answers are JSON answers as the routes' (errorResponse). The
// lookup it keeps is used on the server's thread alone.
HttpDoor agentDoor(const SocketTables& tables, uid_t agentUser);

}  // namespace korvane
