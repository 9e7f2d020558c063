#pragma once
// The process's own resources: its open-files limit and the descriptors it holds, the accept failures that
// only say one of them is short for a moment, and handing freed heap memory back to the system.
#include <cstddef>
#include <optional>
#include <system_error>

namespace mk {

// Raises the soft open-files limit to the hard limit; gives the soft limit in force afterwards.
size_t raiseOpenFileLimit();
// The soft open-files limit; SIZE_MAX when there is none.
size_t openFileLimit();
// How many descriptors the process holds (counted in /proc/self/fd), or nothing when that cannot be read.
std::optional<size_t> openDescriptorCount();

// Accept failures that say the machine is short of something for a moment; a listener stays after them.
bool isTransientAcceptError(const std::error_code& ec);

// Gives the heap's free memory back to the system (the allocator keeps it otherwise).
void releaseFreedMemory();

}  // namespace mk
