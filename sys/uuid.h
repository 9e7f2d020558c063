#pragma once
#include <string>

namespace mk {

// A random (version 4) UUID in its standard text form with upper-case hexadecimal digits.
std::string randomUUID();

}  // namespace mk
