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

Result<credentials> loadCredentials(const Settings& settings) {
  if (!settings.PublicID.empty() && !settings.Token.empty()) {
    return credentials{.PublicID = settings.PublicID, .Token = settings.Token};
  }

  // A link in place of the file is not the device's identity: never followed, it reads as none.
  auto content = readFile(credentialsPath(settings), Links::kRefuse);
  if (!content) return fail(kNotEnrolled);
  auto value = parseJson(*content, /*allowTrailing=*/false);
  credentials stored;
  if (!value || !readCredentials(*value, stored) || !validCredentials(stored))
    return fail(kInvalidLocal);
  return stored;
}

Result<void> saveCredentials(const Settings& settings, const std::string& publicId,
                             const std::string& token) {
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
  // their temporary files from mixing; replaceFile keeps readers from seeing a part.
  DirectoryLock lock(dir);
  return replaceFile(credentialsPath(settings), writer.Out);
}

}  // namespace korvane
