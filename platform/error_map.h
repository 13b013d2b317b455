// The system's error numbers mapped onto the program's messages: each system's folder has its
// own table (errno values on POSIX).
#pragma once

#include "platform/errors.h"

namespace zeb::platform {

// The message for system error `err` raised by `operation`.
Message MessageFor(Operation operation, int err);

}  // namespace zeb::platform
