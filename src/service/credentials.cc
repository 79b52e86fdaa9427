#include "service/credentials.h"

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "service/credentials_json.h"

namespace korvane {

namespace {

constexpr const char* kNotEnrolled = "agent non associé; lancez korvane-home-agent --enroll";
constexpr const char* kInvalidLocal = "identifiants locaux invalides";
constexpr const char* kInvalidReceived = "identifiants reçus invalides";

// Whether the settings name the identity themselves: both override variables set.
bool overridden(const Settings& settings) {
  return !settings.PublicID.empty() && !settings.Token.empty();
}

}  // namespace

bool validCredentials(const credentials& pair) {
  return pair.PublicID.starts_with("home_") && !pair.Token.empty();
}

Result<void> readCredentials(const Json& value, credentials& into) {
  if (auto ok = expectObject(value, "credentials"); !ok) return ok;
  if (auto ok = readText(value, "public_id", into.PublicID); !ok) return ok;
  return readText(value, "token", into.Token);
}

std::string credentialsPath(const Settings& settings) {
  return joinPath(settings.StateDir, "credentials.json");
}

Result<StoredCredentials> readStoredCredentials(const Settings& settings) {
  auto content = readFileIfPresent(credentialsPath(settings), Links::kRefuse);
  if (!content) return fail(std::move(content.error()));
  return StoredCredentials{.Content = std::move(*content)};
}

Result<credentials> loadCredentials(const Settings& settings) {
  // With the override the file is not read at all. A file that cannot be read, or a link in its
  // place (never followed), is no identity: it reads as none.
  if (overridden(settings)) return credentialsIn(settings, {});
  auto stored = readStoredCredentials(settings);
  return credentialsIn(settings, stored ? *stored : StoredCredentials{});
}

Result<credentials> credentialsIn(const Settings& settings, const StoredCredentials& stored) {
  if (overridden(settings)) {
    return credentials{.PublicID = settings.PublicID, .Token = settings.Token};
  }
  if (!stored.Content) return fail(kNotEnrolled);
  auto value = parseJson(*stored.Content, /*allowTrailing=*/false);
  credentials pair;
  if (!value || !readCredentials(*value, pair) || !validCredentials(pair)) {
    return fail(kInvalidLocal);
  }
  return pair;
}

Result<void> saveCredentials(const Settings& settings, const std::string& publicId,
                             const std::string& token,
                             const std::optional<StoredCredentials>& over) {
  credentials pair{.PublicID = publicId, .Token = token};
  if (!validCredentials(pair)) return fail(kInvalidReceived);
  const std::string& dir = settings.StateDir;
  if (auto made = makeDirs(dir); !made) return made;

  JsonWriter writer;
  writer.beginObject();
  writer.key("public_id");
  writer.string(pair.PublicID);
  writer.key("token");
  writer.string(pair.Token);
  writer.endObject();

  // A -enroll process and the agent's web pairing may save at the same moment: the lock keeps
  // their temporary files from mixing, and a save over what it began from from seeing anything
  // but the file it replaces; replaceFile keeps readers from seeing a part.
  DirectoryLock lock(dir);
  if (over) {
    // A file that cannot be read now is not known to be what the pairing began from either.
    auto now = readStoredCredentials(settings);
    if (!now || *now != *over) return fail(std::string(kPairedMeanwhile));
  }
  return replaceFile(credentialsPath(settings), writer.Out);
}

}  // namespace korvane
