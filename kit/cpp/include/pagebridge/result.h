// Errors as values for the plugin kit. Every kit call that can fail returns a
// Result<T>: either the value or an Error whose message carries the platform's
// description, in the form "open PATH: permission denied". They are the base's
// types, the same the helper uses: pb::kit::Result is pb::Result.
#pragma once

#include <pagebridge/base/result.h>

namespace pb::kit {

using pb::Error;
using pb::Ok;
using pb::Result;
using pb::Status;

}  // namespace pb::kit
