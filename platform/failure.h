// The error report that ends a failed run, the same on every system: the report line on the
// console (also on standard error, after "zeb: " and the name the failing step worked on, when
// that is another file than standard output; only there when the console cannot show it),
// every file closed, at a terminal the wait for a key, and exit status 255.
#pragma once

#include <exception>

#include "platform/errors.h"

namespace zeb::platform {

// Prints the error report, closes every file, restores the console and ends with status 255.
[[noreturn]] void Fail(Message message, Operation operation, int file, int err);

// Fail() with the message that MessageFor() gives for the system error `err`.
[[noreturn]] void FailWithError(Operation operation, int file, int err);

// For the outermost catch: reports the exception that ended the run and ends with status 255.
// Memory that ran out is "Too many files" with the system's error number for it (ENOMEM, on
// Windows ERROR_NOT_ENOUGH_MEMORY) and step 00; anything else is a fault of the program itself,
// "Illegal function call".
[[noreturn]] void FailForException(const std::exception_ptr& error);

}  // namespace zeb::platform
