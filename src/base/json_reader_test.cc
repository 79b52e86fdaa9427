/*
 * Checks parsing, member lookup, typed reads and the search for a value's end, mostly through
 * tables of inputs and expected results that print the input when a case fails. Parsed values are
 * compared by writing them back with dump(), which shows both content and member order. The lookup
 * and read tests get their objects from mustParse, so they depend on the strict parsing that the
 * first tests check.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane {
namespace {

// Parses `text`, which the test expects to be valid.
Json mustParse(std::string_view text) {
  Result<Json> parsed = parseJson(text, false);
  // An ASSERT macro returns without a value and so cannot be used in this function. After a
  // failure the caller goes on with a null value.
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed ? *parsed : Json();
}

TEST(ParseJsonTest, StrictAcceptsOneValueAndTrailingWhiteSpace) {
  struct Case {
    std::string input;
    std::string want;  // the value written back compactly
  };
  // In the third case "b" stays before "a", which holds only because Json keeps the received
  // order; a sorted object would write "a" first.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {" \t\r\n{\"a\":1} \t\r\n", R"({"a":1})"},
      {R"({"b":2,"a":[true,null,"x"]})", R"({"b":2,"a":[true,null,"x"]})"},
      {"12", "12"},
      {"null", "null"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    Result<Json> parsed = parseJson(c.input, false);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(c.want, parsed->dump()) << c.input;
  }
}

TEST(ParseJsonTest, StrictRejectsAnythingElse) {
  // Several of these hold a complete value followed by something else, and "12x" is among them;
  // the tolerant mode below accepts that one as 12.
  const char* cases[] = {
      "",
      " \n",
      R"({"a":1} x)",
      R"({"a":1}{})",
      R"({"a":1},)",
      "12x",
      "1 2",
      "\"a\" \xC2\xA0",  // U+00A0 is no JSON white space
      R"({"a":)",
      R"({"a":1)",
      "[1,]",
      R"({'a':1})",
      "tru",
  };
  for (const char* input : cases) {
    EXPECT_FALSE(parseJson(input, false)) << '"' << input << '"';
  }
}

TEST(ParseJsonTest, ErrorsCarryTheParsersWords) {
  Result<Json> empty = parseJson("", false);
  ASSERT_FALSE(empty);
  // The whole message is compared, so a change of wording in the JSON library fails here first.
  EXPECT_EQ(
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
      "parsing value - unexpected end of input; expected '[', '{', or a literal",
      empty.error());

  // Even the tolerant mode needs a complete value. The text has 4 characters, and the error points
  // to column 5, just behind them.
  Result<Json> cut = parseJson("[1,2", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(
      "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while "
      "parsing array - unexpected end of input; expected ']'",
      cut.error());
}

TEST(ParseJsonTest, AllowTrailingIgnoresWhatFollowsTheValue) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The bytes after the third value are not valid UTF-8 and still do no harm, since parsing has
  // stopped before them. In "12x" the number ends at the first character that cannot continue it.
  const Case cases[] = {
      {R"({"a":1} xyz)", R"({"a":1})"},
      {R"({"a":1}{"b")", R"({"a":1})"},
      {"{\"a\":1}\xFF\xFE", R"({"a":1})"},
      {"12x", "12"},
      {"[1] [", "[1]"},
      {" \"s\"\n<html>", R"("s")"},
  };
  for (const Case& c : cases) {
    Result<Json> parsed = parseJson(c.input, true);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(c.want, parsed->dump()) << c.input;
  }
  // Only text after a value is forgiven: a value cut short fails, and so does anything before it
  // that is not white space, as in "x{}".
  for (const char* input : {"", "  ", "[1,2", R"({"a":)", R"({"a")", "\"abc", "tru", "x{}"}) {
    EXPECT_FALSE(parseJson(input, true)) << '"' << input << '"';
  }
}

// The parser refuses text that is not valid UTF-8 inside a string, in both modes; it does not
// replace the bad bytes.
TEST(ParseJsonTest, InvalidUtf8InAStringIsAnError) {
  // In order: a byte UTF-8 never uses, a lead byte without its continuation, an encoded surrogate
  // and an overlong form.
  const std::string cases[] = {"\"\xFF\"", "{\"name\":\"a\xC3\"}", "\"\xED\xA0\x80\"",
                               "\"\xC0\xAF\""};
  for (const std::string& input : cases) {
    for (bool allowTrailing : {false, true}) {
      Result<Json> parsed = parseJson(input, allowTrailing);
      // The input is printed escaped, because its raw bytes would garble the message.
      ASSERT_FALSE(parsed) << testing::PrintToString(input);
      EXPECT_NE(std::string::npos, parsed.error().find("ill-formed UTF-8 byte")) << parsed.error();
    }
  }
}

// Nesting is bounded by memory, not by the stack: neither parsing nor freeing recurses.
TEST(ParseJsonTest, DeepNestingDoesNotExhaustTheStack) {
  const size_t depth = 100000;
  std::string open(depth, '[');
  for (bool allowTrailing : {false, true}) {
    EXPECT_FALSE(parseJson(open, allowTrailing));
    Result<Json> parsed = parseJson(open + std::string(depth, ']'), allowTrailing);
    ASSERT_TRUE(parsed) << parsed.error();
    // Only the outermost type is checked; writing the value back with dump() would itself recurse
    // through all the levels.
    EXPECT_TRUE(parsed->is_array());
  }
  std::string objects;
  // Each round opens one more object as the value of the last one's "a". The "1" below becomes the
  // innermost value, and as many braces close them.
  for (size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  EXPECT_FALSE(parseJson(objects, false));
  Result<Json> parsed = parseJson(objects + "1" + std::string(depth, '}'), false);
  ASSERT_TRUE(parsed) << parsed.error();
}

TEST(FindMemberTest, PrefersTheExactKeyThenTheFirstCaseInsensitiveOne) {
  struct Case {
    std::string object;
    std::string key;
    std::string want;  // the member's value written back, or "" for none
  };
  // An empty `want` cannot be mistaken for a member, since even an empty string is written back
  // with its quotes. The key with the Kelvin sign is split into two literals because a hex escape
  // takes in every hex digit after it and would swallow the "e" of "en". The last case shows that
  // accents are not folded, only letter case.
  const Case cases[] = {
      {R"({"NAME":"a","name":"b"})", "name", R"("b")"},
      {R"({"name":"b","NAME":"a"})", "name", R"("b")"},
      {R"({"NAME":"a"})", "name", R"("a")"},
      {R"({"Name":"a","NAME":"b"})", "name", R"("a")"},
      {R"({"nAmE":"a"})", "NAME", R"("a")"},
      {R"({"public_id":1})", "PUBLIC_ID", "1"},
      {R"({"name":null})", "name", "null"},
      {R"({"names":"a","nam":"b"})", "name", ""},
      {R"({})", "name", ""},
      {R"(["name"])", "name", ""},
      {R"("name")", "name", ""},
      {"null", "name", ""},
      // Letter case beyond ASCII: U+017F folds to s and U+212A (Kelvin sign) to k.
      {"{\"\xC5\xBFtatus\":\"x\"}", "status", R"("x")"},
      {"{\"to\xE2\x84\xAA"
       "en\":\"t\"}",
       "token", R"("t")"},
      {"{\"\xC3\xA9tat\":\"x\"}", "etat", ""},
  };
  for (const Case& c : cases) {
    Json object = mustParse(c.object);
    // The pointer refers into `object`, which is why the parsed value is held in a variable first.
    const Json* member = findMember(object, c.key);
    EXPECT_EQ(c.want, member ? member->dump() : "") << c.object << " [" << c.key << "]";
  }
}

TEST(ReadTextTest, FillsFromStringsOnly) {
  Json object =
      mustParse(R"({"text":"new","empty":"","nothing":null,"n":12,"b":true,"o":{},"a":[],"f":1.5,)"
                R"("Mixed":"m"})");
  struct Case {
    const char* key;
    std::string want;  // the field afterwards, or the error
  };
  // "mixed" finds the member "Mixed", so readText shares findMember's folding. A null member and
  // an absent one both count as success and keep "old".
  const Case cases[] = {
      {"text", "new"},
      {"empty", ""},
      {"mixed", "m"},
      {"nothing", "old"},
      {"absent", "old"},
      {"n", R"(json: number value for text field "n")"},
      {"f", R"(json: number value for text field "f")"},
      {"b", R"(json: boolean value for text field "b")"},
      {"o", R"(json: object value for text field "o")"},
      {"a", R"(json: array value for text field "a")"},
  };
  for (const Case& c : cases) {
    std::string field = "old";
    Result<void> read = readText(object, c.key, field);
    EXPECT_EQ(c.want, read ? field : read.error()) << c.key;
    if (!read) {
      // A failed read must not have touched the field, so a caller can keep its earlier value.
      EXPECT_EQ("old", field) << c.key;
    }
  }
  std::string field = "old";
  // A default-made Json is null and not an object; it has no members, so the field counts as
  // absent and not as an error.
  EXPECT_TRUE(readText(Json(), "text", field));
  EXPECT_EQ("old", field);
}

TEST(ExpectObjectTest, AcceptsObjectsAndNull) {
  // A null passes because it is treated like a record with no members, whose fields all stay as
  // they were.
  EXPECT_TRUE(expectObject(mustParse("{}"), "credentials"));
  EXPECT_TRUE(expectObject(mustParse("null"), "credentials"));
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"[]", "json: cannot read array into credentials"},
      {R"("x")", "json: cannot read string into credentials"},
      {"1", "json: cannot read number into credentials"},
      {"false", "json: cannot read boolean into credentials"},
  };
  for (const Case& c : cases) {
    Result<void> checked = expectObject(mustParse(c.input), "credentials");
    ASSERT_FALSE(checked) << c.input;
    EXPECT_EQ(c.want, checked.error()) << c.input;
  }
}

TEST(StringMemberTest, ExactKeyAndStringsOnly) {
  Json object = mustParse(R"({"Code":"X","code":"abc","n":5,"z":null,"o":{"code":"in"}})");
  EXPECT_EQ("abc", stringMember(object, "code"));
  EXPECT_EQ("X", stringMember(object, "Code"));
  // Unlike findMember there is no folding here: "Code" and "code" are two different members, and
  // "CODE" is neither.
  EXPECT_EQ("", stringMember(object, "CODE"));
  EXPECT_EQ("", stringMember(object, "n"));
  EXPECT_EQ("", stringMember(object, "z"));
  // The member "o" is an object; the "code" inside it is not searched.
  EXPECT_EQ("", stringMember(object, "o"));
  EXPECT_EQ("", stringMember(object, "absent"));
  EXPECT_EQ("", stringMember(mustParse(R"(["code"])"), "code"));
  EXPECT_EQ("", stringMember(mustParse(R"("code")"), "code"));
  EXPECT_EQ("", stringMember(mustParse(R"({"Code":"X"})"), "code"));
}

TEST(FirstJsonValueEndTest, EndsWhereTheFirstValueClosesAndWaitsWhileItIsOpen) {
  struct Case {
    std::string text;
    std::optional<size_t> want;
  };
  // The wanted number is an offset just past the value, with whatever precedes it counted: four
  // white space characters and "{}" make 6, a three-byte mark and "{}" make 5. In the fourth case
  // the brackets and the escaped quote lie inside the string, so only the brace at the 14th byte
  // closes the object.
  const Case cases[] = {
      {R"({"a":1} trailing)", 7},
      {" \r\n\t{}", 6},
      {"\xEF\xBB\xBF{}", 5},
      {R"({"a":"}]\"{["} x)", 14},  // brackets and an escaped quote inside a string
      {R"([1,{"b":[2]}],)", 13},
      {R"("text\\" x)", 8},
      {"null ", 4},
      {"true", 4},
      {"false}", 5},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {R"({"a":"}")", std::nullopt},
      {R"({"a":"\")", std::nullopt},
      {R"("open\")", std::nullopt},
      {"[1, [2]", std::nullopt},
      {"nul", std::nullopt},
      {"12", std::nullopt},  // a number may go on
      {"<html>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(firstJsonValueEnd(c.text), c.want) << c.text;

  // Where it says a value ends, the parser reads that value from that part alone.
  for (const char* whole : {R"({"version":"0.6.0","x":[1,{"y":"]}"}]})", R"(["a\"b",{}])"}) {
    // The added text opens another brace, so a search that ran past the true end would find
    // nothing or a different length.
    std::string text = std::string(whole) + "{ not read";
    std::optional<size_t> end = firstJsonValueEnd(text);
    ASSERT_TRUE(end) << whole;
    EXPECT_EQ(*end, std::string_view(whole).size());
    // Parsing is strict here: a cut even one byte too long or too short would be refused.
    EXPECT_EQ(mustParse(text.substr(0, *end)), mustParse(whole));
  }
}

}  // namespace
}  // namespace korvane
