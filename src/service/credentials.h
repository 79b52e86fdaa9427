// The device's identity with the service, stored in credentials.json in the state directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// What credentials.json held when it was read: its bytes, or none when there was no file. A
// pairing started from the page keeps what it began from, and stores only over the same.
struct StoredCredentials {
  std::optional<std::string> Content{};  // the file's bytes, never printed; none: no file
  bool operator==(const StoredCredentials&) const = default;
};

// credentials.json as it is now, read without following a link or updating its access time.
// Fails with the platform's error when something stands there that cannot be read: not
// permitted, a directory, a symbolic link, an I/O error.
Result<StoredCredentials> readStoredCredentials(const Settings& settings);

// The identity in force: the settings' PublicID and Token when both are set (taken as they are),
// otherwise the credentials file. Fails with "agent non associé; lancez
// korvane-home-agent --enroll" when the file cannot be read (a symbolic link in its place is never
// followed and counts as unreadable), and with "identifiants locaux invalides" when it is not
// exactly one JSON object whose public_id begins with "home_" and whose token is not empty.
Result<credentials> loadCredentials(const Settings& settings);

// The identity in force were credentials.json to hold `stored`: as loadCredentials, "agent non
// associé; …" when it holds no file.
Result<credentials> credentialsIn(const Settings& settings, const StoredCredentials& stored);

// The failure of a save over credentials that changed meanwhile (see saveCredentials).
inline constexpr std::string_view kPairedMeanwhile = "Ce NAS a été associé autrement entre-temps.";

// Validates the pair (public id beginning with "home_", token not empty; otherwise "identifiants
// reçus invalides" and nothing is touched), creates the state directory (0700) when missing, and
// replaces the file as a whole with {"public_id":...,"token":...} at mode 0600. Writers in this
// and other processes are serialised by a lock on the state directory; the file and the rename
// are flushed to disk. With `over`, the file is replaced only when, under that lock, it still
// holds exactly over's bytes (still no file when over holds none); otherwise nothing is touched
// and the save fails with kPairedMeanwhile. Platform errors pass through unchanged.
Result<void> saveCredentials(const Settings& settings, const std::string& publicId,
                             const std::string& token,
                             const std::optional<StoredCredentials>& over = std::nullopt);

}  // namespace korvane
