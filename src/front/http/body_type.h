// The Content-Type the server gives a response body whose handler named none,
// judged from the body's first bytes.
#pragma once

#include <string_view>

namespace pb::http {

// Looks at up to the first 512 bytes: "text/plain; charset=utf-8" when none of
// them is a binary data byte, "application/octet-stream" otherwise.
std::string_view detectBodyType(std::string_view body);

}  // namespace pb::http
