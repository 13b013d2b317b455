// The new file of one of the batch's outputs on Windows: created exclusively beside the output,
// relative to its held folder, under a hidden name of its own; flushed, then renamed by its
// handle over the output's name in that folder; removed through its handle when it is not to be.
#include <atomic>
#include <string>

#include "platform/batch.h"
#include "platform/system.h"
#include "platform/windows/batch_steps.h"
#include "platform/windows/folders.h"
#include "platform/windows/internal.h"
#include "platform/windows/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

using steps::AttributesOf;
using steps::CloseQuietly;
using steps::IsAbsent;
using steps::IsInput;
using steps::KindOf;
using steps::Name;
using steps::Place;
using steps::SystemProblem;
using windows::Drop;
using windows::EntryOpen;
using windows::FromHandle;
using windows::LastError;
using windows::NameAt;
using windows::OpenEntry;
using windows::ToHandle;

namespace {

std::wstring TemporaryName(std::wstring_view base) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random =
      static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 ^ GetTickCount64() << 8 ^ ++counter;
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L".";
  name.append(base.substr(0, 200));
  name += L'.';
  for (int i = 0; i < 12; ++i, random >>= 4) name += kDigits[random & 15];
  name += L".part";
  return name;
}

}  // namespace

Replacement::~Replacement() {
  // Only after a failure that was reported already, or an exception.
  (void)Discard();
}

std::optional<Problem> Replacement::Begin(const Folder& folder, std::string_view base,
                                          const Input& input) {
  const auto folder_path = ToWide(folder.path());
  const auto wide_base = ToWide(base);
  if (!folder_path || !wide_base || platform::NamesDevice(base) || platform::IsNullDevice(base)) {
    return SystemProblem(ERROR_INVALID_NAME);
  }
  NameAt at;
  at.folder = ToHandle(folder.handle());
  Place named;
  Name(named, *folder_path, *wide_base);
  at.path = named.at.path;
  at.base = named.at.base;
  at.entry = named.at.entry;
  HANDLE h;
  EntryOpen look;  // the output's name itself, a link not followed
  if (const int err = OpenEntry(at, look, h); err == 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const int e = AttributesOf(h, tag);
    const Kind kind = KindOf(h, tag);
    Identity id;
    DWORD attributes = 0;
    const int same = e != 0 ? e : windows::IdentityOf(h, id, &attributes);
    Drop(h);
    if (same != 0) return SystemProblem(same);
    if (IsInput(id, input)) return Problem{Reason::kOutputIsInput, 0};
    if (kind == Kind::kLink) {
      // A link to the input is the input; any other link is refused as a link.
      look.follow_link = true;
      if (OpenEntry(at, look, h) == 0) {
        const bool is_input = windows::IdentityOf(h, id, nullptr) == 0 && IsInput(id, input);
        Drop(h);
        if (is_input) return Problem{Reason::kOutputIsInput, 0};
      }
      return Problem{Reason::kOutputIsLink, 0};
    }
    if (kind == Kind::kFolder) return Problem{Reason::kFolder, 0};
    if (kind != Kind::kRegular) return Problem{Reason::kNotRegular, 0};
    // As zeb refuses to delete it: the user marked it to be kept.
    if (attributes & FILE_ATTRIBUTE_READONLY) return Problem{Reason::kReadOnly, 0};
  } else if (!IsAbsent(err)) {
    return SystemProblem(err);
  }
  // The rename of Commit() goes through this handle: it may delete (rename) its file.
  EntryOpen create;
  create.access = GENERIC_WRITE | DELETE;
  create.share = 0;
  create.create = true;
  create.files_only = true;
  for (int attempt = 0;; ++attempt) {
    NameAt temporary = at;
    temporary.base = TemporaryName(*wide_base);
    temporary.entry = temporary.base;
    const int err = OpenEntry(temporary, create, h);
    if (err == 0) {
      folder_ = &folder;
      base_ = ToUtf8(at.entry);
      temporary_ = ToUtf8(temporary.entry);
      handle_ = FromHandle(h);
      return std::nullopt;
    }
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == 16) {
      return SystemProblem(err);
    }
  }
}

namespace {

// The new file `file` put in the place of an old output `to` in `folder` that another program
// holds open sharing delete (a virus scanner, an indexer: a rename over it is refused), as zeb
// replaces it: the old file set aside under a hidden name of its own and marked for deletion,
// then the new one renamed to the name, else the old one put back. An old output held without
// delete sharing, read-only or no plain file any more keeps the failure of the first rename,
// `refused`. 0, or the error number.
int ReplaceHeldOutput(HANDLE file, HANDLE folder, const std::wstring& to, int refused) {
  NameAt at;
  at.folder = folder;
  at.entry = to;
  EntryOpen how;
  how.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  how.files_only = true;
  HANDLE old;
  if (OpenEntry(at, how, old) != 0) return refused;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  windows::SetAside aside;
  if (AttributesOf(old, tag) != 0 || KindOf(old, tag) != Kind::kRegular ||
      (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ||
      windows::SetFileAside(old, at, tag.FileAttributes, aside) != 0) {
    Drop(old);
    return refused;
  }
  const int err = windows::RenameEntry(file, folder, to, false);
  windows::EndFileAside(aside, err == 0);
  return err;
}

}  // namespace

std::optional<Problem> Replacement::Commit() {
  if (const int err = sys::FlushToDisk(handle_); err != 0) return SystemProblem(err);
  return PutInPlace();
}

bool KeepsInMemory(const Folder&) {
  return false;
}

// Each file's own flush: Windows has no flush of a whole volume for an unprivileged program.
void FlushTogether(const std::vector<Replacement*>& files,
                   std::vector<std::optional<Problem>>& problems) {
  problems.assign(files.size(), std::nullopt);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (const int err = sys::FlushToDisk(files[i]->handle_); err != 0) {
      problems[i] = SystemProblem(err);
    }
  }
}

std::optional<Problem> Replacement::PutInPlace() {
  // Renamed by its own handle, relative to the output's held folder, over the old output.
  const std::wstring to = ToWide(base_).value_or(std::wstring());
  int err = windows::RenameEntry(ToHandle(handle_), ToHandle(folder_->handle()), to, true);
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
    err = ReplaceHeldOutput(ToHandle(handle_), ToHandle(folder_->handle()), to, err);
  }
  if (err != 0) return SystemProblem(err);
  temporary_.clear();  // the output now
  const std::intptr_t handle = handle_;
  handle_ = -1;
  if (const int closed = sys::Close(handle); closed != 0) return SystemProblem(closed);
  return std::nullopt;
}

std::optional<Problem> Replacement::Discard() {
  if (folder_ == nullptr || temporary_.empty()) {
    CloseQuietly(handle_);
    return std::nullopt;
  }
  // Deleted through its handle, never by a name that another program could have changed.
  FILE_DISPOSITION_INFO gone{TRUE};
  const bool removed =
      handle_ == -1 ||
      SetFileInformationByHandle(ToHandle(handle_), FileDispositionInfo, &gone, sizeof gone);
  const int err = removed ? 0 : LastError();
  CloseQuietly(handle_);
  temporary_.clear();
  if (!removed) return SystemProblem(err);
  return std::nullopt;
}

}  // namespace zeb::platform::batch
