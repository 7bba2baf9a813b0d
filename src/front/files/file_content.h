// Sending one regular file: Last-Modified, preconditions, Content-Type, and the
// whole file or the byte ranges asked for, straight from the file descriptor.
#pragma once

#include <pagebridge/base/file.h>
#include <pagebridge/base/file_info.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "front/files/preconditions.h"
#include "front/http/response.h"

namespace pb::files {

// The modification time in whole seconds, or nullopt when it says nothing: the
// Unix epoch itself (files extracted without times) or a year an HTTP date
// cannot carry.
std::optional<int64_t> modificationTime(const FileInfo& info);
std::optional<int64_t> modificationTime(int64_t seconds, int64_t nanos);

// Sets Last-Modified and answers what the preconditions decided: 412, 304, or
// nothing for proceed (false then: the content is still to be served).
bool answerPreconditions(http::ResponseWriter& w, Precondition decided, std::optional<int64_t> modified);

// Answers `r` with the regular file open as `file` (not taken over) of `size`
// bytes; `name` gives the extension for the Content-Type.
void serveFileContent(http::ResponseWriter& w, const http::Request& r, NativeFile file, std::string_view name,
                      int64_t size, std::optional<int64_t> modified);

// The same answer from the file's bytes held in memory: a whole body goes out
// from them, a part is copied.
void serveHeldContent(http::ResponseWriter& w, const http::Request& r,
                      const std::shared_ptr<const std::string>& bytes, std::string_view name,
                      std::optional<int64_t> modified);

}  // namespace pb::files
