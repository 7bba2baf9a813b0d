// The walk below the shared folder that both POSIX flavours share: opening one
// name without following a link there unless it is ours, and a path below an
// open folder element by element. What a link is and how a folder on the way
// is opened are the flavour's own (src/linux/ or src/portable/ shared_open.cpp).
#pragma once

#include <pagebridge/base/shared_open.h>

#include <string_view>

namespace pb::shared_walk {

SharedOpen failed(int err);
// Takes over `fd`.
SharedOpen opened(int fd);

// The flavour's: after an open of `name` in `dirfd` with O_NOFOLLOW failed with
// `err`, when a link stands there and is ours, opens where it points.
SharedOpen followOwnLink(int dirfd, const char* name, int flags, int err);
// The flavour's: how a folder on the way is opened.
extern const int kFolderOnTheWayFlags;

// Opens `name` in `dirfd` without following a link there, unless it is ours.
SharedOpen openElement(int dirfd, const char* name, int flags);

// Opens `rel` below the open folder `base` element by element.
SharedOpen walk(File base, std::string_view rel, int flags);

}  // namespace pb::shared_walk
