/*
 * Runs the text helpers over tables of inputs and expected results, with non-ASCII text written as
 * raw bytes so that broken sequences can be expressed too. The trimming tests share two constant
 * lists, one of white space and one of look-alikes and damaged sequences; the larger tests after
 * them carry their own tables. spaceAt, spaceBefore and decodeUtf8 are not called directly but are
 * exercised through trim, fields and cutAtCharacter. Most checks print the input on failure, since
 * a table row is otherwise hard to identify.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Every Unicode White_Space character, in UTF-8.
const std::vector<std::string> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Look-alikes and broken bytes that are not white space.
const std::vector<std::string> kNotSpaces = {
    "\xE2\x80\x8B",  // U+200B zero width space
    "\xEF\xBB\xBF",  // U+FEFF byte order mark
    "\xE2\x80\x8C",  // U+200C
    "\xE2\x81\xA0",  // U+2060 word joiner
    "\x1C",          // information separators are not White_Space
    "\x1F",
    "\xC2",      // lone lead byte
    "\xC2\x86",  // U+0086
    "\xE2\x80",  // truncated U+2000
    "\xE3\x80",  // truncated U+3000
    "\xA0",      // lone continuation byte
    "\x85",
};

TEST(TrimTest, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  for (const std::string& space : kSpaces) {
    // trim returns a view into the temporary string built here; that is fine because the temporary
    // lives until the end of the whole statement.
    EXPECT_EQ("a b", trim(space + "a b" + space)) << testing::PrintToString(space);
    // Two spaces on each side show that trimming repeats rather than removing a single character.
    EXPECT_EQ("x", trim(space + space + "x" + space + space)) << testing::PrintToString(space);
    EXPECT_EQ("", trim(space)) << testing::PrintToString(space);
  }
  std::string all;
  for (const std::string& space : kSpaces) all += space;
  // The text ends in A9, also the last byte of U+2029, so a backward scan that looked at the last
  // byte alone would cut into it.
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", trim(all + "\xC3\xA9t\xC3\xA9" + all));
  EXPECT_EQ("", trim(all + all));
  EXPECT_EQ("", trim(""));
}

TEST(TrimTest, TrimBlanksTakesOnlyBlanksAndTabs) {
  EXPECT_EQ("a b", trimBlanks(" \ta b\t "));
  // The newline and the no-break space stay and also shield what lies behind them; trim would
  // remove both.
  EXPECT_EQ("\na\xC2\xA0", trimBlanks("\t\na\xC2\xA0 "));
  EXPECT_EQ("", trimBlanks(" \t "));
}

TEST(TrimTest, KeepsCharactersThatAreNotWhiteSpace) {
  for (const std::string& other : kNotSpaces) {
    // Placed at both ends, so that the forward and the backward scan each meet the sequence.
    std::string text = other + "a" + other;
    EXPECT_EQ(text, trim(text)) << testing::PrintToString(other);
    // Real white space is added outside, so trimming has to start and then stop exactly at the
    // look-alike or broken bytes.
    EXPECT_EQ(text, trim(" " + text + "\xC2\xA0")) << testing::PrintToString(other);
  }
  // A broken sequence at the very end must neither be taken for white space nor be read past.
  EXPECT_EQ("a\xC2", trim("a\xC2"));
  // Two bytes are left where three are needed, so the length test decides before the third byte is
  // read.
  EXPECT_EQ("\xE2\x80", trim("\xE2\x80"));
  // The blank goes, and the lone lead byte before it remains.
  EXPECT_EQ("\xE2", trim("\xE2 "));
}

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  // The input is an owned string because fields returns views into it; the expected views point at
  // literals, which last for the whole program.
  struct Case {
    std::string input;
    std::vector<std::string_view> want;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows: "\x8B"
  // written directly before "b" would be read as one longer escape. The rows with a lone C2 or a
  // cut E2 80 show that damaged bytes stay part of their field.
  const Case cases[] = {
      {" a \t b ", {"a", "b"}},
      {"", {}},
      {" \n\t\xE3\x80\x80", {}},
      {"one", {"one"}},
      {"a\xE3\x80\x80z\xC2\xA0\xC2\x85q", {"a", "z", "q"}},
      {"MemTotal:  1024 kB\n", {"MemTotal:", "1024", "kB"}},
      {"\xC3\xA9\xE2\x80\xAF\xC3\xBC", {"\xC3\xA9", "\xC3\xBC"}},
      {"a\xE2\x80\x8B"
       "b c",
       {"a\xE2\x80\x8B"
        "b",
        "c"}},
      {"a\xC2 b", {"a\xC2", "b"}},
      {"x\xE2\x80", {"x\xE2\x80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, fields(c.input)) << testing::PrintToString(c.input);
  }
}

TEST(SplitTest, SplitsAtEverySeparator) {
  struct Case {
    std::string input;
    std::vector<std::string_view> want;
  };
  // n separators always give n + 1 pieces, so the empty input still gives one.
  const Case cases[] = {
      {"", {""}},        {",,", {"", "", ""}}, {"a,b", {"a", "b"}},
      {"a,", {"a", ""}}, {",a", {"", "a"}},    {"1.2.3", {"1.2.3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, split(c.input, ',')) << c.input;
}

TEST(CutBytesTest, CutsAtTheByteCountEvenInsideACharacter) {
  EXPECT_EQ("a\xC3", cutBytes("a\xC3\xA9z", 2));
  // Two of the three bytes of U+20AC are kept, which leaves invalid UTF-8 on purpose.
  EXPECT_EQ("\xE2\x82", cutBytes("\xE2\x82\xAC", 2));
  EXPECT_EQ("a\xC3\xA9z", cutBytes("a\xC3\xA9z", 4));
  EXPECT_EQ("a\xC3\xA9z", cutBytes("a\xC3\xA9z", 120));
  EXPECT_EQ("", cutBytes("abc", 0));
}

TEST(CutAtCharacterTest, NeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    size_t limit;
    // no
    std::string_view cut;
  } cases[] = {
      {"a\xC3\xA9z", 1, "a"},
      {"a\xC3\xA9z", 2, "a"},  // the cut would fall inside "é"
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"a\xC3\xA9z", 4, "a\xC3\xA9z"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"ab\xFF\xFEz", 3, "ab\xFF"},  // bytes that are not UTF-8 are one character each
      {"ab\xE2\x82", 3, "ab\xE2"},   // so is each byte of a sequence cut short
      {"abc", 0, ""},
      {"", 200, ""},
  };
  // In the row with two three-byte characters and limit 5, the first step ends at 3 and the second
  // would end at 6, so the cut is at 3. A single four-byte character with limit 3 leaves nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(cutAtCharacter(c.text, c.limit), c.cut) << c.text << " at " << c.limit;
  }
}

TEST(ParseInt64Test, AcceptsOnlySignedDecimalInRange) {
  struct Case {
    std::string input;
    std::optional<int64_t> want;
  };
  // Both limits are paired with the value one past them. INT64_MIN has no positive counterpart in
  // the type, so it passes only if the minus sign is parsed along with the digits. "+-1" guards
  // the separate handling of the plus sign.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-5", -5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x1", std::nullopt},
      {"1s", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // fullwidth digit one
  };
  // The quotes make blanks and empty inputs visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(c.want, parseInt64(c.input)) << '"' << c.input << '"';
}

TEST(ParseDigits, BareDigitsOfTheBaseWithinTheType) {
  struct Case {
    std::string input;
    int base;
    std::optional<uint32_t> want;
  };
  // "0x1F" fails in base 16 because parsing stops at the "x" after reading "0", and the end test
  // then refuses the rest. "1aF" is 1 * 256 + 10 * 16 + 15 = 431 in base 16, but stops after "1"
  // in base 10.
  const Case cases[] = {
      {"0", 10, 0},
      {"0042", 10, 42},
      {"4294967295", 10, UINT32_MAX},
      {"4294967296", 10, std::nullopt},  // beyond the type
      {"0100007F", 16, 0x0100007F},
      {"ffffFFFF", 16, UINT32_MAX},
      {"1aF", 16, 0x1AF},
      {"1aF", 10, std::nullopt},
      {"0x1F", 16, std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-0", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, parseDigits<uint32_t>(c.input, c.base))
        << '"' << c.input << "\" base " << c.base;
  }
  // The largest 64-bit value, read with the default base 10, shows that the limit follows the type
  // argument.
  EXPECT_EQ(parseDigits<uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(ParseDoubleTest, AcceptsPlainDecimalNotation) {
  struct Case {
    std::string input;
    double want;
  };
  // Exact comparison works because the parser and the compiler should both pick the double nearest
  // to the same decimal text. The last two rows are the largest finite and the smallest positive
  // double, neither of which may be taken for overflow or underflow.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"12.5", 12.5},
      {"-12.5", -12.5},
      {"+7", 7},
      {"0.52", 0.52},
      {"007.50", 7.5},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"2.5e-3", 0.0025},
      {"-4.5E2", -450},
      {"12345.67", 12345.67},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const Case& c : cases) {
    std::optional<double> got = parseDouble(c.input);
    // ASSERT leaves the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(c.want, *got) << c.input;
  }
}

TEST(ParseDoubleTest, UnderflowReadsAsSignedZero) {
  // The third input has a value of 1e-337, below the smallest positive double of about 5e-324.
  for (const char* input : {"1e-400", "-1e-400", "0.0000001e-330"}) {
    std::optional<double> got = parseDouble(input);
    ASSERT_TRUE(got.has_value()) << input;
    EXPECT_EQ(0.0, *got) << input;
    // 0.0 and -0.0 compare equal, so the sign needs this check of its own.
    EXPECT_EQ(input[0] == '-', std::signbit(*got)) << input;
  }
  // "-0" is zero as written and does not go through the underflow branch, yet must keep its sign
  // as well.
  std::optional<double> negativeZero = parseDouble("-0");
  ASSERT_TRUE(negativeZero.has_value());
  EXPECT_TRUE(std::signbit(*negativeZero));
}

TEST(ParseDoubleTest, RefusesEverythingElse) {
  // Several inputs start with a valid number, such as "1e3.5" and "12abc", and fail only because
  // the whole text must be used. "inf" and "nan" are stopped by the shape check, and
  // 1.7976931348623159e308 lies just far enough above the largest double to round to infinity.
  const char* cases[] = {
      "",
      "+",
      "-",
      ".",
      "e3",
      "inf",
      "-inf",
      "+inf",
      "Inf",
      "infinity",
      "nan",
      "NaN",
      "-nan",
      "0x1p3",
      "0x10",
      " 1",
      "1 ",
      "1\n",
      "1.",
      ".5",
      "-.5",
      "1.e3",
      "1e",
      "1e+",
      "1e-",
      "1e3.5",
      "1e400",
      "-1e400",
      "1.7976931348623159e308",
      "1,5",
      "1_000",
      "12abc",
      "--1",
      "+-1",
      "\xEF\xBC\x91",
  };
  for (const char* input : cases) {
    EXPECT_EQ(std::nullopt, parseDouble(input)) << '"' << input << '"';
  }
}

TEST(TruncateToInt64Test, TruncatesTowardZeroAndSaturates) {
  struct Case {
    double input;
    int64_t want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles just below 2^63 are 1024 apart, so INT64_MAX itself has no exact double; the nearest
  // one below is 2^63 - 1024 and must convert unchanged instead of saturating.
  const Case cases[] = {
      {12345.99, 12345},
      {-5.6, -5},
      {0.9, 0},
      {-0.9, 0},
      {-0.0, 0},
      {std::nan(""), 0},
      {-std::nan(""), 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {inf, INT64_MAX},
      {-inf, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},            // 2^63
      {-9223372036854775808.0, INT64_MIN},           // -2^63, exact
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-9223372036854774784.0, -9223372036854774784},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, truncateToInt64(c.input)) << c.input;
}

TEST(EqualsIgnoreCaseTest, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Name", "nAME"));
  EXPECT_TRUE(equalsIgnoreCase("public_id", "PUBLIC_ID"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("name", "names"));
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));
  // 0x5F and 0x7F differ by 32, like a letter pair, but neither is a letter.
  EXPECT_FALSE(equalsIgnoreCase("_", "\x7F"));
  // The second bytes, 0x89 and 0xA9, are also 32 apart, so folding by bit alone would wrongly
  // match them.
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
}

TEST(FormatUtcSecondsTest, IsUtcWithWholeSecondsTheFractionDropped) {
  using namespace std::chrono;
  // A zone nine hours ahead of UTC makes any use of local time show up as 17:30 instead of 08:30.
  setenv("TZ", "Asia/Tokyo", 1);
  // With 999 ms added, rounding to the nearest second would give 08:30:01.
  system_clock::time_point t{seconds(1748766600) + milliseconds(999)};
  EXPECT_EQ(formatUtcSeconds(t), "2025-06-01T08:30:00Z");
  EXPECT_EQ(formatUtcSeconds(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // TZ belongs to the whole process, so it is removed to keep later tests from running in this
  // zone.
  unsetenv("TZ");
}

}  // namespace
}  // namespace korvane
