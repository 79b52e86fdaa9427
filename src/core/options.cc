/*
 * Turns an argument list into a run, help or error outcome and builds the usage summary, both from
 * one constant table of options. parseOptions goes through the arguments once from the left, looks
 * each name up in the table and writes its value into an Options that starts with the caller's
 * default name. Nothing here prints, exits or keeps state between calls: the caller acts on what
 * is returned.
 */
#include "core/options.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"

namespace korvane {

namespace {

// One command-line option. A boolean option points at its field; -name, the one text option,
// has no field pointer.
struct OptionSpec {
  std::string_view Name;   // without hyphens
  // Null is also what marks an option as taking text; parsing stores that text in Options::Name,
  // whatever the option's own name.
  bool Options::*Flag;     // the boolean it sets, or nullptr for -name
  std::string_view Usage;  // the help line
};

// In the order of definition; the usage summary lists them alphabetically.
constexpr std::array<OptionSpec, 4> kOptions = {{
    {"enroll", &Options::Enroll, "associer cet équipement"},
    {"once", &Options::Once, "envoyer une seule mesure"},
    {"dry-run", &Options::DryRun, "afficher la mesure sans l’envoyer"},
    {"name", nullptr, "nom de l’équipement"},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.Name == name) return &spec;
  }
  return nullptr;
}

// The spelling must match exactly: an empty text, "yes" or "TrUe" gives nullopt, which
// parseOptions reports instead of reading it as false.
std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

// Values goes back to its defaults, so options read before the fault never reach the caller.
ParsedCommandLine failure(std::string message) {
  return ParsedCommandLine{
      .Action = CommandLineAction::kError, .Values = {}, .Error = std::move(message)};
}

// Whether a character above U+007F is shown as it is. Controls, separators other than the
// blank, format characters, private-use characters and non-characters are escaped; unassigned
// code points are not looked up and count as printable.
bool isPrintable(char32_t cp) {
  struct Range {
    char32_t First, Last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kHidden) {
    if (cp >= r.First && cp <= r.Last) return false;
  }
  // The mask drops the plane and the lowest bit: 0x1FFFF gives 0xFFFE and is hidden, 0xFFFD gives
  // 0xFFFC and is shown.
  return (cp & 0xFFFE) != 0xFFFE;  // the last two code points of every plane are non-characters
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    utf8Char d = decodeUtf8(text, i);
    // Length 0 marks bytes that do not decode. Only one is escaped and skipped, so decoding starts
    // afresh at the next: e2 80 followed by x gives two escapes and a plain x.
    if (d.Length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    char32_t cp = d.CodePoint;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x80 || isPrintable(cp)) {
          out.append(text, i, d.Length);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += d.Length;
  }
  out += '"';
  return out;
}

ParsedCommandLine parseOptions(const std::vector<std::string>& args, std::string defaultName) {
  Options values{.Name = std::move(defaultName)};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and plain words end the options
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    // This must come before the syntax check below, where the empty body of "--" would count as an
    // error.
    if (arg.size() == 2 && hyphens == 2) break;  // "--" is consumed and ends the options
    std::string_view body = std::string_view(arg).substr(hyphens);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failure("bad flag syntax: " + arg);

    // Only the first equals sign splits: "--name=a=b" gives the value "a=b". An empty value
    // ("-name=") stays distinct from none at all ("-name").
    size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = body.substr(equals + 1);

    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // Tested only once the table has no such name, so an option called h would take precedence.
      // A value is ignored: "-h=1" still asks for help.
      if (name == "h" || name == "help") {
        return ParsedCommandLine{.Action = CommandLineAction::kHelp, .Values = {}, .Error = {}};
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (spec->Flag != nullptr) {
      // A missing value means true and the next argument is not consulted: in "-once false" the
      // word ends the options and Once stays true. A failed parse therefore implies that value is
      // set, as the message below needs.
      std::optional<bool> flag = value ? parseBool(*value) : true;
      if (!flag) {
        return failure("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) +
                       ": parse error");
      }
      values.*spec->Flag = *flag;
    } else if (value) {
      values.Name = *value;
    } else if (i + 1 < args.size()) {
      // Advancing the index keeps the name from being parsed as an option in the next round.
      values.Name = args[++i];
    } else {
      return failure("flag needs an argument: -" + std::string(name));
    }
  }
  return ParsedCommandLine{
      .Action = CommandLineAction::kRun, .Values = std::move(values), .Error = {}};
}

std::string usageText(std::string_view programPath, std::string_view defaultName) {
  // The table is constant, so a copy is sorted.
  std::array<OptionSpec, kOptions.size()> sorted = kOptions;
  std::ranges::sort(sorted, {}, &OptionSpec::Name);
  std::string out = "Usage of " + std::string(programPath) + ":\n";
  for (const OptionSpec& spec : sorted) {
    out += "  -";
    out += spec.Name;
    if (spec.Flag == nullptr) out += " string";
    out += "\n    \t";
    out += spec.Usage;
    // Quoting keeps a default name that holds a line break from splitting its help line.
    if (spec.Flag == nullptr && !defaultName.empty()) {
      out += " (default " + quoteText(defaultName) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace korvane
