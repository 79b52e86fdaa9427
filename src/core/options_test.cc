/*
 * Checks parsing, quoting and the usage summary through the three functions the header declares.
 * Most checks are tables run in a loop: a row holds the input and the exact result, and the input
 * is printed with a mismatch so that the row can be found. Most parser cases use the fixed default
 * name "nas", so a result that still holds it shows that no -name value was taken. The tests share
 * no state and can run in any order.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/files.h"

namespace korvane {
namespace {

// Brackets make empty arguments and blanks visible in a failure message: "-name" followed by an
// empty argument prints as [-name][].
std::string show(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "]";
  return out;
}

ParsedCommandLine parse(const std::vector<std::string>& args) { return parseOptions(args, "nas"); }

TEST(ParseOptionsTest, Values) {
  struct Case {
    std::vector<std::string> Args;
    // Compared as a whole, so an option that changes by mistake fails the row too. Fields a row
    // leaves out are expected to be false.
    Options Expected;
  };
  const Case cases[] = {
      {{}, {.Name = "nas"}},
      {{"-enroll"}, {.Enroll = true, .Name = "nas"}},
      {{"--enroll"}, {.Enroll = true, .Name = "nas"}},
      {{"-once", "--dry-run"}, {.Once = true, .DryRun = true, .Name = "nas"}},
      {{"-name", "x"}, {.Name = "x"}},
      {{"--name", "x", "-once"}, {.Once = true, .Name = "x"}},
      {{"-name=x"}, {.Name = "x"}},
      {{"--name=a=b"}, {.Name = "a=b"}},
      {{"-name="}, {.Name = ""}},
      {{"-name", ""}, {.Name = ""}},
      // The next argument is the value even when it looks like an option.
      {{"-name", "-once"}, {.Name = "-once"}},
      {{"-name", "--"}, {.Name = "--"}},
      // The last occurrence wins.
      {{"-once", "-once=false"}, {.Name = "nas"}},
      {{"-dry-run=0", "-dry-run"}, {.DryRun = true, .Name = "nas"}},
      {{"-name=a", "--name", "b"}, {.Name = "b"}},
      // Parsing stops at the first argument that is not an option; what follows is ignored.
      {{"x", "-once"}, {.Name = "nas"}},
      {{"-enroll", "x", "-nope"}, {.Enroll = true, .Name = "nas"}},
      {{"-", "-once"}, {.Name = "nas"}},
      {{"", "-once"}, {.Name = "nas"}},
      {{"-once", "--", "-dry-run", "---bad"}, {.Once = true, .Name = "nas"}},
      {{"--", "--", "-once"}, {.Name = "nas"}},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed = parse(c.Args);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the parser's own
    // message is printed to explain an unexpected error.
    EXPECT_EQ(parsed.Action, CommandLineAction::kRun) << show(c.Args) << " " << parsed.Error;
    EXPECT_EQ(parsed.Values, c.Expected) << show(c.Args);
    EXPECT_EQ(parsed.Error, "") << show(c.Args);
  }
}

TEST(ParseOptionsTest, BooleanValues) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, expected] : cases) {
    // Start from the opposite so that a value that is ignored shows.
    std::string before = expected ? "false" : "true";
    // For the text "0" this parses "-enroll=true" and then "-enroll=0", which must end as false.
    // Once and DryRun are given a single time, and their default is already false, so only Enroll
    // proves that a false value is really written.
    ParsedCommandLine parsed =
        parse({"-enroll=" + before, "-enroll=" + text, "--once=" + text, "-dry-run=" + text});
    // Values means nothing unless the action is kRun, so the test stops here instead of comparing
    // it.
    ASSERT_EQ(parsed.Action, CommandLineAction::kRun) << text << " " << parsed.Error;
    EXPECT_EQ(parsed.Values,
              (Options{.Enroll = expected, .Once = expected, .DryRun = expected, .Name = "nas"}))
        << text;
  }
}

// The default is neither trimmed nor replaced when empty: outer blanks survive, and an empty name
// stays empty.
TEST(ParseOptionsTest, DefaultNameIsKeptAsGiven) {
  EXPECT_EQ(parseOptions({"-once"}, "").Values, (Options{.Once = true, .Name = ""}));
  EXPECT_EQ(parseOptions({}, " NAS Synology ").Values.Name, " NAS Synology ");
}

TEST(ParseOptionsTest, Help) {
  // A value after the equals sign does not matter, even "no". In the last row help is found before
  // "-nope" is reached, so the unknown option causes no error.
  const std::vector<std::string> help[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"--help=no"}, {"-once", "-help", "-nope"},
  };
  for (const auto& args : help) {
    // The whole outcome is compared: the "-once" read before "-help" must not show up in Values,
    // and even the name goes back to empty.
    EXPECT_EQ(parse(args),
              (ParsedCommandLine{.Action = CommandLineAction::kHelp, .Values = {}, .Error = {}}))
        << show(args);
  }
  // Not help: after the end of the options, after an error, or spelt otherwise.
  EXPECT_EQ(parse({"x", "-h"}).Action, CommandLineAction::kRun);
  EXPECT_EQ(parse({"--", "-help"}).Action, CommandLineAction::kRun);
  EXPECT_EQ(parse({"-nope", "-h"}).Action, CommandLineAction::kError);
  EXPECT_EQ(parse({"-Help"}).Action, CommandLineAction::kError);
  // The third hyphen is a syntax fault, found before the name is looked up.
  EXPECT_EQ(parse({"---help"}).Action, CommandLineAction::kError);
}

TEST(ParseOptionsTest, Errors) {
  struct Case {
    std::vector<std::string> Args;
    // The bare message, without the line break and usage summary that the caller adds when
    // printing.
    std::string Message;
  };
  // An unknown or misused option is named with one hyphen and without its value, however it was
  // typed, while a syntax fault repeats the argument unchanged. The row with " 1" shows that
  // blanks around a boolean are not trimmed.
  const Case cases[] = {
      {{"-undefined"}, "flag provided but not defined: -undefined"},
      {{"--undefined=3"}, "flag provided but not defined: -undefined"},
      {{"-undefined="}, "flag provided but not defined: -undefined"},
      {{"-Once"}, "flag provided but not defined: -Once"},
      {{"-dry_run"}, "flag provided but not defined: -dry_run"},
      {{"-once", "-é=x"}, "flag provided but not defined: -é"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-enroll=maybe"}, "invalid boolean value \"maybe\" for -enroll: parse error"},
      {{"--once="}, "invalid boolean value \"\" for -once: parse error"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"-once=TrUe"}, "invalid boolean value \"TrUe\" for -once: parse error"},
      {{"-once= 1"}, "invalid boolean value \" 1\" for -once: parse error"},
      {{"-once=a\"b\\c\n"}, "invalid boolean value \"a\\\"b\\\\c\\n\" for -once: parse error"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-once", "--name"}, "flag needs an argument: -name"},
      // The first fault is reported and parsing ends there.
      {{"-nope", "-name"}, "flag provided but not defined: -nope"},
      {{"-name", "x", "-once=2", "---"}, "invalid boolean value \"2\" for -once: parse error"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed = parse(c.Args);
    EXPECT_EQ(parsed.Action, CommandLineAction::kError) << show(c.Args);
    // Values is left unchecked here, since it has no meaning after an error.
    EXPECT_EQ(parsed.Error, c.Message) << show(c.Args);
  }
}

TEST(QuoteTextTest, EscapesWhatCannotBePrinted) {
  // Expected texts are raw literals, so their backslashes are the very characters quoteText must
  // write. The row that starts with a zero byte passes its length, because the string would
  // otherwise end there and be empty. The last row needs an ordinary literal: a raw one would hold
  // the escape's letters instead of the character. It also makes sure that a real U+FFFD is not
  // mistaken for a decoding failure.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"nas-salon 2", R"("nas-salon 2")"},
      {"l’équipement 日本 😀", R"("l’équipement 日本 😀")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong form, a
      // surrogate, a lead byte that can never occur and a code point beyond U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x80x", R"("\xe2\x80x")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff", R"("\xff")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Valid characters that are not printable.
      {"\u0085", R"("\u0085")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u00ad\u200b\u2028\u3000\ufeff", R"("\u00ad\u200b\u2028\u3000\ufeff")"},
      {"\ufffe\ue000", R"("\ufffe\ue000")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      // The replacement character is printable when it is really there.
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoteText(text), expected) << text;
}

TEST(UsageTextTest, ListsOptionsAlphabetically) {
  // Comparing the full text fixes the order, the indent, the tab and the final line break at once.
  // Only the text option shows "string" and a default.
  EXPECT_EQ(usageText("/var/packages/KorvaneHome/target/bin/korvane-home", "DiskStation"),
            "Usage of /var/packages/KorvaneHome/target/bin/korvane-home:\n"
            "  -dry-run\n"
            "    \tafficher la mesure sans l’envoyer\n"
            "  -enroll\n"
            "    \tassocier cet équipement\n"
            "  -name string\n"
            "    \tnom de l’équipement (default \"DiskStation\")\n"
            "  -once\n"
            "    \tenvoyer une seule mesure\n");
}

TEST(UsageTextTest, DefaultName) {
  const std::string withoutDefault = usageText("./a", "");
  // The line of the next option follows directly, so nothing, not even a blank, may trail the help
  // text when there is no default.
  EXPECT_NE(withoutDefault.find("  -name string\n    \tnom de l’équipement\n  -once\n"),
            std::string::npos)
      << withoutDefault;
  EXPECT_EQ(withoutDefault.find("default"), std::string::npos) << withoutDefault;

  const std::string quoted = usageText("./a", "nas \"salon\"\n");
  // The line feed in the name must appear as a backslash and an n; the only real line break comes
  // after the closing parenthesis.
  EXPECT_NE(quoted.find("\tnom de l’équipement (default \"nas \\\"salon\\\"\\n\")\n  -once\n"),
            std::string::npos)
      << quoted;
}

}  // namespace
}  // namespace korvane
