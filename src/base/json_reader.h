// Reading JSON into records, over nlohmann/json. Nothing thrown by the library leaves this file.
//
// The rules of every record we read: members the record lacks are ignored; an absent member or
// null leaves its field as it was; a value of the wrong JSON type is an error; a member's key
// matches a field's key without regard to letter case, an exact match being preferred.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// Member order is kept as received.
using Json = nlohmann::ordered_json;

// Parses one JSON value. With `allowTrailing` false anything but white space after the value is
// an error; with true the text after the first complete value is ignored (not even looked at).
// Errors carry the parser's own words.
Result<Json> parseJson(std::string_view text, bool allowTrailing);

// The length of the first JSON value at the start of `text` (white space and a byte-order mark
// before it included) once `text` holds all of it: an object or array up to its closing bracket,
// a string up to its closing quote, true, false or null once their letters are there. None while
// more bytes could still belong to it, and for a number, whose end shows only by what follows.
// Brackets and quotes are matched only as far as needed to find the end; whether the value is
// valid JSON is parseJson's business. "{\"a\":\"}\"} x" -> 11, "[1, [2" -> none.
std::optional<size_t> firstJsonValueEnd(std::string_view text);

// The member of `object` whose key is `key`, else the first whose key equals it without regard to
// letter case ({"NAME":"a","name":"b"} -> "b" for "name"; "\u017ftatus" matches "status"); null
// when `object` is not an object or has no such member. `key` is an ASCII field key.
const Json* findMember(const Json& object, std::string_view key);

// Reads the text member `key` of `object` into `field`: absent or null leaves `field` unchanged,
// a string replaces it, any other type fails with "json: <type> value for text field \"<key>\"".
Result<void> readText(const Json& object, std::string_view key, std::string& field);

// Checks that a decoded value can fill a record: an object or null. Other types fail with
// "json: cannot read <type> into <what>".
Result<void> expectObject(const Json& value, std::string_view what);

// Generic objects (the service's enrollment object) are read by exact key: the member's text when
// it is a JSON string; "" when it is absent or of any other type.
std::string stringMember(const Json& object, std::string_view key);

}  // namespace korvane
