// Text helpers over UTF-8 byte strings: Unicode white space, trimming, fields, byte cuts, numbers.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace korvane {

// Length in bytes of the Unicode White_Space character that starts at s[i] (tab, LF, VT, FF, CR,
// blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
size_t spaceAt(std::string_view s, size_t i);

// Length in bytes of the white-space character that ends exactly at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end);

// Removes white space at both ends: " \u00a0a b\n" -> "a b". The view points into `s`.
std::string_view trim(std::string_view s);

// Removes blanks and tabs at both ends, the optional white space of HTTP header values:
// " \ta b\t" -> "a b"; "\na\n" is left as it is. The view points into `s`.
std::string_view trimBlanks(std::string_view s);

// Splits at runs of white space, dropping empty fields: " a \t b " -> {"a", "b"}.
std::vector<std::string_view> fields(std::string_view s);

// Splits at every occurrence of `sep`; "" gives {""} and ",," gives {"", "", ""}.
std::vector<std::string_view> split(std::string_view s, char sep);

// The first `limit` bytes of `s`, even when the cut falls inside a multi-byte character.
std::string_view cutBytes(std::string_view s, size_t limit);

// The longest start of `s` of at most `limit` bytes that splits no character: a multi-byte
// character that would not fit whole is left out, and a byte that is not valid UTF-8 counts as
// one character. ("a\xC3\xA9z", 2) -> "a"; ("a\xC3\xA9z", 3) -> "a\xC3\xA9".
std::string_view cutAtCharacter(std::string_view s, size_t limit);

// Signed decimal 64-bit integer: an optional "+" or "-", then one or more ASCII digits and
// nothing else. "+7" -> 7, "-5" -> -5; " 1", "1s", "0x1", "" and out-of-range values -> none.
std::optional<int64_t> parseInt64(std::string_view s);

// An unsigned number written as bare digits of `base` (10, or 16 in either letter case) and
// nothing else: no sign, no blank, no "0x". "0042" -> 42, ("1aF", 16) -> 431; "", "+1", " 1",
// "-0" and values beyond the type -> none.
template <class Unsigned>
requires std::is_unsigned_v<Unsigned> std::optional<Unsigned> parseDigits(std::string_view text,
                                                                          int base = 10) {
  Unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Double in plain decimal notation: optional sign, digits, an optional "." with digits, an optional
// exponent ("12.5", "-0.5", "+7", "1e3", "2.5E-3"). No blanks, no "1." or ".5", no "inf"/"nan"/hex;
// overflow -> none, underflow -> 0 with the sign kept ("1e-400" -> 0).
std::optional<double> parseDouble(std::string_view s);

// One UTF-8 character.
struct utf8Char {
  char32_t CodePoint = 0;  // the character
  size_t Length = 0;       // its bytes; 0 when the bytes are not valid UTF-8
};

// Decodes the character at text[i] (i < text.size()): its code point and length, or a length of
// 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates, cut sequences and code
// points above U+10FFFF included). "é" -> {U+00E9, 2}; "\xC0\xAF" -> {0, 0}.
utf8Char decodeUtf8(std::string_view text, size_t i);

// A double truncated toward zero to a signed 64-bit integer; values beyond the range saturate at
// its limits and not-a-number gives 0: 12345.99 -> 12345, -5.6 -> -5, 1e300 -> INT64_MAX.
int64_t truncateToInt64(double value);

// The time as RFC 3339 in UTC with whole seconds, the fraction dropped (not rounded), whatever
// the local time zone: "2025-06-01T08:30:00Z".
std::string formatUtcSeconds(std::chrono::system_clock::time_point time);

// ASCII-only case-insensitive equality ("Name" == "nAME").
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Whether `text` is an HTTP token (RFC 9110): one or more of A-Z a-z 0-9 !#$%&'*+-.^_`|~. Methods
// and header names are tokens: "POST", "X-Syno-Token"; "", "GET /" and "é" are not.
bool isHttpToken(std::string_view text);

// Appends the low `digits` hexadecimal digits of `value`, lower case unless `upper`:
// (0x2f, 2) -> "2f", (0x2f, 4, true) -> "002F".
void appendHex(std::string& out, uint64_t value, int digits, bool upper = false);

// The value of one hexadecimal digit of either case ('a' -> 10, 'F' -> 15); none otherwise.
std::optional<int> hexValue(char c);

// The whole milliseconds left until `deadline`, rounded up, 0 once it has passed and at most
// `cap`: a time-out for poll().
int millisecondsUntil(std::chrono::steady_clock::time_point deadline, int cap = 60'000);

}  // namespace korvane
