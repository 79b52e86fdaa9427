// Checks on the embedded setup page that need no browser: the contract between the page and the
// bridge and agent behind it (the elements its script drives, the routes it asks for, the shape of
// its requests), and that it stays self-contained and never builds markup from the agent's values.
// What the script shows in each state is the browser tests' business.
#include "web/setup_page.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cgi/cgi_bridge.h"
#include "cgi/dsm_auth.h"
#include "web/api.h"

namespace korvane {
namespace {

size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The start tag of the element whose id is `id`, from "<" to ">", or "" when there is none.
std::string_view startTag(std::string_view page, std::string_view id) {
  size_t at = page.find("id=\"" + std::string(id) + "\"");
  if (at == std::string_view::npos) return {};
  size_t open = page.rfind('<', at);
  size_t close = page.find('>', at);
  return page.substr(open, close + 1 - open);
}

// The quoted values of every `attribute="..."` in the page.
std::vector<std::string_view> attributeValues(std::string_view page, std::string_view attribute) {
  std::vector<std::string_view> values;
  std::string key = " " + std::string(attribute) + "=\"";
  for (size_t at = page.find(key); at != std::string_view::npos; at = page.find(key, at + 1)) {
    size_t begin = at + key.size();
    values.push_back(page.substr(begin, page.find('"', begin) - begin));
  }
  return values;
}

// The text between the first `open` at or after `from` and the next `close`.
std::string_view between(std::string_view text, std::string_view open, std::string_view close,
                         size_t from = 0) {
  size_t begin = text.find(open, from);
  if (begin == std::string_view::npos) return {};
  begin += open.size();
  return text.substr(begin, text.find(close, begin) - begin);
}

// One request the page's script sends: fetch(URL, {OPTIONS}).
struct PageRequest {
  std::string Url;      // as written: "index.cgi?route=status"
  std::string Options;  // the options object's text, braces included; "" when none
};

std::vector<PageRequest> pageRequests(std::string_view page) {
  std::vector<PageRequest> found;
  for (size_t at = page.find("fetch("); at != std::string_view::npos;
       at = page.find("fetch(", at + 1)) {
    PageRequest request{.Url = std::string(between(page, "\"", "\"", at)), .Options = ""};
    size_t afterUrl = page.find('"', page.find('"', at) + 1) + 1;
    if (page.substr(afterUrl).starts_with(", {")) {
      size_t open = afterUrl + 2;
      int depth = 0;
      size_t end = open;
      do {
        if (page[end] == '{') ++depth;
        if (page[end] == '}') --depth;
        ++end;
      } while (depth > 0 && end < page.size());
      request.Options = std::string(page.substr(open, end - open));
    }
    found.push_back(std::move(request));
  }
  return found;
}

TEST(SetupPage, EveryElementTheScriptDrivesIsThereOnce) {
  const std::string_view page = setupPage;
  std::string_view script = between(page, "<script>", "</script>");
  ASSERT_FALSE(script.empty());

  // The ids the script looks up, each naming exactly one element of the markup.
  std::vector<std::string> ids;
  for (size_t at = script.find("getElementById(\""); at != std::string_view::npos;
       at = script.find("getElementById(\"", at + 1)) {
    ids.emplace_back(between(script, "\"", "\"", at));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "setup", "pending", "code", "valid", "name",
                                           "associate", "record", "volumes", "facts", "taken",
                                           "unsent", "raw"}));
  for (const std::string& id : ids) {
    EXPECT_EQ(count(page, "id=\"" + id + "\""), 1u) << id;
  }

  // Each element as the page starts: its kind, attributes and initial content.
  struct element {
    const char* Id;
    std::vector<const char*> Attributes;  // substrings of the start tag
    const char* Content;                  // what follows the start tag
  };
  const element elements[] = {
      {"status", {"<div ", "role=\"status\"", "aria-live=\"polite\""}, "Chargement…</div>"},
      {"setup", {" hidden"}, "\n<label"},
      {"pending", {" hidden"}, "\n<p>"},
      {"name", {"<input ", "type=\"text\"", "value=\"NAS principal\"", "maxlength=\"80\""}, "\n"},
      {"associate", {"<button ", "type=\"button\""}, "Associer ce NAS</button>"},
      {"code", {"<div "}, "</div>"},
      {"valid", {"<p ", "class=\"muted\"", " hidden"}, "</p>"},
      {"record", {"<section ", " hidden"}, "\n<h2>Ce que ce NAS envoie</h2>"},
      {"unsent", {"<span ", " hidden"}, ", non transmis</span>"},
      {"raw", {"<pre "}, "</pre>"},
  };
  for (const element& e : elements) {
    SCOPED_TRACE(e.Id);
    std::string_view tag = startTag(page, e.Id);
    ASSERT_FALSE(tag.empty());
    for (const char* attribute : e.Attributes)
      EXPECT_NE(tag.find(attribute), std::string_view::npos) << tag << " lacks " << attribute;
    EXPECT_TRUE(page.substr(tag.data() + tag.size() - page.data()).starts_with(e.Content)) << tag;
  }

  // The label names the input.
  std::vector<std::string_view> labels = attributeValues(page, "for");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(startTag(page, labels[0]).starts_with("<input ")) << labels[0];

  // The document and the texts of its markup.
  for (const char* text : {
           "<!doctype html>\n<html lang=\"fr\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
           "<title>Korvane Home</title>",
           "<h1>Korvane Home</h1>",
           "<p class=\"muted\">Surveillance légère de votre NAS Synology.</p>",
           "<label for=\"name\">Nom de l’équipement</label>",
           "<p>Dans l’application Lumavertine : <strong>Korvane Home → Ajouter</strong>, puis "
           "saisissez ce code :</p>",
           "<p class=\"muted\">Cette page confirmera automatiquement l’association.</p>",
           "<summary>Voir le relevé complet</summary>",
       }) {
    EXPECT_NE(page.find(text), std::string_view::npos) << text;
  }
}

TEST(SetupPage, ItsRequestsAreOnesTheBridgeForwardsAndTheAgentReads) {
  std::vector<PageRequest> requests = pageRequests(setupPage);
  std::map<std::string, PageRequest> byPath;
  for (const PageRequest& request : requests) {
    // Relative to the page itself, so that DSM's web server runs index.cgi for it.
    ASSERT_TRUE(request.Url.starts_with("index.cgi?")) << request.Url;
    byPath[cgiPath(request.Url.substr(request.Url.find('?') + 1))] = request;
  }
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(byPath.size(), 3u);
  ASSERT_TRUE(byPath.contains("/api/status") && byPath.contains("/api/enroll") &&
              byPath.contains("/api/heartbeat"));

  // The status and the record: GETs (no method given), never answered from the browser's cache.
  for (const char* path : {"/api/status", "/api/heartbeat"}) {
    const std::string& options = byPath[path].Options;
    EXPECT_EQ(options.find("method"), std::string::npos) << path << " " << options;
    EXPECT_NE(options.find("cache: \"no-store\""), std::string::npos) << path << " " << options;
  }

  // The pairing: a POST whose content type the bridge's cross-site check lets through from the
  // page itself, with a body whose member the agent reads as the name.
  const std::string& enroll = byPath["/api/enroll"].Options;
  EXPECT_EQ(between(enroll, "method: \"", "\""), "POST") << enroll;
  std::string contentType(between(enroll, "\"Content-Type\": \"", "\""));
  EXPECT_TRUE(
      fromOwnPage({.Method = "POST", .ContentType = contentType, .FetchSite = "same-origin"}))
      << contentType;
  EXPECT_FALSE(
      fromOwnPage({.Method = "POST", .ContentType = contentType, .FetchSite = "cross-site"}));
  std::string member(between(enroll, "body: JSON.stringify({", ":"));
  EXPECT_EQ(requestedName("{\"" + member + "\":\"NAS du salon\"}"), "NAS du salon") << member;
}

TEST(SetupPage, SelfContainedAndSafe) {
  const std::string_view page = setupPage;

  // No absolute address anywhere, no CSS that loads anything, and no markup built from strings.
  const char* forbidden[] = {
      "http://",
      "https://",
      "url(",
      "@import",
      "innerHTML",
      "outerHTML",
      "insertAdjacentHTML",
      "document.write",
      "createContextualFragment",
      "<iframe",
      "<img",
      "eval(",
  };
  for (const char* text : forbidden) EXPECT_EQ(page.find(text), std::string_view::npos) << text;

  // Every resource reference stays inside the page.
  for (const char* attribute : {"src", "href", "action", "srcset", "data", "poster"}) {
    for (std::string_view value : attributeValues(page, attribute)) {
      EXPECT_TRUE(value.starts_with("data:")) << attribute << "=\"" << value << "\"";
    }
  }
  EXPECT_NE(page.find("<link rel=\"icon\" href=\"data:,\">"), std::string_view::npos);
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "<style"), 1u);

  // The link's target is set only once the address passes the agent's own test, on the web host
  // of this build.
  EXPECT_NE(page.find("if (isDownload(address)) link.href = address;"), std::string_view::npos);
  EXPECT_EQ(count(page, ".href ="), 1u);
  EXPECT_NE(page.find("const webHost = \"" KORVANE_HOME_WEB_HOST "\";"), std::string_view::npos);
  EXPECT_EQ(page.find("@KORVANE"), std::string_view::npos);

  for (size_t i = 0; i < page.size();) {
    utf8Char c = decodeUtf8(page, i);
    ASSERT_NE(c.Length, 0u) << "invalid UTF-8 at byte " << i;
    i += c.Length;
  }
}

}  // namespace
}  // namespace korvane
