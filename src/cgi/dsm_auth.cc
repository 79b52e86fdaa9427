#include "cgi/dsm_auth.h"

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "cgi/cgi_bridge.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// A helper that prints more than this is not one of DSM's: its output is refused whole.
constexpr size_t kOutputCap = 64 * 1024;

// The lines of `text` without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result = split(text, '\n');
  for (std::string_view& line : result) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return result;
}

// "Content-Type: text/plain" and the like: a field name, then a colon.
bool looksLikeHeader(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    bool nameChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!nameChar) return false;
  }
  return true;
}

// The lines of a helper's output after its CGI header block, when it starts with one that a blank
// line closes; all of its lines otherwise.
std::vector<std::string_view> bodyLines(std::string_view output) {
  std::vector<std::string_view> all = lines(output);
  if (all.empty() || !looksLikeHeader(all.front())) return all;
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].empty()) return {all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end()};
    if (!looksLikeHeader(all[i])) break;
  }
  return all;
}

// A host and a port, as an Origin or a Host header names them.
struct Authority {
  std::string_view Host;  // a name, an IPv4 address or a bracketed IPv6 address
  int Port = 0;
};

// "nas:5000" -> {nas, 5000}, "[fe80::1]" -> {[fe80::1], defaultPort}; none for an empty host, a
// port that is not 1 to 65535 in decimal, user information or any byte that no host holds.
std::optional<Authority> authority(std::string_view text, int defaultPort) {
  bool bracketed = text.starts_with('[');
  size_t hostEnd = text.find(bracketed ? ']' : ':');
  if (bracketed && hostEnd == std::string_view::npos) return std::nullopt;
  hostEnd = bracketed ? hostEnd + 1 : std::min(hostEnd, text.size());
  std::string_view host = text.substr(0, hostEnd);
  std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  // Letters, digits and "-._~"; inside brackets an IPv6 address and its zone too.
  auto hostByte = [bracketed](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || (bracketed && (c == ':' || c == '%'));
  };
  if (inner.empty() || !std::all_of(inner.begin(), inner.end(), hostByte)) return std::nullopt;
  Authority result{.Host = host, .Port = defaultPort};
  std::string_view port = text.substr(hostEnd);
  if (port.empty()) return result;
  if (port[0] != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
  std::optional<unsigned> number = parseDigits<unsigned>(port.substr(1));
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  result.Port = static_cast<int>(*number);
  return result;
}

// Whether `origin` ("https://nas:5001") names the scheme, host and port the request was sent to.
bool sameOrigin(std::string_view origin, const CgiRequest& request) {
  if (!request.Host) return false;
  std::string_view ownScheme = request.Https ? "https" : "http";
  int ownDefault = request.Https ? 443 : 80;
  size_t separator = origin.find("://");
  if (separator == std::string_view::npos || origin.substr(0, separator) != ownScheme) {
    return false;
  }
  std::optional<Authority> theirs = authority(origin.substr(separator + 3), ownDefault);
  std::optional<Authority> ours = authority(*request.Host, ownDefault);
  return theirs && ours && theirs->Port == ours->Port && equalsIgnoreCase(theirs->Host, ours->Host);
}

// The process environment for a helper: this request's own, with `query` as its query string.
// The helper's standard input is /dev/null, so it is told of a GET with no body.
std::vector<std::string> helperEnvironment(const CgiRequest& request, std::string_view query) {
  std::vector<std::string> env;
  for (std::string_view variable : request.Environment) {
    std::string_view name = variable.substr(0, variable.find('='));
    if (name == "QUERY_STRING" || name == "REQUEST_METHOD" || name == "CONTENT_LENGTH" ||
        name == "CONTENT_TYPE") {
      continue;
    }
    env.emplace_back(variable);
  }
  env.push_back("QUERY_STRING=" + std::string(query));
  env.push_back("REQUEST_METHOD=GET");
  return env;
}

// Runs the helper at `path` for `request`, with `query` as its query string, and returns what it
// printed on standard output; none unless it exits with status 0 before `deadline` having printed
// no more than the cap.
std::optional<std::string> runHelper(const std::string& path, const CgiRequest& request,
                                     std::string_view query, Clock::time_point deadline) {
  Result<std::string> out = runProgram({.Path = path,
                                        .Environment = helperEnvironment(request, query),
                                        .Deadline = deadline,
                                        .OutputCap = kOutputCap});
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::optional<std::string> userFromAuthenticateOutput(std::string_view output) {
  std::vector<std::string_view> all = lines(output);
  size_t body = 0;
  if (!all.empty() && looksLikeHeader(all.front())) {
    for (; body < all.size() && !all[body].empty(); ++body) {
      std::string_view line = all[body];
      if (!looksLikeHeader(line)) return std::nullopt;
      size_t colon = line.find(':');
      if (equalsIgnoreCase(line.substr(0, colon), "Status")) {
        // "Status: 200" or "Status: 200 OK"; a helper that says otherwise names nobody.
        std::string_view status = trim(line.substr(colon + 1));
        if (status != "200" && !status.starts_with("200 ")) return std::nullopt;
      }
    }
    if (body == all.size()) return std::nullopt;  // the header block never ends
    ++body;
  }
  std::optional<std::string_view> name;
  for (; body < all.size(); ++body) {
    if (all[body].empty()) continue;
    if (name) return std::nullopt;  // a second name: which caller is this?
    name = all[body];
  }
  if (!name || trim(*name) != *name) return std::nullopt;
  for (char c : *name) {
    // No account name holds a control character, a colon or a slash.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ':' || c == '/') {
      return std::nullopt;
    }
  }
  return std::string(*name);
}

std::optional<std::string> tokenFromLoginOutput(std::string_view output) {
  std::vector<std::string_view> body = bodyLines(output);
  if (body.empty()) return std::nullopt;
  // The body runs from its first line to the end of the output.
  std::string_view text(body.front().data(), output.data() + output.size() - body.front().data());
  Result<Json> json = parseJson(text, true);
  if (!json || !json->is_object()) return std::nullopt;
  std::string token = stringMember(*json, "SynoToken");
  if (token.empty()) return std::nullopt;
  return token;
}

std::string percentEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      appendHex(out, byte, 2, /*upper=*/true);
    }
  }
  return out;
}

DsmAuthPaths dsmAuthPaths(const Settings& settings) {
  // Tests bring stand-ins for DSM's helpers and group file.
  const TestHookSettings& hooks = settings.TestHooks;
  DsmAuthPaths paths;
  paths.Authenticate = hooks.DsmAuthenticate.value_or(paths.Authenticate);
  paths.Login = hooks.DsmLogin.value_or(paths.Login);
  paths.Groups = hooks.DsmGroupFile.value_or(paths.Groups);
  return paths;
}

bool fromOwnPage(const CgiRequest& request) {
  if (request.Method == "GET" || request.Method == "HEAD") {
    // The page itself may be opened from anywhere (a link, a bookmark). Its routes answer the
    // NAS's data with the owner's session: another site's page gets none of it, whatever it loads
    // the answer as. Without Sec-Fetch-Site the browser tells nothing, and the answer's headers
    // keep it from another origin.
    if (cgiPath(request.Query) == "/" || !request.FetchSite) return true;
    return *request.FetchSite == "same-origin" || *request.FetchSite == "none";
  }
  // Another site's page can post text/plain or a form without the browser asking first, never
  // JSON; and index.cgi never grants the browser's question.
  if (!request.ContentType) return false;
  std::string_view type = *request.ContentType;
  if (!equalsIgnoreCase(trimBlanks(type.substr(0, type.find(';'))), "application/json")) {
    return false;
  }
  if (request.FetchSite) return *request.FetchSite == "same-origin";
  if (request.Origin) return sameOrigin(*request.Origin, request);
  return true;
}

bool isAdministrator(std::string_view groupFile, std::string_view user) {
  for (std::string_view line : split(groupFile, '\n')) {
    // name:password:gid:member,member
    if (!line.starts_with("administrators:")) continue;
    std::vector<std::string_view> parts = split(line, ':');
    if (parts.size() != 4 || parts[2].empty() ||
        !std::all_of(parts[2].begin(), parts[2].end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // DSM's user names ignore letter case, and its helper may print a name otherwise than the
    // group file stores it.
    for (std::string_view member : split(parts[3], ',')) {
      if (!member.empty() && equalsIgnoreCase(member, user)) return true;
    }
    return false;
  }
  return false;
}

std::optional<std::string> dsmUser(const CgiRequest& request, const DsmAuthPaths& paths) {
  Clock::time_point deadline = Clock::now() + paths.Limit;
  // The browser's X-SYNO-TOKEN header, else the token of the caller's session as DSM's login
  // helper gives it; without either the authenticate helper goes by the session cookie alone.
  std::optional<std::string> token = request.SynoToken;
  if (!token) {
    if (std::optional<std::string> login = runHelper(paths.Login, request, "", deadline)) {
      token = tokenFromLoginOutput(*login);
    }
  }
  std::string query = token ? "SynoToken=" + percentEncode(*token) : "";
  std::optional<std::string> output = runHelper(paths.Authenticate, request, query, deadline);
  if (!output) return std::nullopt;
  return userFromAuthenticateOutput(*output);
}

std::optional<std::string_view> dsmRefusal(const CgiRequest& request, const DsmAuthPaths& paths) {
  // Checked first: a request from another site's page must not even make us ask DSM (and so
  // fetch the session's cross-site token) on its behalf.
  if (!fromOwnPage(request)) return kCrossSiteResponse;
  std::optional<std::string> user = dsmUser(request, paths);
  if (!user) return kUnauthorizedResponse;
  // Pairing the NAS with an account is an administrator's act.
  Result<std::string> groups = readFile(paths.Groups);
  if (!groups || !isAdministrator(*groups, *user)) return kNotAdministratorResponse;
  return std::nullopt;
}

}  // namespace korvane
