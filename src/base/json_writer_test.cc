#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace korvane {
namespace {

// {"a":[{"b":1,"c":[]},{}],"d":{},"e":"x"}, written member by member.
std::string writeNested(int indent) {
  JsonWriter w(indent);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.beginObject();
  w.key("b");
  w.integer(1);
  w.key("c");
  w.beginArray();
  w.endArray();
  w.endObject();
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("d");
  w.beginObject();
  w.endObject();
  w.key("e");
  w.string("x");
  w.endObject();
  return w.Out;
}

TEST(JsonWriterTest, Compact) {
  EXPECT_EQ(R"({"a":[{"b":1,"c":[]},{}],"d":{},"e":"x"})", writeNested(0));
}

TEST(JsonWriterTest, Indented) {
  // The line breaks and blanks inside the raw string are part of the expected text, so reindenting
  // these lines would break the test.
  EXPECT_EQ(R"({
  "a": [
    {
      "b": 1,
      "c": []
    },
    {}
  ],
  "d": {},
  "e": "x"
})",
            writeNested(2));
}

TEST(JsonWriterTest, EveryKindOfValueInAnArray) {
  JsonWriter w;
  w.beginArray();
  w.string("s");
  w.integer(-3);
  w.number(1.5);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.endArray();
  EXPECT_EQ(R"(["s",-3,1.5,true,false,null])", w.Out);

  JsonWriter empty(2);
  empty.beginArray();
  empty.endArray();
  EXPECT_EQ("[]", empty.Out);
}

TEST(JsonWriterTest, NullableValues) {
  JsonWriter absent;
  absent.beginArray();
  absent.nullableString(std::nullopt);
  absent.nullableInteger(std::nullopt);
  absent.nullableNumber(std::nullopt);
  absent.nullableBoolean(std::nullopt);
  absent.endArray();
  EXPECT_EQ("[null,null,null,null]", absent.Out);

  JsonWriter present;
  present.beginArray();
  present.nullableString("");
  present.nullableInteger(0);
  present.nullableNumber(45.0);
  present.nullableBoolean(false);
  present.endArray();
  EXPECT_EQ(R"(["",0,45,false])", present.Out);
}

TEST(JsonWriterTest, StringIfNotEmptyLeavesOutEmptyTexts) {
  JsonWriter w;
  w.beginObject();
  w.stringIfNotEmpty("first", "");
  w.key("status");
  w.string("idle");
  w.stringIfNotEmpty("code", "");
  w.stringIfNotEmpty("message", "ok");
  w.stringIfNotEmpty("last", "");
  w.endObject();
  EXPECT_EQ(R"({"status":"idle","message":"ok"})", w.Out);
}

TEST(JsonWriterTest, Integers) {
  JsonWriter w;
  w.beginArray();
  w.integer(INT64_MIN);
  w.integer(INT64_MAX);
  w.integer(0);
  w.endArray();
  EXPECT_EQ("[-9223372036854775808,9223372036854775807,0]", w.Out);
}

TEST(JsonWriterTest, NonFiniteNumbersAreNull) {
  JsonWriter w;
  w.beginArray();
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.number(std::numeric_limits<double>::infinity());
  w.number(-std::numeric_limits<double>::infinity());
  w.endArray();
  EXPECT_EQ("[null,null,null]", w.Out);
}

TEST(FormatJsonNumberTest, ShortestFormWithExponentOnlyOutsideTheFixedRange) {
  struct Case {
    double input;
    const char* want;
  };
  // The table works both edges of the fixed range: 1e-6 and 999999999999999900000 stay fixed,
  // while 9.99e-7 and 1e21 take an exponent. 9007199254740993 is 2^53 + 1, which no double can
  // hold, so the literal itself already becomes 9007199254740992. 5e-324 and the largest double
  // are the extremes, with three-digit exponents.
  const Case cases[] = {
      {45, "45"},
      {0.5, "0.5"},
      {2.68, "2.68"},
      {0.1, "0.1"},
      {45.7, "45.7"},
      {-5.5, "-5.5"},
      {100.0 / 3, "33.333333333333336"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {1.234e-100, "1.234e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789e13, "1.23456789e+21"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, not exact ones
      {-123456789012345683968.0, "-123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {12345.67, "12345.67"},
  };
  for (const Case& c : cases) {
    // The expected text is added to the failure message to tell which row failed.
    EXPECT_EQ(c.want, formatJsonNumber(c.input)) << c.want;
  }
  EXPECT_EQ("null", formatJsonNumber(std::numeric_limits<double>::quiet_NaN()));
}

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Expected texts that contain raw bytes are ordinary literals, because a raw string would keep
  // \x7F as four characters. The input with a NUL gives its length, as the constructor would
  // otherwise stop at the NUL. "\xE2\x82" and "a" are separate literals because a hex escape takes
  // every hex digit that follows, and "a" is one.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"a\nb", R"("a\nb")"},
      {"\t\r", R"("\t\r")"},
      {"\b\f", R"("\b\f")"},
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7F", "\"\x7F\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // é stays
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},            // € stays
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},    // emoji stays
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},    // U+10FFFF stays
      {"\xEF\xBB\xBF", "\"\xEF\xBB\xBF\""},            // U+FEFF stays
      {"\x80", R"("\ufffd")"},                         // lone continuation
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82"
       "a",
       R"("\ufffd\ufffda")"},                       // truncated 3 bytes
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated at the end
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},  // truncated 4 bytes
      {"\xC3", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},  // overlong "/"
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, 4 bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},                   // U+D7FF stays
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xC3\xA9\xC3", "\"\xC3\xA9\\ufffd\""},
      {"\xC3<", R"("\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    // Starting from a filled string shows that the function appends and leaves earlier text alone.
    std::string out = "prefix:";
    appendJsonString(out, c.input);
    EXPECT_EQ("prefix:" + c.want, out) << testing::PrintToString(c.input);
  }
}

TEST(JsonWriterTest, KeysAreEscapedToo) {
  JsonWriter w;
  w.beginObject();
  w.key("a<\"\xFF");
  w.integer(1);
  w.endObject();
  EXPECT_EQ(R"({"a\u003c\"\ufffd":1})", w.Out);
}

}  // namespace
}  // namespace korvane
