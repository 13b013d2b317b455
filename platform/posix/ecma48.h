// The screen's changes as ECMA-48 (ANSI) sequences, the one form a terminal gets them in.
// No system calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/screen_ops.h"

namespace zeb::platform {

// Shows the cursor (DECTCEM set).
inline constexpr std::string_view kShowCursorSequence = "\x1b[?25h";

// Appends to `out` the bytes that make a terminal carry out `ops`, in order. Scrolling is done
// with Delete Line at the top and Insert Line above the rows that stay, so no scrolling region
// is ever set.
void AppendEcma48(const ScreenOps& ops, std::string& out);

}  // namespace zeb::platform
