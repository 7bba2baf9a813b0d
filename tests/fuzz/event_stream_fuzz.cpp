// Any file as a "state" event, and any reason in a "plugin" event, arrives as
// the browser's event-stream parsing (support/event_stream_model.h) reads it:
// the bytes unchanged except that CR and CRLF arrive as LF.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/json_writer.h"
#include "front/event_stream.h"
#include "support/event_stream_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::string want;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\r') {
      want += input[i];
    } else if (i + 1 == input.size() || input[i + 1] != '\n') {
      want += '\n';
    }
  }
  std::string stream;
  pb::appendEventId(stream, size);
  stream += pb::encodeEventFields("state", input);
  stream += pb::kIdleComment;
  pb::appendEventId(stream, size + 1);
  stream += pb::encodeEventFields("plugin", pb::pluginEventData(false, input));

  pb::testing::EventStreamModel model;
  // Split where the input says, as a socket might.
  const size_t split = size == 0 ? 0 : bytes[0] % (stream.size() + 1);
  model.feed(std::string_view(stream).substr(0, split));
  model.feed(std::string_view(stream).substr(split));
  std::string reason;
  pb::appendJsonString(reason, input);
  if (model.events.size() != 2 || model.events[0].type != "state" || model.events[0].data != want ||
      model.events[0].lastEventId != std::to_string(size) || model.events[1].type != "plugin" ||
      model.events[1].data != "{\"alive\":false,\"reason\":" + reason + "}" || model.comments.size() != 1) {
    std::abort();
  }
  return 0;
}
