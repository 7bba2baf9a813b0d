// The plugin's own names that the C++ examples in README.md and
// docs/plugin-kit.md use, declared so that check_examples.py can compile the
// examples as they stand. Only the standard library: each example includes the
// kit's headers itself.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace pb::kit {
struct Request;
struct RequestProblem;
}  // namespace pb::kit

extern const std::string helperNextToThePlugin;  // where the plugin ships the helper
extern const std::string myPageFolder;           // the plugin's page
extern const std::string svgBytes;               // a picture the plugin drew
extern bool running;                             // the plugin's loop goes on

// The state to publish, naming the newest render.
std::string myStateJsonNaming(const std::string& renderName);
// The plugin applies an action from the page.
void apply(const std::string& action, const std::map<std::string, std::string>& params);
void applyAction(const pb::kit::Request& request);
// A request file that could not be taken.
void reportProblem(const pb::kit::RequestProblem& problem);
// The plugin's own log.
void logError(std::string_view message);
