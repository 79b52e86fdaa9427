/*
 * Appends JSON text to one growing string and works out commas, line breaks and indentation from a
 * small state: a flag per open container and whether a key was just written. Keys and values first
 * pass through beforeValue, which places the separator. Callers must therefore issue calls in
 * document order, with a key before each value in an object and an end for each begin. Escaping
 * and number formatting stand apart and use none of this state.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace korvane {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = decodeUtf8(text, i).Length;
    // Length 0 marks an invalid sequence. Only one byte is skipped, so decoding resumes at the
    // next one.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; n == 3 guarantees that both later bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string formatJsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back as `value`, as "-d.ddde+XX"; to_chars in fixed notation
  // would print every digit of the exact binary value instead (2^60 -> "1152921504606846976").
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, ec == std::errc() ? end : buffer);
  size_t e = scientific.find('e');
  if (e == std::string_view::npos) return std::string(scientific);  // 64 bytes always suffice

  // signbit also catches negative zero, which comes out as "-0".
  std::string text = std::signbit(value) ? "-" : "";
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // to_chars writes the exponent with its sign: "e+21", "e-07".
  int exponent = static_cast<int>(parseInt64(scientific.substr(e + 1)).value_or(0));

  double magnitude = std::fabs(value);
  // Zero is below 1e-6 too, but must take the fixed form.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // "1e-7", "1.5e-7", "1e+21": the exponent without leading zeros.
    text += digits[0];
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += exponent < 0 ? "e-" : "e+";
    text += std::to_string(exponent < 0 ? -exponent : exponent);
    return text;
  }
  // Here -7 < exponent < 21, and digits.size() <= 17.
  if (exponent < 0) {
    text += "0.";
    // 0.00015 has digits "15" and exponent -4: three zeros go between the point and the digits.
    text.append(static_cast<size_t>(-exponent - 1), '0');
    text += digits;
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    text += digits;
    // 2^60 has 16 digits and exponent 18, so 19 - 16 = 3 zeros fill it up.
    text.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // 1234.5 has digits "12345" and exponent 3: four go before the point.
    text.append(digits, 0, static_cast<size_t>(exponent) + 1);
    text += '.';
    text.append(digits, static_cast<size_t>(exponent) + 1);
  }
  return text;
}

void JsonWriter::newline(size_t depth) {
  Out += '\n';
  Out.append(depth * static_cast<size_t>(Indent), ' ');
}

void JsonWriter::beforeValue() {
  // key has already placed the separator for this member, so its value follows directly.
  if (AfterKey) {
    AfterKey = false;
    return;
  }
  // A top-level value has no container and needs no separator.
  if (ContainerHasItems.empty()) return;
  if (ContainerHasItems.back()) Out += ',';
  ContainerHasItems.back() = true;
  if (Indent > 0) newline(ContainerHasItems.size());
}

void JsonWriter::beginObject() {
  beforeValue();
  Out += '{';
  // Pushed after beforeValue, which had to mark the parent's flag and not this one.
  ContainerHasItems.push_back(false);
}

void JsonWriter::endObject() {
  // Needs an open container; back on an empty vector is undefined.
  bool hadItems = ContainerHasItems.back();
  ContainerHasItems.pop_back();
  // The flag is popped first, so the bracket lines up with the parent's level; an empty container
  // stays "{}".
  if (hadItems && Indent > 0) newline(ContainerHasItems.size());
  Out += '}';
}

void JsonWriter::beginArray() {
  beforeValue();
  Out += '[';
  ContainerHasItems.push_back(false);
}

void JsonWriter::endArray() {
  bool hadItems = ContainerHasItems.back();
  ContainerHasItems.pop_back();
  if (hadItems && Indent > 0) newline(ContainerHasItems.size());
  Out += ']';
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(Out, name);
  Out += Indent > 0 ? ": " : ":";
  AfterKey = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(Out, text);
}

void JsonWriter::integer(int64_t value) {
  beforeValue();
  Out += std::to_string(value);
}

void JsonWriter::number(double value) {
  beforeValue();
  Out += formatJsonNumber(value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  Out += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  Out += "null";
}

void JsonWriter::stringIfNotEmpty(std::string_view name, std::string_view text) {
  // Returns before the key is written, so no key is left waiting for a value.
  if (text.empty()) return;
  key(name);
  string(text);
}

}  // namespace korvane
