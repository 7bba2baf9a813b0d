// How a browser's EventSource reads an event stream, written from the HTML
// standard's parsing rules, for tests to check what the helper sends. Bytes are
// kept as bytes (the browser's UTF-8 decoding is left out: it maps equal bytes to
// equal text). Header-only, so the fuzz targets can use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pb::testing {

struct ModelEvent {
  std::string type;  // "message" when the stream named none
  std::string data;
  std::string lastEventId;  // the id in force when the event was dispatched
};

// Feed the stream in pieces as they arrive; events appear as they complete.
class EventStreamModel {
 public:
  void feed(std::string_view bytes) {
    if (!started_ && !bytes.empty()) {
      started_ = true;
      if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);  // one byte-order mark at the start
    }
    for (char c : bytes) {
      if (afterCr_) {
        afterCr_ = false;
        if (c == '\n') continue;  // the LF of a CRLF
      }
      if (c == '\r' || c == '\n') {
        afterCr_ = c == '\r';
        line(line_);
        line_.clear();
      } else {
        line_ += c;
      }
    }
  }

  std::vector<ModelEvent> events;
  std::vector<std::string> comments;  // each comment line, without its colon
  int retryMillis = -1;

 private:
  void line(std::string_view l) {
    if (l.empty()) return dispatch();
    if (l.front() == ':') {
      comments.emplace_back(l.substr(1));
      return;
    }
    std::string_view field = l, value;
    if (size_t colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      type_ = value;
    } else if (field == "data") {
      data_ += value;
      data_ += '\n';
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) id_ = value;
    } else if (field == "retry") {
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
          value.size() < 9) {
        retryMillis = std::stoi(std::string(value));
      }
    }
  }

  void dispatch() {
    lastEventId_ = id_;
    if (data_.empty()) {
      type_.clear();
      return;
    }
    data_.pop_back();  // the LF after the last data line
    events.push_back({type_.empty() ? "message" : type_, std::move(data_), lastEventId_});
    data_.clear();
    type_.clear();
  }

  std::string line_;
  bool started_ = false;
  bool afterCr_ = false;
  std::string type_, data_, id_, lastEventId_;
};

// All the complete events of `stream`.
inline std::vector<ModelEvent> decodeEventStream(std::string_view stream) {
  EventStreamModel m;
  m.feed(stream);
  return std::move(m.events);
}

}  // namespace pb::testing
