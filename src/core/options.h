// The agent's command line: four options and the built-in help, and its usage summary.
//
// This file depends on src/base only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The values of the command-line options after parsing.
struct Options {
  bool Enroll = false;  // -enroll: run the command-line enrollment instead of the agent
  bool Once = false;    // -once: stop after the first heartbeat tick
  bool DryRun = false;  // -dry-run: print the heartbeat instead of sending it, then stop
  std::string Name;     // -name: the device name given to the enrollment; the host name by default
  bool operator==(const Options&) const = default;
};

// What the caller does after parsing.
enum class CommandLineAction {
  kRun,    // go on with `Values`
  kHelp,   // print usageText() on standard error and exit with status 0
  kError,  // print `Error`, a line break and usageText() on standard error; exit with status 2
};

// The outcome of parseOptions().
struct ParsedCommandLine {
  CommandLineAction Action = CommandLineAction::kRun;  // run, help or error
  Options Values;     // the options; meaningful only when Action is kRun
  std::string Error;  // the message line without its line break; set only when Action is kError
  bool operator==(const ParsedCommandLine&) const = default;
};

// Parses the arguments that follow the program name. An option takes one hyphen or two; -name
// takes its value after "=" or from the next argument ("-name x", "--name=x"); a boolean takes a
// value only after "=" ("-once", "-once=false"). Parsing stops before the first argument that is
// not an option ("x", "-", "") or after a "--"; the rest is ignored. The last occurrence wins.
// -h and -help ask for help. Errors name the fault: "flag provided but not defined: -x".
ParsedCommandLine parseOptions(const std::vector<std::string>& args, std::string defaultName);

// The usage summary, every line ending in a line break:
//   Usage of ./agent:
//     -dry-run
//       \tafficher la mesure sans l’envoyer
//   ...
//     -name string
//       \tnom de l’équipement (default "nas")
// The default part is left out when `defaultName` is empty.
std::string usageText(std::string_view programPath, std::string_view defaultName);

// A double-quoted literal of `text` as the messages show it. Backslash, double quote and what
// cannot be printed are escaped; printable UTF-8 stays as it is. Shown unquoted:
//   a"b\c + line feed -> "a\"b\\c\n"     byte 0xff -> "\xff"     U+00A0 -> "\u00a0"     é -> "é"
std::string quoteText(std::string_view text);

}  // namespace korvane
