// Renders for the page: the helper serves the renders folder as unchanging for
// a year, so a render's name must never be reused for other bytes. Names are
// derived from the content (SHA-256), and a render once written is never rewritten.
#pragma once

#include <pagebridge/result.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pb::kit {

// SHA-256 of `bytes` (FIPS 180-4).
std::array<uint8_t, 32> sha256(std::string_view bytes);

// The render name of `bytes`: the first 128 bits of their SHA-256 in lower-case
// hex, then `extension` (".svg"). The extension must be a dot and 1 to 10 ASCII
// letters or digits.
Result<std::string> renderName(std::string_view bytes, std::string_view extension);

// Writes `bytes` into the folder `rendersDir` under their render name
// (atomically, temporary name then rename) and returns the name. A render of
// that name already holding the same bytes is left untouched; one holding other
// bytes is an error and is not overwritten.
Result<std::string> writeRender(const std::string& rendersDir, std::string_view bytes,
                                std::string_view extension);

}  // namespace pb::kit
