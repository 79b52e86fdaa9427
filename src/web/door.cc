#include "web/door.h"

#include <memory>

#include "web/api.h"

namespace korvane {

HttpDoor agentDoor(const SocketTables& tables, uid_t agentUser) {
  // One lookup for the server's life: a kernel that has shown it cannot answer is not asked again.
  auto owners = std::make_shared<SocketOwners>(tables);
  return HttpDoor{
      .Admits =
          [owners, agentUser](int fd) {
            std::optional<TcpEnds> ends = connectionEnds(fd);
            if (!ends) return false;
            // A client whose socket is gone or cannot be judged is refused: what cannot be
            // checked is not served.
            Result<std::optional<SocketOwner>> found = owners->farEnd(*ends);
            return found && *found &&
                   judgePeer(**found, agentUser, /*rootToo=*/true) == PeerVerdict::kOurs;
          },
      .Refused = errorResponse(403, "Accès réservé au paquet Korvane Home."),
      .Names = {std::begin(kServerNames), std::end(kServerNames)},
      .Misdirected = errorResponse(421, "Requête refusée."),
  };
}

}  // namespace korvane
