/*
 * Turns text into JSON values and picks typed members out of them, reporting failures as results.
 * A record is read by parsing with parseJson, checking the value with expectObject and filling
 * fields through readText, which looks members up with findMember. stringMember stands apart and
 * compares keys exactly. firstJsonValueEnd works on the raw bytes, so a caller can tell that a
 * value is complete before parsing it.
 */
#include "base/json_reader.h"

namespace korvane {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether a member's key `name` equals the field key `key` without regard to letter case. Field
// keys are ASCII, and the only other characters whose case folds to an ASCII letter are U+017F
// (long s) and U+212A (Kelvin sign), which match "s" and "k".
bool keyMatchesFolded(std::string_view name, std::string_view key) {
  // Counts bytes of `name` apart from the loop over `key`, because a folded letter takes 2 or 3
  // bytes: "status" spelled with U+017F has 7 bytes against 6.
  size_t i = 0;
  for (char k : key) {
    char lower = asciiLower(k);
    if (lower == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (i < name.size() && asciiLower(name[i]) == lower) {
      ++i;
    } else {
      return false;
    }
  }
  // Bytes left over mean a longer name, such as "names" for "name".
  return i == name.size();
}

}  // namespace

Result<Json> parseJson(std::string_view text, bool allowTrailing) {
  Json result;
  try {
    if (allowTrailing) {
      // Driving the library's tree builder directly allows a parse that stops after one value. The
      // `true` makes it throw on errors, so both branches end in the same catch.
      nlohmann::detail::json_sax_dom_parser<Json> sax(result, true);
      Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                      /*strict=*/false);
    } else {
      result = Json::parse(text.begin(), text.end());
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return result;
}

std::optional<size_t> firstJsonValueEnd(std::string_view text) {
  // The mark's three bytes count towards the returned length.
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  auto literal = [&](size_t length) -> std::optional<size_t> {
    // Only the length is checked, not the letters.
    if (i + length <= text.size()) return i + length;
    return std::nullopt;
  };
  switch (text[i]) {
    case 't':
    case 'n':
      return literal(4);
    case 'f':
      return literal(5);
    case '{':
    case '[':
    case '"':
      break;
    default:
      // Numbers end up here as well.
      return std::nullopt;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // If the backslash is the last byte, this moves past the end and the loop finishes with no
        // result.
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
        // At depth 0 the string is itself the value; deeper down it is a key or an element.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Remembers the first folded match while the search for an exact one goes on. The returned
  // pointer refers into `object` and is good only while that lives unchanged.
  const Json* folded = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (name == key) return &value;
    if (folded == nullptr && keyMatchesFolded(name, key)) folded = &value;
  }
  return folded;
}

Result<void> readText(const Json& object, std::string_view key, std::string& field) {
  const Json* member = findMember(object, key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) {
    return fail("json: " + std::string(member->type_name()) + " value for text field \"" +
                std::string(key) + "\"");
  }
  field = member->get<std::string>();
  return {};
}

Result<void> expectObject(const Json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return {};
  return fail("json: cannot read " + std::string(value.type_name()) + " into " + std::string(what));
}

std::string stringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return "";
  return member->get<std::string>();
}

}  // namespace korvane
