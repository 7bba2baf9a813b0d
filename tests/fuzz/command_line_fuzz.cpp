// Fuzzes the command-line parser with argument lists (the input split at NUL
// bytes). Checks: Run carries no output and re-parses the same from its canonical
// form; Help is the usage alone; an Error is one known message then the usage,
// status 2; the port parser agrees with a plain decimal reading and round-trips.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "process/command_line.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Sign and decimal digits without a leading zero: the one form a plain reading shares.
bool plainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void checkPort(std::string_view text) {
  pb::Result<int64_t> n = pb::parseAutoBaseInt(text);
  if (n) {
    const std::string again = std::to_string(n.value());
    pb::Result<int64_t> m = pb::parseAutoBaseInt(again);
    check(m.ok() && m.value() == n.value());
  } else {
    check(n.error().message == "parse error" || n.error().message == "value out of range");
  }
  if (plainDecimal(text)) {
    std::string_view digits = text[0] == '+' ? text.substr(1) : text;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc()) {
      check(end == digits.data() + digits.size());
      check(n.ok() && n.value() == v);
    } else {
      check(!n.ok() && n.error().message == "value out of range");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos || args.size() == 32) break;
    in.remove_prefix(nul + 1);
  }
  for (const std::string& a : args) checkPort(a);

  const std::string usage = pb::usageText("prog");
  pb::CommandLine cl = pb::parseCommandLine("prog", args);
  switch (cl.outcome) {
    case pb::CommandLine::Outcome::Run: {
      check(cl.output.empty() && cl.exitStatus == 0);
      const pb::Options& o = cl.options;
      pb::CommandLine again = pb::parseCommandLine("prog", {"--ipc=" + o.ipc, "-port", std::to_string(o.port),
                                                            "-version=" + o.version, "-web", o.web});
      check(again.outcome == pb::CommandLine::Outcome::Run);
      check(again.options.ipc == o.ipc && again.options.port == o.port &&
            again.options.version == o.version && again.options.web == o.web);
      break;
    }
    case pb::CommandLine::Outcome::Help:
      check(cl.output == usage && cl.exitStatus == 0);
      break;
    case pb::CommandLine::Outcome::Error: {
      check(cl.exitStatus == 2);
      check(cl.output.size() > usage.size() &&
            cl.output.compare(cl.output.size() - usage.size(), usage.size(), usage) == 0);
      const std::string_view message(cl.output.data(), cl.output.size() - usage.size());
      check(message.back() == '\n');
      check(startsWith(message, "bad flag syntax: -") || startsWith(message, "flag needs an argument: -") ||
            startsWith(message, "flag provided but not defined: -") ||
            startsWith(message, "invalid value \""));
      break;
    }
  }
  return 0;
}
