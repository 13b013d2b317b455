// Reads and writes on Windows: the one place where a cancel by the control handler
// (ERROR_OPERATION_ABORTED), short transfers and a transfer of nothing are decided, for files,
// pipes, devices and the console alike; reads at an offset for the lanes; the flush to the
// disk.
#include <algorithm>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::sys {

namespace {

using windows::CancellableCall;
using windows::LastError;
using windows::ToHandle;

// The most bytes handed to one ReadFile or WriteFile.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

DWORD Chunk(std::size_t size) {
  return static_cast<DWORD>(std::min(size, kMaxTransfer));
}

// What a refused call means for a transfer that has moved `bytes` so far: a cancel (by the
// control handler) is a result as well, which the caller decides on.
Transfer Refused(std::size_t bytes, int error) {
  if (error == ERROR_OPERATION_ABORTED) return {bytes, Status::kInterrupted, error};
  return {bytes, Status::kFailed, error};
}

// A read or write that a control event stops before it starts: no bytes moved.
Transfer NotStarted(std::size_t bytes) {
  return {bytes, Status::kInterrupted, ERROR_OPERATION_ABORTED};
}

// The most UTF-16 units handed to one WriteConsoleW.
constexpr std::size_t kMaxConsoleWrite = 8192;

bool IsHighSurrogate(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) != 0;
}

// The UTF-8 bytes of the first `units` UTF-16 units of `text`, which end on a whole character.
std::size_t Utf8Length(std::wstring_view text, std::size_t units) {
  return ToUtf8(text.substr(0, units)).size();
}

// A console takes UTF-16, whatever its code page: the text goes out in pieces that end on a
// whole character, never between the halves of a surrogate pair.
Transfer WriteToConsole(HANDLE h, const void* data, std::size_t size) {
  const auto wide = ToWide(std::string_view(static_cast<const char*>(data), size));
  if (!wide) return {0, Status::kFailed, ERROR_NO_UNICODE_TRANSLATION};
  std::size_t done = 0;
  while (done < wide->size()) {
    std::size_t piece = std::min(wide->size() - done, kMaxConsoleWrite);
    if (done + piece < wide->size() && IsHighSurrogate((*wide)[done + piece - 1])) --piece;
    const CancellableCall call(h);
    if (call.Interrupted()) return NotStarted(Utf8Length(*wide, done));
    DWORD written = 0;
    if (!WriteConsoleW(h, wide->data() + done, static_cast<DWORD>(piece), &written, nullptr)) {
      return Refused(Utf8Length(*wide, done), LastError());
    }
    if (written == 0) return {Utf8Length(*wide, done), Status::kFailed, ERROR_WRITE_FAULT};
    done += written;
  }
  return {size, Status::kDone, 0};
}

}  // namespace

Transfer ReadSome(Handle handle, void* buffer, std::size_t size) {
  const CancellableCall call(ToHandle(handle));
  if (call.Interrupted()) return NotStarted(0);
  DWORD got = 0;
  if (ReadFile(ToHandle(handle), buffer, Chunk(size), &got, nullptr)) {
    if (got == 0) return {0, Status::kEnd, 0};
    return {got, Status::kDone, 0};
  }
  const int err = LastError();
  // The writing end of a pipe closed, or the end of a file: no more bytes.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return {0, Status::kEnd, 0};
  return Refused(0, err);
}

namespace {

// Closes a thread's own event as the thread ends. The system keeps the handle (in fiber-local
// storage) and hands it over: a thread_local's destructor may run after MinGW has given its
// memory back, and then closes whatever handle that memory holds by then.
void WINAPI CloseThreadEvent(void* event) {
  if (event != nullptr) (void)CloseHandle(event);  // an event only waited on
}

// The calling thread's own event for the reads it waits for, made at its first read; null, with
// the error as the last one, when it cannot be had.
HANDLE ThreadEvent() {
  static const DWORD slot = FlsAlloc(CloseThreadEvent);
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  if (const HANDLE event = FlsGetValue(slot); event != nullptr) return event;
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr || FlsSetValue(slot, event)) return event;
  const DWORD err = GetLastError();
  (void)CloseHandle(event);  // an event not used yet
  SetLastError(err);
  return nullptr;
}

}  // namespace

Transfer ReadAt(Handle handle, void* buffer, std::size_t size, std::int64_t offset) {
  // The lanes read one handle, opened for overlapped reads, each at its own blocks at once.
  const HANDLE done_event = ThreadEvent();
  if (done_event == nullptr) return {0, Status::kFailed, LastError()};
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const CancellableCall call(ToHandle(handle));
    if (call.Interrupted()) return NotStarted(done);
    // The offset in the OVERLAPPED: the read starts there whatever another thread's read did.
    const auto at = static_cast<std::uint64_t>(offset) + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    where.hEvent = done_event;
    DWORD got = 0;
    BOOL read = ReadFile(ToHandle(handle), bytes + done, Chunk(size - done), &got, &where);
    if (!read && GetLastError() == ERROR_IO_PENDING) {
      read = GetOverlappedResult(ToHandle(handle), &where, &got, TRUE);
    }
    if (read) {
      if (got == 0) return {done, Status::kEnd, 0};
      done += got;
      continue;
    }
    const int err = LastError();
    if (err == ERROR_HANDLE_EOF) return {done, Status::kEnd, 0};
    return Refused(done, err);
  }
  return {done, Status::kDone, 0};
}

Transfer WriteAll(Handle handle, const void* data, std::size_t size) {
  if (IsConsole(ToHandle(handle))) return WriteToConsole(ToHandle(handle), data, size);
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const CancellableCall call(ToHandle(handle));
    if (call.Interrupted()) return NotStarted(done);
    DWORD written = 0;
    if (WriteFile(ToHandle(handle), bytes + done, Chunk(size - done), &written, nullptr)) {
      // A write that takes nothing: a full disk.
      if (written == 0) return {done, Status::kFailed, ERROR_DISK_FULL};
      done += written;
      continue;
    }
    // A cancelled write may still have moved some bytes.
    done += written;
    return Refused(done, LastError());
  }
  return {done, Status::kDone, 0};
}

int Close(Handle handle) {
  return CloseHandle(ToHandle(handle)) ? 0 : LastError();
}

int FlushToDisk(Handle handle) {
  return FlushFileBuffers(ToHandle(handle)) ? 0 : LastError();
}

// Windows starts writing a file's cached pages back by itself; FlushToDisk() waits for them at
// the end.
int StartWriteBack(Handle, std::int64_t, std::int64_t) {
  return 0;
}

int EndOfFileError() {
  return ERROR_HANDLE_EOF;
}

int ClosedError() {
  return ERROR_INVALID_HANDLE;
}

int OutOfMemoryError() {
  return ERROR_NOT_ENOUGH_MEMORY;
}

int InterruptedError() {
  return ERROR_OPERATION_ABORTED;
}

// A write on Windows goes out whole or waits: no pipe or device here is written without
// waiting, so no write is left half done for a key.
std::size_t WholeWriteLimit(FileKind) {
  return 0;
}

Length FileLength(Handle handle) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(ToHandle(handle), &size)) return {0, LastError()};
  return {static_cast<std::int64_t>(size.QuadPart), 0};
}

}  // namespace zeb::platform::sys
