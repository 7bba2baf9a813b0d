#include "file_io.h"

#include <fcntl.h>
#include <pagebridge/contract.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pb::kit {

std::string systemReason(int err) {
  const char* text = strerrordesc_np(err);
  std::string reason = text ? text : "errno " + std::to_string(err);
  // The system's descriptions read in lower case ("permission denied"), acronyms aside.
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(systemReason(err));
  return Error{std::move(m), err};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fileError("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fileError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fileError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Error{"read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + std::string(kTempSuffix);
  // Whatever stands at the temporary name (a planted link, a FIFO, a leftover)
  // goes first, and the file is made new, so no write ever lands anywhere else.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
    return fileError("remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", tmp, errno);
  Error failed;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = fileError("write", tmp, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failed.message.empty()) failed = fileError("close", tmp, errno);
  if (failed.message.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = Error{"rename " + tmp + " " + path + ": " + systemReason(errno), errno};
  }
  if (failed.message.empty()) return Ok{};
  // A half-written temporary file is of no use to anyone: the folder stays clean.
  ::unlink(tmp.c_str());
  return failed;
}

Result<bool> makeFolders(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return fileError("mkdir", path, ENOTDIR);
  }
  // The parent first, so that an error names the element that is in the way.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    Result<bool> parent = makeFolders(path.substr(0, start - 1), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another creator won the race, or the path ends in "." or "..": a folder is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return fileError("mkdir", path, err);
  }
  return true;
}

Status refuseOpenFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == ::geteuid()) return Ok{};
  char mode[16];
  std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(st.st_mode & 07777));
  return Error{"shared folder " + path + " is open to other users (owner " + std::to_string(st.st_uid) +
                   ", mode " + mode + ")",
               EPERM};
}

Status checkPageFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error{"page folder " + path + " does not exist", errno};
    return fileError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error{"page folder " + path + " is not a folder", ENOTDIR};
  return Ok{};
}

}  // namespace pb::kit
