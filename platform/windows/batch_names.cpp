// Output names as Windows compares them: case folded by the system's upper-case table, trailing
// dots and blanks dropped, and an existing file's own long name for the short one typed.
#include <string>

#include "platform/batch.h"
#include "platform/batch_fold.h"
#include "platform/windows/folders.h"
#include "platform/windows/wide.h"

namespace zeb::platform::batch {

std::string ComparedName(const Folder& folder, std::string_view base) {
  const auto wide = ToWide(base);
  if (!wide) return std::string(base);  // no Windows name: Begin refuses it
  windows::NameAt at;
  at.folder = windows::ToHandle(folder.handle());
  at.entry = windows::EntryName(*wide);
  if (at.entry.empty()) return std::string(base);
  std::wstring name = at.entry;
  HANDLE h;
  // An entry that is there already goes by the name its file system keeps for it.
  if (windows::OpenEntry(at, windows::EntryOpen{}, h) == 0) {
    name = windows::EntryNameOf(h, at.entry);
    windows::Drop(h);
  }
  // The upper case of the invariant locale, which is the file system's for the names that
  // matter here; when it cannot be had, the fold of the small alphabets.
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                                 static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size > 0) {
    std::wstring upper(static_cast<std::size_t>(size), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                      static_cast<int>(name.size()), upper.data(), size, nullptr, nullptr,
                      0) == size) {
      return ToUtf8(upper);
    }
  }
  return FoldedName(ToUtf8(name), NameRule::kFoldCase);
}

}  // namespace zeb::platform::batch
