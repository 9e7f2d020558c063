#include "platform/input_event.h"

namespace mk {

bool secureEventInputEnabled() { return false; }

}  // namespace mk
