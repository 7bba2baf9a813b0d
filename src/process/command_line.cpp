/*
 * Turns the argument list into Options, or into the text and exit status of a help request or an
 * error. parseCommandLine splits each argument into name and value, checks the name against kFlags
 * and lets setOption store the value, with parseAutoBaseInt reading the port. The first failure
 * ends parsing through one helper, which appends the usage listing built from the same table.
 */
#include "process/command_line.h"

#include <array>
#include <limits>
#include <optional>

#include "process/log.h"

namespace pb {
namespace {

enum class Kind { Int, Text };

// The kind only picks the word "int" or "string" in the listing. A new entry in kFlags also needs
// its own branch in setOption and shownDefault, since both treat a name they don't test for as
// "web".
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In byte order of the names: the usage listing follows this order.
constexpr std::array<Flag, 4> kFlags = {{
    {"ipc", Kind::Text, "Folder shared with the plugin (required)"},
    {"port", Kind::Int, "HTTP port on 127.0.0.1"},
    {"version", Kind::Text, "Plugin build, for the log"},
    {"web", Kind::Text, "Folder holding the page (required)"},
}};

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The default as the usage listing shows it, or "" when the default is the zero value.
std::string shownDefault(const Flag& flag) {
  // A fresh Options supplies the values, so the listing follows its initialisers: port shows 9423,
  // version shows "(unknown)" in quotes, and ipc and web show nothing.
  const Options defaults;
  if (flag.name == "port") return defaults.port == 0 ? "" : std::to_string(defaults.port);
  const std::string& text = flag.name == "ipc"       ? defaults.ipc
                            : flag.name == "version" ? defaults.version
                                                     : defaults.web;
  return text.empty() ? "" : quote(text);
}

// Sets the option `name` (a defined one) from `value`; an error is the message line.
std::optional<std::string> setOption(Options& o, std::string_view name, std::string_view value) {
  if (name == "port") {
    Result<int64_t> n = parseAutoBaseInt(value);
    if (!n) {
      std::string m = "invalid value ";
      m.append(quote(value)).append(" for flag -").append(name).append(": ").append(n.error().message);
      return m;
    }
    o.port = n.value();
  } else if (name == "ipc") {
    o.ipc = value;
  } else if (name == "version") {
    o.version = value;
  } else {
    o.web = value;
  }
  return std::nullopt;
}

char lower(char c) {
  // Sets the bit that separates the two ASCII cases, so 'X' becomes 'x'. Other characters may
  // change too, but only letters land in 'a' to 'z', which is what the callers test for.
  return static_cast<char>(c | ('x' - 'X'));
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit lets "0x_1F" through, while "_1" fails because nothing came
    // before its underscore.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // An underscore still pending here ended the text, as in "1_".
  return saw != '_';
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Flag& f : kFlags) {
    out.append("  -").append(f.name).append(f.kind == Kind::Int ? " int" : " string");
    out.append("\n    \t").append(f.help);
    if (std::string d = shownDefault(f); !d.empty()) out.append(" (default ").append(d).append(")");
    out += '\n';
  }
  return out;
}

Result<int64_t> parseAutoBaseInt(std::string_view s) {
  const Error parseError{"parse error", 0};
  const Error rangeError{"value out of range", 0};
  if (s.empty()) return parseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError;
  // Keeps the base prefix, which underscoresWellPlaced needs to see, but not the sign.
  const std::string_view unsignedText = s;

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: "0x" alone is read as octal and fails at the 'x'. "0o17"
    // and "017" both give 15, and a lone "0" leaves no digits and gives 0.
    const char p = s.size() >= 3 ? lower(s[1]) : '\0';
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return parseError;
    }
    if (d >= base) return parseError;
    // Tested before multiplying, because the product could wrap unnoticed. In base 10,
    // 1844674407370955161 may still take a 5, which gives exactly kMax, but not a 6.
    if (n > (kMax - d) / base) return rangeError;
    n = n * base + d;
  }
  if (underscores && !underscoresWellPlaced(unsignedText)) return parseError;

  constexpr uint64_t kMagnitudeOfMin = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are out of range.
  if (negative ? n > kMagnitudeOfMin : n >= kMagnitudeOfMin) return rangeError;
  // Negating in unsigned arithmetic keeps INT64_MIN exact.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  CommandLine cl;
  // Options already set are put back to their defaults, so a stopped parse never returns half of
  // them. The message is used for errors only.
  auto stop = [&](CommandLine::Outcome outcome, std::string_view message) {
    cl.outcome = outcome;
    cl.options = Options{};
    cl.output.clear();
    if (outcome == CommandLine::Outcome::Error) cl.output.append(message).append("\n");
    cl.output += usageText(program);
    cl.exitStatus = outcome == CommandLine::Outcome::Error ? 2 : 0;
    return cl;
  };

  for (size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name.remove_prefix(1);
    }
    // The name has at least one character here; "---web" and "-=x" end up in this branch.
    if (name[0] == '-' || name[0] == '=')
      return stop(CommandLine::Outcome::Error, "bad flag syntax: " + args[i]);
    ++i;

    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-web=a=b" has the value "a=b". "-web=" has an empty value,
    // which still counts as given and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (!findFlag(name)) {
      if (name == "h" || name == "help") return stop(CommandLine::Outcome::Help, "");
      return stop(CommandLine::Outcome::Error, "flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) {
        return stop(CommandLine::Outcome::Error, "flag needs an argument: -" + std::string(name));
      }
      value = args[i++];  // taken whatever it looks like, even "-web"
    }
    // An option given twice keeps its last value, as each call overwrites the one before.
    if (auto bad = setOption(cl.options, name, *value)) return stop(CommandLine::Outcome::Error, *bad);
  }
  return cl;
}

}  // namespace pb
