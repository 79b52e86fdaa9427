#include "cloud.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string_view>

#include "base/json_writer.h"
#include "base/text.h"

namespace korvane::devcloud {

namespace {

// No trailing slash, unlike kDevices: this is both the create path itself and the prefix of the
// per-enrollment calls, for which handleRequest checks the slash separately.
constexpr std::string_view kEnrollments = "/api/korvane-home/v1/enrollments";
constexpr std::string_view kDevices = "/api/korvane-home/v1/devices/";
constexpr std::string_view kHeartbeats = "/heartbeats";
constexpr std::string_view kAcknowledge = "/acknowledge";

// Manual codes leave out I, O, 0 and 1, which users mistype.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// No package file exists here, so the manifest carries a fixed digest (that of empty input).
constexpr std::string_view kPackageDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// `length` characters drawn uniformly from `alphabet` by the system's random source.
std::string randomText(std::string_view alphabet, size_t length) {
  std::random_device source;
  // Both bounds are inclusive, hence the -1: the 32 characters of kCodeAlphabet give indexes 0 to
  // 31. An empty alphabet would wrap the upper bound around, so callers must pass at least one
  // character.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) text += alphabet[pick(source)];
  return text;
}

std::string randomHex(size_t length) { return randomText("0123456789abcdef", length); }

// Control characters become "?", so that every event stays on one line.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of UTF-8 text above 0x7F would be negative
    // there, compare below 0x20 and turn into "?". With it, a name with accents passes through
    // unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

httpAnswer json(int status, const JsonWriter& writer) {
  return {status, "application/json", writer.Out, {}};
}

// {"<name>":"<value>"} with the given status.
httpAnswer jsonMessage(int status, std::string_view name, std::string_view value) {
  JsonWriter w;
  w.beginObject();
  w.key(name);
  w.string(value);
  w.endObject();
  return json(status, w);
}

httpAnswer notFound() { return jsonMessage(404, "error", "not found"); }
httpAnswer unauthorized() { return jsonMessage(401, "error", "unauthorized"); }
httpAnswer badRequest(std::string_view why) { return jsonMessage(400, "error", why); }
// Uses the "status" key rather than "error", so a client polling an enrollment reads "pending",
// "approved" and "expired" from the same member.
httpAnswer expired() { return jsonMessage(410, "status", "expired"); }

// Whether the Authorization header carries exactly `token` as its bearer token.
bool bearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // An empty token matches nothing; otherwise a bare "Bearer " header would equal it. The length
  // test keeps the substr calls below within the header.
  if (token.empty() || header.size() < kScheme.size()) return false;
  // The scheme's letter case is free but the token's is not: "bearer ab12" matches the token
  // "ab12", "Bearer AB12" does not.
  return equalsIgnoreCase(header.substr(0, kScheme.size()), kScheme) &&
         header.substr(kScheme.size()) == token;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; formDecode tests for that before it
// combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%41" is "A"; a "%" not followed by two hex digits stays as is.
std::string formDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, "A". The two digits are then skipped, so decoded text
      // is never decoded again: "%2541" gives "%41".
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `name` in a query string ("code=ABCD-2345&x=1"); none when absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  for (std::string_view pair : split(query, '&')) {
    size_t equals = pair.find('=');
    // Without "=" the position is npos and substr takes the whole pair, so "code" alone is a key
    // with an empty value. That differs from an absent key, which gives none.
    std::string_view key = pair.substr(0, equals);
    if (formDecode(key) != name) continue;
    return equals == std::string_view::npos ? "" : formDecode(pair.substr(equals + 1));
  }
  return std::nullopt;
}

// Whether the enrollment counts as approved at `now`: from its explicit approval on, else from its
// creation plus the automatic delay (never with a negative delay, nor when that falls at or after
// its expiry).
bool isApproved(const enrollmentRecord& e, const cloudSettings& settings, Clock::time_point now) {
  // An explicit approval takes precedence and has no expiry test, so an enrollment once approved
  // stays approved after ExpiresAt.
  if (e.ApprovedAt) return *e.ApprovedAt <= now;
  if (settings.ApproveAfter < std::chrono::seconds(0)) return false;
  Clock::time_point automatic = e.CreatedAt + settings.ApproveAfter;
  // With a delay of 5 s and a lifetime of 600 s, approval starts 5 s after creation and still
  // holds at 700 s, even if nobody asked before. With a delay of 600 s it never starts, because
  // the automatic time must lie before the expiry.
  return automatic <= now && automatic < e.ExpiresAt;
}

// Hands out the device credentials the first time an approval is seen; later calls keep them.
void issueCredentials(cloudState& state, enrollmentRecord& e, std::vector<std::string>& events) {
  // A filled PublicId marks the credentials as issued. This makes the call repeatable: each later
  // status poll returns the same id and token, and the "approved" event appears once.
  if (!e.PublicId.empty()) return;
  do {
    e.PublicId = "home_" + randomHex(16);
  } while (state.DeviceTokens.contains(e.PublicId));
  e.Token = randomHex(32);
  state.DeviceTokens[e.PublicId] = e.Token;
  events.push_back("enrollment " + e.Id + " approved");
}

httpAnswer createEnrollment(cloudState& state, const cloudSettings& settings,
                            const httpRequest& request, Clock::time_point now) {
  // Everything is checked before a record is made, so a rejected body leaves the state untouched.
  auto body = parseJson(request.Body, false);
  if (!body || !body->is_object()) return badRequest("body must be a JSON object");
  auto name = body->find("agent_name");
  auto architecture = body->find("architecture");
  if (name == body->end() || !name->is_string() || architecture == body->end() ||
      !architecture->is_string()) {
    return badRequest("agent_name and architecture must be texts");
  }

  enrollmentRecord e;
  e.AgentName = name->get<std::string>();
  e.CreatedAt = now;
  e.ExpiresAt = now + settings.ExpireAfter;
  do {
    e.Id = "enr_" + randomHex(16);
  } while (state.Enrollments.contains(e.Id));
  e.ClaimToken = randomHex(32);
  // Codes must be unique among all stored enrollments, expired ones included, because approve
  // takes the first record whose code matches. The exact comparison is enough although approve
  // ignores case, since the alphabet has no lower-case letters.
  do {
    e.ManualCode = randomText(kCodeAlphabet, 4) + "-" + randomText(kCodeAlphabet, 4);
  } while (std::ranges::any_of(state.Enrollments, [&](const auto& entry) {
    return entry.second.ManualCode == e.ManualCode;
  }));

  JsonWriter w;
  w.beginObject();
  w.key("enrollment");
  w.beginObject();
  w.key("id");
  w.string(e.Id);
  w.key("claim_token");
  w.string(e.ClaimToken);
  w.key("manual_code");
  w.string(e.ManualCode);
  w.key("expires_at");
  w.string(formatUtcSeconds(e.ExpiresAt));
  w.endObject();
  w.endObject();
  httpAnswer answer = json(201, w);
  answer.Events.push_back("enrollment " + e.Id + " for \"" + printable(e.AgentName) + "\": code " +
                          e.ManualCode);
  // Comes last because the move empties the record's texts, which the answer and its event have
  // already copied.
  state.Enrollments[e.Id] = std::move(e);
  return answer;
}

httpAnswer enrollmentStatus(cloudState& state, const cloudSettings& settings, enrollmentRecord& e,
                            Clock::time_point now) {
  // Approval is tested before expiry: an approved enrollment still hands out its credentials after
  // ExpiresAt, and only an unapproved one turns from "pending" to 410.
  if (!isApproved(e, settings, now)) {
    return now >= e.ExpiresAt ? expired() : jsonMessage(200, "status", "pending");
  }
  std::vector<std::string> events;
  issueCredentials(state, e, events);
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.string("approved");
  w.key("credentials");
  w.beginObject();
  w.key("public_id");
  w.string(e.PublicId);
  w.key("token");
  w.string(e.Token);
  w.endObject();
  w.endObject();
  httpAnswer answer = json(200, w);
  answer.Events = std::move(events);
  return answer;
}

// The calls under /api/korvane-home/v1/enrollments/: `rest` is "<id>" (status, GET) or
// "<id>/acknowledge" (POST).
httpAnswer enrollmentCall(cloudState& state, const cloudSettings& settings,
                          const httpRequest& request, std::string_view rest,
                          Clock::time_point now) {
  bool acknowledge = rest.ends_with(kAcknowledge);
  std::string_view id = acknowledge ? rest.substr(0, rest.size() - kAcknowledge.size()) : rest;
  std::string_view method = acknowledge ? "POST" : "GET";
  // A wrong method gets the same 404 as a malformed id. The slash test rejects deeper paths, such
  // as "<id>/other", before the lookup.
  if (id.empty() || id.find('/') != std::string_view::npos || request.Method != method) {
    return notFound();
  }
  auto found = state.Enrollments.find(std::string(id));
  if (found == state.Enrollments.end()) return notFound();
  enrollmentRecord& e = found->second;
  // The claim token from the create answer guards both calls. An unknown id has already been
  // answered with 404, so 401 means that the enrollment exists but the token differs.
  if (!bearerMatches(request.Authorization, e.ClaimToken)) return unauthorized();
  if (!acknowledge) return enrollmentStatus(state, settings, e, now);
  // Acknowledging changes nothing in the state, so a repeated call gets the same 204 and prints
  // its event again.
  return {204, "", "", {"enrollment " + e.Id + " acknowledged"}};
}

// POST /dev/approve?id=<id> or ?code=<manual code> (any letter case): approves at once.
httpAnswer approve(cloudState& state, const cloudSettings& settings, std::string_view query,
                   Clock::time_point now) {
  auto id = queryValue(query, "id");
  auto code = queryValue(query, "code");
  auto wanted = [&](const auto& entry) {
    // An id takes precedence: when both are given, the code is ignored. With neither, nothing
    // matches and the answer is 404.
    return id ? entry.first == *id : code && equalsIgnoreCase(entry.second.ManualCode, *code);
  };
  auto found = std::ranges::find_if(state.Enrollments, wanted);
  if (found == state.Enrollments.end()) return notFound();
  enrollmentRecord* e = &found->second;

  httpAnswer answer = jsonMessage(200, "approved", e->Id);
  // An enrollment already approved, by the delay or an earlier call, keeps its approval time and
  // is answered with 200 again. Only an unapproved one can be refused as expired.
  if (!isApproved(*e, settings, now)) {
    if (now >= e->ExpiresAt) return expired();
    e->ApprovedAt = now;
  }
  // Issued here rather than at the next poll, so the device can be revoked by id straight away.
  // The answer names only the enrollment; the agent gets the credentials from its status call.
  issueCredentials(state, *e, answer.Events);
  return answer;
}

// POST /dev/revoke?id=<public id> withdraws that device's token; without an id, every device's.
// Answers {"revoked":[<public ids>]}, the ids that the call names.
httpAnswer revoke(cloudState& state, std::string_view query) {
  std::vector<std::string> named;
  if (auto id = queryValue(query, "id")) {
    if (!state.DeviceTokens.contains(*id)) return notFound();
    named.push_back(*id);
  } else {
    for (const auto& device : state.DeviceTokens) named.push_back(device.first);
  }
  JsonWriter w;
  w.beginObject();
  w.key("revoked");
  w.beginArray();
  httpAnswer answer;
  for (const std::string& id : named) {
    w.string(id);
    if (state.Revoked.insert(id).second) answer.Events.push_back("device " + id + " revoked");
  }
  w.endArray();
  w.endObject();
  answer.Status = 200;
  answer.ContentType = "application/json";
  answer.Body = w.Out;
  return answer;
}

// Checks go from device to token to body: 404 for an unknown id, 401 for a wrong or revoked token,
// 400 for a body that is no JSON object. An accepted heartbeat is not stored; it leaves only its
// summary line as an event.
httpAnswer heartbeatCall(cloudState& state, const httpRequest& request, std::string_view publicId) {
  auto device = state.DeviceTokens.find(std::string(publicId));
  if (device == state.DeviceTokens.end()) return notFound();
  if (!bearerMatches(request.Authorization, device->second) ||
      state.Revoked.contains(device->first))
    return unauthorized();
  auto record = parseJson(request.Body, false);
  if (!record || !record->is_object()) return badRequest("body must be a JSON object");
  return {202, "", "", {heartbeatSummary(device->first, *record)}};
}

// The member `key` of `object` as display text; "-" when absent, null or not a number.
std::string numberText(const Json& object, std::string_view key) {
  auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_number()) return "-";
  // Integers skip the conversion to double and are dumped as their own digits, so large counters
  // keep their exact value.
  if (member->is_number_float()) return formatJsonNumber(member->get<double>());
  return member->dump();
}

// "67%" style: the number followed by its unit, or "-" alone.
std::string withUnit(const std::string& number, std::string_view unit) {
  // Relies on numberText's "-" for a missing value, so that the summary shows "temp=-" and not
  // "temp=-°C".
  return number == "-" ? number : number + std::string(unit);
}

// Joins the volumes as "data:67%,backup:12%". A bad entry keeps its place instead of spoiling the
// line: "?" for one that is no object, "?:67%" without a usable name, "data:-" without a usable
// percentage.
std::string volumesText(const Json& record) {
  auto volumes = record.find("volumes");
  if (volumes == record.end() || !volumes->is_array() || volumes->empty()) return "-";
  std::string text;
  for (const Json& volume : *volumes) {
    if (!text.empty()) text += ",";
    if (!volume.is_object()) {
      text += "?";
      continue;
    }
    auto name = volume.find("name");
    text += name != volume.end() && name->is_string() ? printable(name->get<std::string>()) : "?";
    text += ":" + withUnit(numberText(volume, "used_percent"), "%");
  }
  return text;
}

}  // namespace

std::string heartbeatSummary(const std::string& publicId, const Json& record) {
  // Static because sub returns a reference: a missing section yields this empty object, in which
  // each lookup then gives "-".
  static const Json kNone = Json::object();
  auto sub = [&](std::string_view key) -> const Json& {
    auto member = record.find(std::string(key));
    return member != record.end() && member->is_object() ? *member : kNone;
  };
  // Nine characters keep "home_" and the first four hex digits, enough to tell devices apart in
  // the output.
  std::string id = publicId.size() > 9 ? publicId.substr(0, 9) + "…" : publicId;
  return "heartbeat " + printable(id) + " #" + numberText(record, "sequence") +
         " uptime=" + withUnit(numberText(record, "uptime_seconds"), "s") +
         " volumes=" + volumesText(record) +
         " temp=" + withUnit(numberText(record, "temperature_celsius"), "°C") +
         " load=" + numberText(sub("system"), "load_1m") +
         " mem=" + withUnit(numberText(sub("system"), "memory_used_percent"), "%") +
         " latency=" + withUnit(numberText(sub("connectivity"), "api_latency_ms"), "ms");
}

std::string releaseManifest(const cloudSettings& settings) {
  std::string package = settings.ReleaseVersion + "-1";
  JsonWriter w;
  w.beginObject();
  w.key("version");
  w.string(settings.ReleaseVersion);
  w.key("package_version");
  w.string(package);
  w.key("architecture");
  w.string("rtd1296");
  w.key("download_url");
  w.string("https://" + settings.WebHost + "/downloads/KorvaneHome-rtd1296-" + package + ".spk");
  w.key("sha256");
  w.string(kPackageDigest);
  w.endObject();
  return w.Out;
}

httpAnswer handleRequest(cloudState& state, const cloudSettings& settings,
                         const httpRequest& request, Clock::time_point now) {
  std::string_view target = request.Target;
  size_t mark = target.find('?');
  // Without a "?" the position is npos and substr returns the whole target. Both views point into
  // request.Target, so they hold for the length of this call.
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  bool get = request.Method == "GET";
  bool post = request.Method == "POST";

  if (get && path == "/health.php") {
    return {200, "text/plain; charset=utf-8", "ok", {}};
  }
  if (get && path == "/korvane-home-dsm-release.json") {
    return {200, "application/json", releaseManifest(settings), {}};
  }

  // Taken after the two routes above, which read no state, and held until the answer is complete.
  // The handlers keep references into the maps and check before they insert, so releasing it
  // midway would let another connection's thread change what they found.
  std::lock_guard lock(state.Lock);
  if (post && path == "/dev/approve") return approve(state, settings, query, now);
  if (post && path == "/dev/revoke") return revoke(state, query);
  if (post && path == kEnrollments) return createEnrollment(state, settings, request, now);
  // The slash test keeps a path such as ".../enrollmentsX" out. The bare path with a method other
  // than POST also fails it and ends in the 404 below.
  if (path.starts_with(kEnrollments) && path.substr(kEnrollments.size()).starts_with('/')) {
    return enrollmentCall(state, settings, request, path.substr(kEnrollments.size() + 1), now);
  }
  // The length test is needed because prefix and suffix can share a slash:
  // ".../v1/devices/heartbeats" passes both matches with 39 characters, while the two parts add up
  // to 40, and the subtraction below would wrap around. It also rules out an empty id.
  if (post && path.starts_with(kDevices) && path.ends_with(kHeartbeats) &&
      path.size() > kDevices.size() + kHeartbeats.size()) {
    std::string_view publicId =
        path.substr(kDevices.size(), path.size() - kDevices.size() - kHeartbeats.size());
    if (publicId.find('/') == std::string_view::npos)
      return heartbeatCall(state, request, publicId);
  }
  return notFound();
}

}  // namespace korvane::devcloud
