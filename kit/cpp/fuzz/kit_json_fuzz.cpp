// The plugin kit's strict JSON parser on arbitrary bytes, and on whatever the
// helper's encoder and the shared string writer make of them.
#include <pagebridge/base/utf8.h>
#include <pagebridge/flat_json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // 1. Raw bytes: a parse that succeeds yields only valid UTF-8 texts, and the
  //    helper's encoding of those texts parses back to the same members.
  pb::kit::Result<pb::kit::FlatObject> parsed = pb::kit::parseFlatObject(input);
  if (parsed) {
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : parsed.value()) {
      if (!pb::validUtf8(key) || (value.isText && !pb::validUtf8(value.text))) std::abort();
      if (value.isText) texts.emplace(key, value.text);
    }
    pb::kit::Result<pb::kit::FlatObject> again = pb::kit::parseFlatObject(pb::encodeTextObject(texts));
    if (!again || again.value().size() != texts.size()) std::abort();
    for (const auto& [key, text] : texts) {
      if (pb::kit::textMember(again.value(), key) != text) std::abort();
    }
  } else if (parsed.error().message.rfind("offset ", 0) != 0) {
    std::abort();
  }

  // 2. The input cut at its first NUL into a key and a value: whatever bytes a
  //    page sends, the request file the helper writes always parses, and valid
  //    UTF-8 comes back unchanged.
  size_t cut = input.find('\0');
  std::string key(input.substr(0, cut));
  std::string value(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  pb::kit::Result<pb::kit::FlatObject> written =
      pb::kit::parseFlatObject(pb::encodeTextObject({{key, value}}));
  if (!written || written.value().size() != 1) std::abort();
  if (pb::validUtf8(key) && pb::validUtf8(value) && pb::kit::textMember(written.value(), key) != value)
    std::abort();

  // 3. The string writer plugins use for their state: whatever the bytes,
  //    the result parses, carries no raw '<', and gives valid UTF-8 back as it was.
  std::string mine = "{\"k\":";
  pb::kit::appendJsonString(mine, input);
  mine += "}";
  if (mine.find('<') != std::string::npos) std::abort();
  pb::kit::Result<pb::kit::FlatObject> back = pb::kit::parseFlatObject(mine);
  if (!back) std::abort();
  if (pb::validUtf8(input) && pb::kit::textMember(back.value(), "k") != input) std::abort();
  return 0;
}
