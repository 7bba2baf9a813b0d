// Whole-file reads for the plugin side: the helper's small files and request
// files are read in one go, with a ceiling so that a runaway file cannot take
// the plugin's memory.
#pragma once

#include <cstddef>
#include <string>

#include "process/result.h"

namespace pb::kit {

// The bytes of the regular file at `path`. Errors: "open PATH: reason" (the
// Error's code holds errno), "read PATH: reason", and "read PATH: larger than
// N bytes" past `maxBytes`.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes);

}  // namespace pb::kit
