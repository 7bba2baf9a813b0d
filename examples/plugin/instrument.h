// The sample plugin's instrument: a gain, an on/off toggle and a count of the
// actions applied, the actions that change them, and the picture and state
// JSON that show them to the page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sample {

inline constexpr double kMinGainDb = -24.0;
inline constexpr double kMaxGainDb = 12.0;

struct Instrument {
  double gainDb = 0.0;  // kMinGainDb..kMaxGainDb, in tenths of a dB
  bool enabled = true;
  uint64_t applied = 0;   // actions applied since start
  uint64_t rejected = 0;  // actions refused (unknown type, bad value)
  std::string lastAction;
  std::string lastError;  // why the newest refused action was refused
};

// Applies one action from the page: "set-gain" (value in dB), "nudge" (value:
// dB to add, clamped to the range), "toggle", "reset" (0 dB, on). Returns the
// reason when the action is refused; the instrument then changes only its
// refusal count and lastError.
std::optional<std::string> applyAction(Instrument& instrument, const std::string& action,
                                       const std::map<std::string, std::string>& params);

// The instrument as an SVG picture (320x180). Equal instruments give equal bytes.
std::string renderSvg(const Instrument& instrument);

// The state the page reads: {"version":N,"phase":"running",...,"render":NAME}.
std::string stateJson(const Instrument& instrument, uint64_t version, const std::string& render);

}  // namespace sample
