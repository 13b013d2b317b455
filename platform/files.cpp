// The file services, the same on every system: the table of open files, reads and writes with
// their policy (a full disk tried again once, write-back started behind a regular output, the
// wait for room in a pipe with the keyboard watched), the flush and close at the end, and the
// end of the program. Each system finds, deletes and opens files by its own rules
// (platform/system.h).
#include "platform/files.h"

#include <condition_variable>
#include <mutex>

#include "platform/failure.h"
#include "platform/services.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

constexpr int kMaxFile = 2;

// The write-back of a regular output is started once this much more has gone out since the last
// start: the disk gets writes of a MiB or more while the conversion goes on, the final flush has
// little left to wait for, and a small file (written in small pieces, one per display) is put on
// the disk by the flush almost alone. Measured on a virtual disk, a 1 MB file took 16 ms with
// the write-back started behind each 5 KB piece, 7.5 ms so (cat followed by a sync: 8 ms); 4 MiB
// was no better for it, and for 1 GiB of CRs it more often waited on the disk at the end.
constexpr std::int64_t kWriteBackEvery = std::int64_t{1} << 20;

struct OpenFile {
  sys::Handle handle = sys::kNoHandle;
  FileKind kind = FileKind::kRegular;
  bool written = false;           // opened for writing: flushed to the disk before it is closed
  std::int64_t position = 0;      // where the next write goes, for the write-back
  std::int64_t written_back = 0;  // where the last write-back started ends
  int in_flight = 0;              // reads and writes in progress on other threads
  bool closing = false;
};

struct Files {
  std::mutex mutex;
  std::condition_variable idle;
  OpenFile file[kMaxFile + 1];  // by number; 0 is unused
};

// Never destroyed: threads of the program may still read or write while the process ends.
Files& FileTable() {
  static Files* const files = new Files;
  return *files;
}

void Fail(const sys::Failure& failure) {
  platform::Fail(failure.message, failure.operation, failure.file, failure.error);
}

OpenFile& OpenedFile(Operation operation, int file) {
  if (file < 1 || file > kMaxFile || FileTable().file[file].handle == sys::kNoHandle) {
    platform::Fail(Message::kIllegalFunctionCall, operation, file, 0);
  }
  return FileTable().file[file];
}

sys::OpenFiles Handles() {
  Files& files = FileTable();
  std::lock_guard lock(files.mutex);
  sys::OpenFiles open;
  for (int file = 1; file <= kMaxFile; ++file) open.handle[file] = files.file[file].handle;
  return open;
}

// A read or write on `file` from any thread: holds the file open until it ends, so that a
// close on the main thread (at a report or a signal) waits for it.
class InFlight {
 public:
  explicit InFlight(int file) : file_(file) {
    if (file < 1 || file > kMaxFile) return;
    Files& files = FileTable();
    std::lock_guard lock(files.mutex);
    OpenFile& f = files.file[file];
    if (f.handle == sys::kNoHandle || f.closing) return;
    ++f.in_flight;
    handle_ = f.handle;
  }
  ~InFlight() {
    if (handle_ == sys::kNoHandle) return;
    Files& files = FileTable();
    std::lock_guard lock(files.mutex);
    if (--files.file[file_].in_flight == 0) files.idle.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  sys::Handle handle() const { return handle_; }

 private:
  int file_;
  sys::Handle handle_ = sys::kNoHandle;
};

// Every write to a file goes through here: the whole of `data`, a full disk tried again once
// when the old output's space was still being freed.
sys::Transfer WriteWhole(OpenFile& f, sys::Handle handle, const unsigned char* data,
                         std::size_t size) {
  std::size_t done = 0;
  for (;;) {
    sys::Transfer t = sys::WriteAll(handle, data + done, size - done);
    f.position += static_cast<std::int64_t>(t.bytes);
    done += t.bytes;
    t.bytes = done;
    // A signal that does not end the run changes nothing; one that does, the main thread serves.
    if (t.status == sys::Status::kInterrupted && sys::PendingSignal() == 0) continue;
    if (t.status != sys::Status::kFailed || !sys::AwaitFreedSpace(t.error)) return t;
  }
}

// The range of a regular output whose write-back is to start now that its bytes up to `end` are
// written: from where the last one ended, when that is kWriteBackEvery or more; else empty.
struct WriteBackRange {
  std::int64_t from = 0;
  std::int64_t size = 0;
};

WriteBackRange TakeWriteBack(OpenFile& f, std::int64_t end) {
  if (f.kind != FileKind::kRegular || end - f.written_back < kWriteBackEvery) return {};
  const WriteBackRange range{f.written_back, end - f.written_back};
  f.written_back = end;
  return range;
}

// Closes file `file` once no other thread reads or writes it. Returns 0, or the error number
// of the close.
int CloseOne(int file) {
  Files& files = FileTable();
  sys::Handle handle;
  {
    std::unique_lock lock(files.mutex);
    OpenFile& f = files.file[file];
    if (f.handle == sys::kNoHandle) return 0;
    f.closing = true;
    files.idle.wait(lock, [&] { return f.in_flight == 0; });
    handle = f.handle;
    f = OpenFile{};
  }
  return sys::Close(handle);
}

// Waits, serving signals and watching the keyboard, until the output `file` can take bytes
// again. False when a key came: the run is to stop, and the key is taken.
bool AwaitRoom(int file, sys::Handle handle) {
  for (;;) {
    const sys::Wait waited = AwaitEvent(handle);
    if (waited.error != 0) FailWrite(file, waited.error);
    switch (waited.woken) {
      case sys::Woken::kRoom:
        return true;
      case sys::Woken::kKey:
        DropPendingKey();
        return false;
      case sys::Woken::kOther:
        break;
    }
  }
}

}  // namespace

std::string FindFile(std::string_view name) {
  const NameStep step(name);
  sys::Found found = sys::FindFile(name);
  if (found.failure) Fail(*found.failure);
  return std::move(found.name);
}

void DeleteFile(std::string_view name) {
  const NameStep step(name);
  if (const auto failure = sys::DeleteFile(name, Handles())) Fail(*failure);
}

void OpenBinary(int file, std::string_view name, Access access) {
  const NameStep step(name);
  if (file < 1 || file > kMaxFile) {
    platform::Fail(Message::kIllegalFunctionCall, Operation::kOpenBinary, file, 0);
  }
  if (FileTable().file[file].handle != sys::kNoHandle) {
    platform::Fail(Message::kFileAlreadyOpen, Operation::kOpenBinary, file, 0);
  }
  // Named before it is opened: nothing that may fail comes between the open and the table.
  NameFile(file, name);
  const sys::Opened opened = access == Access::kRead ? sys::OpenInput(file, name, Handles())
                                                     : sys::OpenOutput(file, name, Handles());
  if (opened.failure) Fail(*opened.failure);
  Files& files = FileTable();
  std::lock_guard lock(files.mutex);
  OpenFile& f = files.file[file];
  f.handle = opened.handle;
  f.kind = opened.kind;
  f.written = access == Access::kCreate;
}

FileKind KindOf(int file) {
  return OpenedFile(Operation::kOpenBinary, file).kind;
}

std::size_t WholeWriteLimit(int file) {
  return sys::WholeWriteLimit(OpenedFile(Operation::kWriteBytes, file).kind);
}

std::int64_t FileLength(int file) {
  const sys::Length length = sys::FileLength(OpenedFile(Operation::kFileLength, file).handle);
  if (length.error != 0) FailWithError(Operation::kFileLength, file, length.error);
  return length.bytes;
}

IoResult ReadAt(int file, void* buffer, std::size_t size, std::int64_t offset) {
  const InFlight use(file);
  if (use.handle() == sys::kNoHandle) return {0, sys::ClosedError()};
  sys::Transfer t = sys::ReadAt(use.handle(), buffer, size, offset);
  std::size_t done = t.bytes;
  // As in WriteWhole().
  while (t.status == sys::Status::kInterrupted && sys::PendingSignal() == 0) {
    t = sys::ReadAt(use.handle(), static_cast<unsigned char*>(buffer) + done, size - done,
                    offset + static_cast<std::int64_t>(done));
    done += t.bytes;
  }
  t.bytes = done;
  switch (t.status) {
    case sys::Status::kDone:
      return {t.bytes, 0};
    case sys::Status::kEnd:
      return {t.bytes, sys::EndOfFileError()};
    case sys::Status::kFailed:
    case sys::Status::kWouldBlock:
    case sys::Status::kInterrupted:
      break;
  }
  return {t.bytes, t.error != 0 ? t.error : sys::ClosedError()};
}

IoResult WriteOut(int file, const void* buffer, std::size_t size) {
  const InFlight use(file);
  if (use.handle() == sys::kNoHandle) return {0, sys::ClosedError()};
  const sys::Transfer t = WriteWhole(FileTable().file[file], use.handle(),
                                     static_cast<const unsigned char*>(buffer), size);
  if (t.status == sys::Status::kDone) return {t.bytes, 0};
  return {t.bytes, t.error != 0 ? t.error : sys::ClosedError()};
}

int StartWriteBack(int file, std::int64_t end) {
  const InFlight use(file);
  if (use.handle() == sys::kNoHandle) return 0;
  WriteBackRange range;
  {
    std::lock_guard lock(FileTable().mutex);
    range = TakeWriteBack(FileTable().file[file], end);
  }
  return range.size == 0 ? 0 : sys::StartWriteBack(use.handle(), range.from, range.size);
}

bool WriteBytes(int file, const void* buffer, std::size_t size) {
  OpenFile& f = OpenedFile(Operation::kWriteBytes, file);
  const auto* data = static_cast<const unsigned char*>(buffer);
  for (;;) {
    const sys::Transfer t = WriteWhole(f, f.handle, data, size);
    data += t.bytes;
    size -= t.bytes;
    switch (t.status) {
      case sys::Status::kDone:
        if (const WriteBackRange range = TakeWriteBack(f, f.position); range.size != 0) {
          const int err = sys::StartWriteBack(f.handle, range.from, range.size);
          if (err != 0) FailWrite(file, err);
        }
        return true;
      case sys::Status::kInterrupted:
        HandlePendingSignal();
        break;
      case sys::Status::kWouldBlock:
        if (!AwaitRoom(file, f.handle)) return false;
        break;
      case sys::Status::kEnd:
      case sys::Status::kFailed:
        FailWrite(file, t.error);
    }
  }
}

[[noreturn]] void FailRead(int file, int error) {
  // The end of the file before the bytes it was said to hold: another program cut it short.
  if (error == sys::EndOfFileError()) {
    platform::Fail(Message::kPathFileAccessError, Operation::kReadBytes, file, error);
  }
  FailWithError(Operation::kReadBytes, file, error);
}

[[noreturn]] void FailWrite(int file, int error) {
  // The file is closed before the report, which tells of the write; a close failing after it
  // changes nothing in what is said.
  (void)CloseOne(file);
  FailWithError(Operation::kWriteBytes, file, error);
}

ThreadStart::ThreadStart() : started_(sys::StartThread()) {}

ThreadStart::~ThreadStart() {
  sys::EndThread(started_);
}

void CloseAll() {
  for (int file = 1; file <= kMaxFile; ++file) {
    const OpenFile& f = FileTable().file[file];
    if (f.handle == sys::kNoHandle) continue;
    // "Conversion Complete" means on the disk: a file system may report a failed write-back or
    // a full disk only here.
    if (f.written && f.kind == FileKind::kRegular) {
      if (const int err = sys::FlushToDisk(f.handle); err != 0) {
        CloseFilesQuietly();
        FailWithError(Operation::kCloseAll, file, err);
      }
    }
    if (const int err = CloseOne(file); err != 0) {
      CloseFilesQuietly();
      FailWithError(Operation::kCloseAll, file, err);
    }
  }
  HandlePendingSignal();
}

bool CloseFilesQuietly() {
  bool ok = true;
  for (int file = 1; file <= kMaxFile; ++file) ok = CloseOne(file) == 0 && ok;
  return ok;
}

[[noreturn]] void EndProgram() {
  HandlePendingSignal();
  CloseAll();
  ExitProcess(0);
}

}  // namespace zeb::platform
