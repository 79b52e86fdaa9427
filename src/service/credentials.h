// The device's identity with the service, stored in credentials.json in the state directory.
#pragma once

#include <string>

#include "base/result.h"
#include "base/settings.h"

namespace korvane {

// The device identity handed out by the service on pairing.
struct credentials {
  std::string PublicID;  // "home_..."; part of the heartbeat path
  std::string Token;     // bearer token of the heartbeats; never printed
  bool operator==(const credentials&) const = default;
};

// Whether `pair` can be the device's identity: a public id beginning with "home_" and a token.
bool validCredentials(const credentials& pair);

// The state directory joined with "credentials.json", cleaned ("/x/var/" ->
// "/x/var/credentials.json").
std::string credentialsPath(const Settings& settings);

// The identity in force: the settings' PublicID and Token when both are set (taken as they are),
// otherwise the credentials file. Fails with "agent non associé; lancez
// korvane-home-agent --enroll" when the file cannot be read (a symbolic link in its place is never
// followed and counts as unreadable), and with "identifiants locaux invalides" when it is not
// exactly one JSON object whose public_id begins with "home_" and whose token is not empty.
Result<credentials> loadCredentials(const Settings& settings);

// Validates the pair (public id beginning with "home_", token not empty; otherwise "identifiants
// reçus invalides" and nothing is touched), creates the state directory (0700) when missing, and
// replaces the file as a whole with {"public_id":...,"token":...} at mode 0600. Writers in this
// and other processes are serialised by a lock on the state directory; the file and the rename
// are flushed to disk. Platform errors pass through unchanged.
Result<void> saveCredentials(const Settings& settings, const std::string& publicId,
                             const std::string& token);

}  // namespace korvane
