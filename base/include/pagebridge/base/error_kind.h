// What a failed call's error number means, in the few kinds that callers
// decide on. The numbers themselves are the system's own (errno on POSIX,
// GetLastError's on Windows), so callers ask here instead of comparing them.
#pragma once

namespace pb {

enum class ErrorKind {
  Missing,      // no such file, or a name on its path is not a folder
  Refused,      // the caller's rights do not reach it
  NameTooLong,  // a name the file system cannot hold, so it names no file
  Other,
};

ErrorKind errorKind(int code);

inline bool isMissing(int code) {
  return errorKind(code) == ErrorKind::Missing;
}

}  // namespace pb
