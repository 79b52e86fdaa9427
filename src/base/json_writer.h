// JsonWriter: the exact JSON text that leaves the agent (service bodies, files, dry-run output,
// the loopback API). Members come out in the order the caller writes them.
//
// Strings: ", \ and control characters get JSON's escapes; <, >, & become \u003c, \u003e, \u0026;
// U+2028 and U+2029 become \u2028 and \u2029; each byte that is not part of valid UTF-8 becomes
// \ufffd; other characters stay as UTF-8.
// Numbers: integers in decimal; doubles in the shortest text that reads back as the same value,
// in fixed notation when 1e-6 <= |x| < 1e21 (45 -> "45", 0.5 -> "0.5"), otherwise with an
// exponent (1e-7 -> "1e-7", 1e21 -> "1e+21"). Non-finite doubles are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct JsonWriter {
  // indent 0 writes compactly; indent 2 puts each member and element on a line of its own,
  // indented two blanks per level, with ": " between key and value; empty containers stay {} / [].
  explicit JsonWriter(int indent = 0) : Indent(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

  // Absent values are written as null.
  void nullableString(const std::optional<std::string>& text) { text ? string(*text) : null(); }
  void nullableInteger(const std::optional<int64_t>& value) { value ? integer(*value) : null(); }
  void nullableNumber(const std::optional<double>& value) { value ? number(*value) : null(); }
  void nullableBoolean(const std::optional<bool>& value) { value ? boolean(*value) : null(); }

  // Writes the member only when the text is not empty (for records whose empty texts are left out).
  void stringIfNotEmpty(std::string_view name, std::string_view text);

  std::string Out;  // the text written so far

 private:
  void beforeValue();
  void newline(size_t depth);

  int Indent;
  std::vector<bool> ContainerHasItems;  // one flag per open container
  bool AfterKey = false;
};

// Appends `text` as a JSON string literal (quotes included) with the escapes described above.
void appendJsonString(std::string& out, std::string_view text);

// The number text described above: 45 -> "45", 0.1 -> "0.1", 1e-7 -> "1e-7", 2^60 ->
// "1152921504606847000", 1.23456789e21 -> "1.23456789e+21"; "null" when `value` is not finite.
std::string formatJsonNumber(double value);

}  // namespace korvane
