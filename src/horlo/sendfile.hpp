// A thin wrapper of sendfile(2).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace horlo {

// Sends `count` bytes of infd from `offset` to outfd. 0 with `count` = bytes
// sent, or -1 with errno set and `count` unchanged.
int sendfile(int outfd, int infd, int64_t offset, int64_t& count);

}  // namespace horlo
