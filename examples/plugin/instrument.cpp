/*
 * Applies the page's actions to an Instrument and shows the result as a picture and as state JSON.
 * A value from the page goes through valueParam and strictNumber, then a range check or a clamp,
 * then roundGain, before it reaches gainDb. applyAction also settles the counters and the
 * last-action and last-error texts, which renderSvg and stateJson only read. No state is kept here
 * outside the Instrument passed in.
 */
#include "instrument.h"

#include <pagebridge/flat_json.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sample {
namespace {

// A decimal number with nothing before or after it.
std::optional<double> strictNumber(const std::string& text) {
  double v = 0;
  // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and fails the end check. A
  // leading space or plus sign is refused by from_chars itself; "inf" and "nan" do parse, hence
  // the isfinite test.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// Tenths of a dB, so that the same setting always draws the same picture.
double roundGain(double db) {
  double r = std::round(db * 10.0) / 10.0;
  // -0.04 rounds to negative zero, which compares equal to 0.0 and is swapped for the positive
  // one; stateJson would otherwise print the sign.
  return r == 0.0 ? 0.0 : r;  // no "-0.0"
}

std::string formatGain(double db) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f", db);
  // The plus flag would turn zero into "+0.0".
  return db == 0.0 ? std::string("0.0") : std::string(buf);
}

// The result is the refusal reason, so an empty optional means success; `out` is written only
// then.
std::optional<std::string> valueParam(const std::map<std::string, std::string>& params, double& out) {
  auto it = params.find("value");
  if (it == params.end()) return std::string("missing value");
  std::optional<double> v = strictNumber(it->second);
  if (!v) return "bad value \"" + it->second + "\"";
  out = *v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> applyAction(Instrument& in, const std::string& action,
                                       const std::map<std::string, std::string>& params) {
  std::optional<std::string> refused;
  if (action == "set-gain") {
    double v = 0;
    refused = valueParam(params, v);
    // The limits are tested before rounding, so 12.04 is refused although it would round to 12.0.
    // at() cannot throw here, because valueParam has already found the key.
    if (!refused && (v < kMinGainDb || v > kMaxGainDb))
      refused = "gain " + params.at("value") + " out of range";
    if (!refused) in.gainDb = roundGain(v);
  } else if (action == "nudge") {
    double v = 0;
    refused = valueParam(params, v);
    // Unlike set-gain, an overshoot is clamped: 11.5 plus 3 gives 12.0. A nudge of 0.04 from 3.0
    // rounds back to 3.0 and still counts as applied.
    if (!refused) in.gainDb = roundGain(std::fmin(kMaxGainDb, std::fmax(kMinGainDb, in.gainDb + v)));
  } else if (action == "toggle") {
    in.enabled = !in.enabled;
  } else if (action == "reset") {
    in.gainDb = 0.0;
    in.enabled = true;
  } else {
    refused = "unknown action";
  }
  if (refused) {
    ++in.rejected;
    in.lastError = action + ": " + *refused;
    return refused;
  }
  // lastError is left alone, so an old refusal stays in the state after later successes.
  ++in.applied;
  in.lastAction = action;
  return std::nullopt;
}

std::string renderSvg(const Instrument& in) {
  // The meter spans 24..296 px for kMinGainDb..kMaxGainDb; 0 dB is marked.
  auto x = [](double db) { return 24.0 + (db - kMinGainDb) / (kMaxGainDb - kMinGainDb) * 272.0; };
  const char* fill = in.enabled ? "#3ecf8e" : "#7b8494";
  char buf[2048];
  // The bar starts at 24 px, so its width is x minus 24: at 0 dB, x is 205.3 and the width 181.3,
  // which ends the bar on the marker line.
  std::snprintf(
      buf, sizeof buf,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"180\" viewBox=\"0 0 320 180\">"
      "<rect width=\"320\" height=\"180\" rx=\"14\" fill=\"#1b2130\"/>"
      "<g font-family=\"sans-serif\">"
      "<text x=\"24\" y=\"34\" font-size=\"13\" fill=\"#9aa4b5\">sample instrument</text>"
      "<text x=\"296\" y=\"34\" text-anchor=\"end\" font-size=\"13\" font-weight=\"bold\" "
      "fill=\"%s\">%s</text>"
      "<text x=\"24\" y=\"78\" font-size=\"32\" font-weight=\"bold\" fill=\"#e8ecf3\">%s dB</text>"
      "<rect x=\"24\" y=\"94\" width=\"272\" height=\"22\" rx=\"6\" fill=\"#2a3142\"/>"
      "<rect x=\"24\" y=\"94\" width=\"%.1f\" height=\"22\" rx=\"6\" fill=\"%s\"/>"
      "<line x1=\"%.1f\" y1=\"89\" x2=\"%.1f\" y2=\"121\" stroke=\"#e8ecf3\" stroke-width=\"2\"/>"
      "<text x=\"24\" y=\"136\" font-size=\"11\" fill=\"#6c7689\">%.0f dB</text>"
      "<text x=\"296\" y=\"136\" text-anchor=\"end\" font-size=\"11\" fill=\"#6c7689\">+%.0f dB</text>"
      "<text x=\"24\" y=\"162\" font-size=\"13\" fill=\"#9aa4b5\">actions applied: %llu</text>"
      "</g></svg>",
      in.enabled ? "#3ecf8e" : "#f2b84b", in.enabled ? "ON" : "BYPASSED", formatGain(in.gainDb).c_str(),
      x(in.gainDb) - 24.0, fill, x(0.0), x(0.0), kMinGainDb, kMaxGainDb,
      static_cast<unsigned long long>(in.applied));
  return buf;
}

std::string stateJson(const Instrument& in, uint64_t version, const std::string& render) {
  char number[64];
  std::string out =
      "{\"version\":" + std::to_string(version) + ",\"phase\":\"running\",\"plugin\":\"sample-plugin\"";
  std::snprintf(number, sizeof number, "%.1f", in.gainDb);
  out += ",\"gain\":";
  out += number;
  // The casts drop any fraction, so the limits must stay whole numbers to be reported exactly.
  out += ",\"minGain\":" + std::to_string(static_cast<int>(kMinGainDb));
  out += ",\"maxGain\":" + std::to_string(static_cast<int>(kMaxGainDb));
  out += in.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  out += ",\"applied\":" + std::to_string(in.applied);
  out += ",\"rejected\":" + std::to_string(in.rejected);
  out += ",\"last\":";
  pb::kit::appendJsonString(out, in.lastAction);
  out += ",\"error\":";
  // This text can quote what the page sent, and a bad value's message has quote marks of its own,
  // so it needs escaping.
  pb::kit::appendJsonString(out, in.lastError);
  out += ",\"render\":";
  pb::kit::appendJsonString(out, render);
  out += "}";
  return out;
}

}  // namespace sample
