// Checks on the embedded setup page that need no browser: its texts and elements, and that it
// stays self-contained and never builds markup from the agent's values.
#include "web/setup_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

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

TEST(SetupPage, TextsAndElements) {
  const std::string_view page = setupPage;

  // Texts the user sees and the requests the script sends, byte for byte.
  const char* required[] = {
      "<!doctype html>\n<html lang=\"fr\">",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
      "<title>Korvane Home</title>",
      "<h1>Korvane Home</h1>",
      "Surveillance légère de votre NAS Synology.",
      "<label for=\"name\">Nom de l’équipement</label>",
      ">Associer ce NAS</button>",
      "Dans l’application Lumavertine : <strong>Korvane Home → Ajouter</strong>, puis saisissez "
      "ce code :",
      "Cette page confirmera automatiquement l’association.",
      "\"● NAS associé et protégé\"",
      "line(\"ok\", \"● NAS associé\")",
      "line(\"muted\", \"Premier envoi en cours…\")",
      "\"Dernier envoi réussi à \" + clock(",
      "line(\"warn\", \"▲ NAS associé, mais les envois échouent\")",
      "\"Depuis \" + clock(outcome.failing_since) + \" : \" + text(outcome.error)",
      ".warn{color:#ffb454}",
      "\"Le service ne reconnaît plus ce NAS : associez-le de nouveau.\"",
      "\"Agent \" + ",
      "\"Mise à jour \" + text(release.package_version) + \" disponible\"",
      "release.update_available === true",
      "\"Télécharger le paquet\"",
      "\"_blank\"",
      "\"noopener noreferrer\"",
      "\"SHA-256 : \", digest",
      "createElement(\"code\")",
      "\"Association en attente\"",
      "\"Ce NAS n’est pas encore associé.\"",
      "\"Service Korvane Home indisponible.\"",
      "\"Création du code…\"",
      "\"Association impossible\"",
      "fetch(\"index.cgi?route=status\", {cache: \"no-store\"})",
      "fetch(\"index.cgi?route=enroll\", {",
      "method: \"POST\"",
      "headers: {\"Content-Type\": \"application/json\"}",
      "body: JSON.stringify({name: nameInput.value})",
      "setInterval(refresh, 3000)",
  };
  for (const char* text : required) EXPECT_NE(page.find(text), std::string_view::npos) << text;

  // Each element the script drives occurs once, with its attributes and initial content.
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
  };
  for (const element& e : elements) {
    SCOPED_TRACE(e.Id);
    EXPECT_EQ(count(page, "id=\"" + std::string(e.Id) + "\""), 1u);
    std::string_view tag = startTag(page, e.Id);
    ASSERT_FALSE(tag.empty());
    for (const char* attribute : e.Attributes)
      EXPECT_NE(tag.find(attribute), std::string_view::npos) << tag << " lacks " << attribute;
    EXPECT_TRUE(page.substr(tag.data() + tag.size() - page.data()).starts_with(e.Content)) << tag;
  }

  // The label names an input.
  std::vector<std::string_view> labels = attributeValues(page, "for");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(startTag(page, labels[0]).starts_with("<input ")) << labels[0];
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

  // The link's target is set only after its scheme is checked.
  EXPECT_NE(page.find("if (isHttps(address)) link.href = address;"), std::string_view::npos);
  EXPECT_EQ(count(page, ".href ="), 1u);

  for (size_t i = 0; i < page.size();) {
    utf8Char c = decodeUtf8(page, i);
    ASSERT_NE(c.Length, 0u) << "invalid UTF-8 at byte " << i;
    i += c.Length;
  }
}

}  // namespace
}  // namespace korvane
