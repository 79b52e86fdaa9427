/*
 * Turns raw UTF-8 bytes into trimmed, split, cut, decoded or parsed values, and formats times and
 * hex digits. No function keeps state between calls, and those that trim, split or cut return
 * views into the caller's bytes, so that buffer must outlive the result. One multi-byte check
 * decides what counts as wide white space; spaceAt applies it forward and spaceBefore backward,
 * and trim and fields build on the two. Cutting at characters walks the text with decodeUtf8. The
 * parsers accept the whole input or return an empty optional, never a partial value.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace korvane {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Multi-byte white space in UTF-8, by lead bytes.
size_t multiByteSpace(std::string_view s, size_t i) {
  // Reads without a bounds check, so each use of at(1) or at(2) below must come after a test of
  // `left`.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = at(0);
  // The two-byte case is settled before the three-byte length test; otherwise U+0085 or U+00A0 as
  // the last character of the text would be missed.
  if (c == 0xC2 && left >= 2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
  if (c == 0xE2 && at(1) == 0x80) {
    // The third byte is 0x80 plus the low six bits of the code point: U+2028 gives 0xA8, while
    // U+200B gives 0x8B and falls just outside the range.
    unsigned char d = at(2);
    // U+2000-U+200A, U+2028, U+2029, U+202F
    return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
  }
  if (c == 0xE2 && at(1) == 0x81) return at(2) == 0x9F ? 3 : 0;  // U+205F
  return 0;
}

}  // namespace

size_t spaceAt(std::string_view s, size_t i) {
  // Returning 0 at the end of the text is what stops the skipping loops in trim and fields.
  if (i >= s.size()) return 0;
  if (isAsciiSpace(static_cast<unsigned char>(s[i]))) return 1;
  return multiByteSpace(s, i);
}

size_t spaceBefore(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return 0;
  if (isAsciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  // The match must be exactly n bytes long, because the check sees all of `s`, even past `end`.
  // For E2 80 80 with end = 2 it reports 3 at index 0, which is not a character ending at `end`.
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (end >= n && multiByteSpace(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (size_t n = spaceAt(s, begin)) begin += n;
  size_t end = s.size();
  // Text of nothing but white space leaves begin at the end, so this loop is skipped and the
  // result is empty. Otherwise a space found backward cannot reach over begin: its lead byte is
  // never a continuation byte, so it cannot start inside a space already skipped.
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (size_t n = spaceAt(s, i)) i += n;
    // Trailing white space ends here, before an empty field could be added.
    if (i >= s.size()) break;
    // The field grows byte by byte, not character by character. That is enough because no
    // white-space character starts with a continuation byte, so none is found in the middle of a
    // valid character.
    size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    // After a separator in last place, start equals s.size(); find then gives npos and substr an
    // empty view, so "a," yields "a" and "".
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view cutBytes(std::string_view s, size_t limit) {
  return s.size() <= limit ? s : s.substr(0, limit);
}

std::string_view cutAtCharacter(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = 0;
  while (end < s.size()) {
    // An invalid byte decodes with length 0; counting it as 1 keeps the loop moving.
    size_t next = end + std::max<size_t>(decodeUtf8(s, end).Length, 1);
    if (next > limit) break;
    end = next;
  }
  return s.substr(0, end);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus sign but no plus: a plus is dropped first. Either sign must be
  // followed by a digit ("+-1" and "-+1" are no numbers).
  std::string_view number = s.starts_with('+') ? s.substr(1) : s;
  // `digits` serves only the check below; `number` keeps a minus sign for from_chars to read.
  std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
  // The end test refuses trailing characters such as the "s" of "1s"; the error code covers values
  // out of range.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(std::string_view s) {
  // Check the plain decimal shape first: from_chars alone would also take "inf", "nan" and more.
  // Digits are required on both sides of a point and after an "e": "1.", ".5" and "1e" fail.
  size_t i = 0;
  // Moves i past a run of digits and returns how many there were, so 0 means a required digit is
  // missing.
  auto skipDigits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (skipDigits() == 0) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (skipDigits() == 0) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipDigits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);  // from_chars refuses a plus sign
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars uses this one code for both directions and leaves value untouched, so the result
  // itself says nothing about which it was.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (signed) zero, overflow is refused; strtod tells the two apart.
    std::string copy(body);
    double rough = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(rough)) return std::nullopt;
    return body[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// Takes the length and top bits from the lead byte, then adds six bits per continuation byte. C3
// A9: 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9.
utf8Char decodeUtf8(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char lead = byte(0);
  size_t length = 0;
  char32_t cp = 0;
  char32_t lowest = 0;
  if (lead < 0x80) return {lead, 1};
  // C0 and C1 are left out since they could only begin overlong forms; leads above F4 would pass
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, lowest = 0x10000;
  } else {
    return {};
  }
  // Must come before the loop, which reads up to length - 1 bytes past the lead.
  if (text.size() - i < length) return {};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  // `lowest` catches overlong forms: E0 80 AF would decode to 0x2F, below the 0x800 that three
  // bytes are for.
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

int64_t truncateToInt64(double value) {
  // Not-a-number fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it and above -2^63 converts without overflow.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

std::string formatUtcSeconds(std::chrono::system_clock::time_point time) {
  // floor rounds toward the past also before 1970, where a cast would round toward zero: half a
  // second before the epoch becomes second -1.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[80];  // room for any int year the compiler can imagine
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A-Z is shifted, by the 32 between the cases ('N' 78 -> 'n' 110); bytes of multi-byte
    // characters must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void appendHex(std::string& out, uint64_t value, int digits, bool upper) {
  static constexpr std::string_view kDigits = "0123456789abcdef0123456789ABCDEF";
  // Goes from the highest digit down: 2 digits of 0x2f use shifts 4 and 0. Higher digits of a
  // larger value are dropped, and `digits` must not exceed 16, as a shift of 64 or more is
  // undefined.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kDigits[((value >> shift) & 0xF) + (upper ? 16 : 0)];
  }
}

std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline, int cap) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped while still 64 bits wide, so a distant deadline cannot overflow the int. Rounding up
  // above keeps 0.3 ms left from becoming a time-out of 0. `cap` must not be negative.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, cap));
}

}  // namespace korvane
