/*
 * Reads and adjusts limits of the running process through getrlimit, setrlimit and /proc, sorts
 * accept errors, and trims the heap.
 */
#include "sys/resources.h"

#include <asio/error.hpp>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>

namespace mk {

size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The result goes unchecked because the limit is read again below: with soft 1024 and hard
    // 4096 the caller gets 4096, or 1024 if the raise was refused.
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  return openFileLimit();
}

size_t openFileLimit() {
  rlimit limit{};
  // A failed query is reported as no limit too.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(SIZE_MAX))
    return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

std::optional<size_t> openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  size_t n = 0;
  // Skips "." and "..". With descriptors 0, 1 and 2 open, four entries count and the result is 3.
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  // The directory's own descriptor was counted too.
  return n > 0 ? n - 1 : 0;
}

bool isTransientAcceptError(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
         ec == std::errc::not_enough_memory || ec == asio::error::interrupted || ec == asio::error::would_block ||
         ec == std::errc::protocol_error;
}

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace mk
