// A look at one entry of a held folder on Windows: not made here, so a name given is looked at
// and opened by its path (platform/windows/batch.cpp).
#include <cerrno>

#include "platform/batch.h"

namespace zeb::platform::batch {

std::optional<Problem> Places::Look(Index, std::string_view, Found&) {
  return Problem{Reason::kSystem, ENOSYS};
}

}  // namespace zeb::platform::batch
