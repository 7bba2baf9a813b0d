// A ResponseWriter that records what a handler wrote, for handler unit tests.
#pragma once

#include <pagebridge/base/file.h>

#include <memory>
#include <string>
#include <vector>

#include "front/http/response.h"

namespace pb::testing {

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return wroteHeader ? sent : headers; }
  void writeHeader(int code) override {
    if (wroteHeader) return;
    wroteHeader = true;
    status = code;
    sent = headers;
  }
  bool write(std::string_view bytes) override {
    if (!wroteHeader) writeHeader(200);
    body.append(bytes);
    return true;
  }
  bool writeBuffer(std::string&& bytes) override { return write(bytes); }
  bool sendFile(int fd, int64_t offset, int64_t count) override {
    if (!wroteHeader) writeHeader(200);
    std::string buf(static_cast<size_t>(count), '\0');
    const size_t n = readFullyAt(fd, offset, buf.data(), buf.size());
    body.append(buf.data(), n);
    return n == buf.size();
  }
  void closeFile(int fd) override {
    closedFiles.push_back(fd);
    closeNativeFile(fd);
  }
  void stream(std::shared_ptr<http::StreamSource> source) override {
    if (!wroteHeader) writeHeader(200);
    streamed = std::move(source);
  }

  int status = 0;
  bool wroteHeader = false;
  http::Headers headers;  // as the handler left them before sending the status
  http::Headers sent;     // as they were when the status went out
  std::string body;
  std::vector<int> closedFiles;  // handed back through closeFile, in order
  std::shared_ptr<http::StreamSource> streamed;
};

// A request as the server would hand it over for `target` ("/path?query").
http::Request makeRequest(std::string method, std::string target);

}  // namespace pb::testing
