// FileInfo from the system's stat record (internal to the POSIX bodies).
#pragma once

#include <pagebridge/base/file_info.h>
#include <sys/stat.h>

namespace pb {

FileInfo infoFromStat(const struct stat& st);

}  // namespace pb
