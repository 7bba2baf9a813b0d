// Descriptors of files that handlers have finished reading. Inside a busy
// event-loop round they are closed in the same system call that sends the
// round's answers, before the loop waits again; anywhere else at once.
#pragma once

#include <vector>

namespace pb::http {

// Closes `fd` now, or with the answers of the round this thread is serving.
void closeFile(int fd);

// For an event loop, around a round: while `list` is set, this thread's
// closeFile puts descriptors there, and the loop closes them.
void collectClosesInto(std::vector<int>* list);

}  // namespace pb::http
