// UTF-8 inside the program, UTF-16 at every Windows call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeb::platform {

// The UTF-16 form of `text`; nothing when it is no valid UTF-8.
std::optional<std::wstring> ToWide(std::string_view text);

// The UTF-8 form of `text`; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

}  // namespace zeb::platform
