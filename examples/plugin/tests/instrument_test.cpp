/*
 * Drives the sample instrument through its page actions and checks what it becomes, draws and
 * reports. Each test starts from a default Instrument, passes actions to applyAction, which
 * changes it in place and returns a refusal text or nothing, and then compares the fields, the SVG
 * or the state JSON.
 */
#include "instrument.h"

#include <gtest/gtest.h>
#include <pagebridge/flat_json.h>

#include <vector>

namespace sample {
namespace {

struct Step {
  std::string action;
  std::map<std::string, std::string> params;
  std::string wantRefusal;  // empty: applied
};

TEST(Instrument, AppliesTheActionsOfThePage) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // Gain after the last step; a refused step is expected to leave it as it was, so the refusal
    // cases want the initial 0.
    double wantGain;
    bool wantEnabled;
    uint64_t wantApplied;
    uint64_t wantRejected;
  };
  // Text such as "1e1" is refused for its notation, although its value 10 lies within -24 to 12.
  // An out-of-range set-gain is refused, whereas nudge clamps: 11 + 5 = 16 ends at 12 and counts
  // as applied.
  const Case cases[] = {
      {"set gain", {{"set-gain", {{"value", "-3.5"}}, ""}}, -3.5, true, 1, 0},
      {"gain rounds to tenths", {{"set-gain", {{"value", "1.26"}}, ""}}, 1.3, true, 1, 0},
      {"gain bounds are inclusive",
       {{"set-gain", {{"value", "-24"}}, ""}, {"set-gain", {{"value", "12"}}, ""}},
       12,
       true,
       2,
       0},
      {"gain out of range", {{"set-gain", {{"value", "12.5"}}, "gain 12.5 out of range"}}, 0, true, 0, 1},
      {"gain not a number", {{"set-gain", {{"value", "3dB"}}, "bad value \"3dB\""}}, 0, true, 0, 1},
      {"gain as exponent", {{"set-gain", {{"value", "1e1"}}, "bad value \"1e1\""}}, 0, true, 0, 1},
      {"gain nan", {{"set-gain", {{"value", "nan"}}, "bad value \"nan\""}}, 0, true, 0, 1},
      {"gain missing", {{"set-gain", {}, "missing value"}}, 0, true, 0, 1},
      {"nudge clamps",
       {{"set-gain", {{"value", "11"}}, ""}, {"nudge", {{"value", "5"}}, ""}},
       12,
       true,
       2,
       0},
      {"toggle twice", {{"toggle", {}, ""}, {"toggle", {}, ""}}, 0, true, 2, 0},
      {"reset", {{"set-gain", {{"value", "-6"}}, ""}, {"toggle", {}, ""}, {"reset", {}, ""}}, 0, true, 3, 0},
      {"unknown", {{"explode", {}, "unknown action"}}, 0, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instrument in;
    // Steps share one instrument, so gain, toggle and both counters carry over from step to step.
    for (const Step& s : c.steps) {
      std::optional<std::string> refused = applyAction(in, s.action, s.params);
      // An applied action returns no text, which value_or turns into the empty wantRefusal.
      EXPECT_EQ(refused.value_or(""), s.wantRefusal);
    }
    EXPECT_DOUBLE_EQ(in.gainDb, c.wantGain);
    EXPECT_EQ(in.enabled, c.wantEnabled);
    EXPECT_EQ(in.applied, c.wantApplied);
    EXPECT_EQ(in.rejected, c.wantRejected);
  }
}

TEST(Instrument, EveryChangeDrawsAnotherPicture) {
  Instrument a;
  Instrument b = a;
  EXPECT_EQ(renderSvg(a), renderSvg(b));
  // False means no refusal; a refused toggle would end the test here.
  ASSERT_FALSE(applyAction(b, "toggle", {}));
  EXPECT_NE(renderSvg(a), renderSvg(b));
  Instrument c = a;
  ASSERT_FALSE(applyAction(c, "set-gain", {{"value", "0"}}));  // same gain, one more action applied
  EXPECT_NE(renderSvg(a), renderSvg(c));
}

TEST(Instrument, StateNamesTheRenderAndEscapesTexts) {
  Instrument in;
  // The refusal sets up the JSON below: rejected becomes 1 and the action's name lands in the
  // error text.
  ASSERT_TRUE(applyAction(in, "<b>", {}).has_value());
  std::string json = stateJson(in, 7, "abc.svg");
  // Compared as one whole string, so member order and number forms (0.0 but -24) are fixed too.
  EXPECT_EQ(
      json,
      R"({"version":7,"phase":"running","plugin":"sample-plugin","gain":0.0,"minGain":-24,"maxGain":12,)"
      R"("enabled":true,"applied":0,"rejected":1,"last":"","error":"\u003cb\u003e: unknown action",)"
      R"("render":"abc.svg"})");
}

}  // namespace
}  // namespace sample
