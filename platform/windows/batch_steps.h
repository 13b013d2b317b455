// What the batch's file services on Windows share (batch.cpp, batch_output.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/batch.h"
#include "platform/windows/folders.h"
#include "platform/windows/internal.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch::steps {

Problem SystemProblem(int error);

// Closes a handle through which nothing was written, or whose write already failed.
void CloseQuietly(std::intptr_t& handle);

// True when `id` is known to be the input's (an id of zeros is no identity: IsSameFile).
bool IsInput(const Identity& id, const Input& input);

// True for the errors that say nothing is there.
bool IsAbsent(int error);

// Another user's link refused on a folder's way (windows::kRefusedLink) is the system's "Access
// is denied"; any other error is itself.
int FolderError(int error);

// A name in its folder, the folder held open (one part at a time) for as long as this lives.
struct Place {
  windows::NameAt at;
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { windows::Drop(at.folder); }
};

// The entry `base` of the held folder `folder`, whose path is `folder_path`.
void Name(Place& place, const std::wstring& folder_path, std::wstring_view base);

// What the open handle `h` is: its attributes and reparse tag. 0, or the error number.
int AttributesOf(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& tag);
// A reparse point that stands for another name.
bool IsLink(const FILE_ATTRIBUTE_TAG_INFO& tag);
Kind KindOf(HANDLE h, const FILE_ATTRIBUTE_TAG_INFO& tag);

}  // namespace zeb::platform::batch::steps

namespace zeb::platform::batch {

struct KeptInput {
  // Keeps `h`, opened for reading, as `input`: a file of the disk and no folder, its length and
  // identity.
  static std::optional<Problem> Keep(Input& input, HANDLE h);
};

}  // namespace zeb::platform::batch
