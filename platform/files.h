// File services and program end: finding, deleting and opening files by name, reads and writes,
// file length, closing, ending the program, and the error report that ends it on any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace zeb::platform {

// The name of the first regular file matching `name` ("*" and "?" match in its last part), or
// an empty text when nothing matches or the folder is missing. Ends the program with the error
// report on a bad name or a folder it may not read. The folder of a name without wildcards is
// looked up here once, and every later step on a name in it (the delete, the open, the lock) is
// made in that folder, however its path changes meanwhile; what the name is at this first look
// decides how the output is opened.
std::string FindFile(std::string_view name);

// Deletes the named file. Refuses a file that is open here ("File already open"), one the user
// may not write and a symbolic link or anything else that is no regular file ("Path/File
// access error"), and one that another program holds locked, as a second run writing it does
// ("Permission denied"), leaving it as it was; also when no descriptor would be left to create
// the new file with. A name that another program removed meanwhile is left at that. The old
// file's space is freed in the background while the run goes on.
void DeleteFile(std::string_view name);

enum class Access {
  kRead,    // an existing regular file, read only
  kCreate,  // a new file, write only; or an existing FIFO or character device, as it is
};

// Opens `name` under file number `file` (1 or 2), position 0. An input must be a regular file
// on a file system whose files hold what their length says (not /proc, /sys and their kind),
// and one whose length reads as 0 must hold no bytes: otherwise the report. An output is
// created, with no right for group and others that the open input denies them, and must not
// exist then: a name that is there again since it was deleted, or a symbolic link, is refused
// with the report. It stays locked while it is written. A FIFO or character device that was
// there at the first look (and was not deleted) is opened as it is; a FIFO that no one reads
// is reported at once.
void OpenBinary(int file, std::string_view name, Access access);

// What an open file is (platform/types.h), which decides how it may be written.
FileKind KindOf(int file);

// The most bytes one WriteBytes() call to `file` writes whole or not at all when a key or a
// signal stops it while it waits for room (a pipe's atomic write); 0 when every write goes out
// whole.
std::size_t WholeWriteLimit(int file);

// The length of the file in bytes; the position does not move.
std::int64_t FileLength(int file);

// The outcome of ReadAt() and WriteOut(): the bytes moved and, when that is fewer than asked,
// the system's error number (for a read that met the end of the file, the system's number for
// that). Such a failure is reported by the main thread with FailRead() or FailWrite().
struct IoResult {
  std::size_t bytes = 0;
  int error = 0;
};

// Reads `size` bytes of `file` at byte `offset` into `buffer`. From any thread; never ends the
// program.
IoResult ReadAt(int file, void* buffer, std::size_t size, std::int64_t offset);

// Writes all `size` bytes at the position of `file`, a regular file, and advances it. From any
// thread, one write at a time; never ends the program. A volume found full while the old
// output's space is still being freed is waited on and the write tried again, once. The
// write-back of what it wrote is left to StartWriteBack().
IoResult WriteOut(int file, const void* buffer, std::size_t size);

// Starts putting the bytes WriteOut() wrote to `file` up to byte `end` on the disk, once a MiB
// or more went out since the last start (the flush at the end then has little left to wait
// for); does not wait for it. From any thread, also while another writes; never ends the
// program. Returns 0, or the system's error number, which is reported as a failed write.
int StartWriteBack(int file, std::int64_t end);

// Writes all `size` bytes at the position of `file` and advances it, as WriteOut() does, and
// starts the write-back of a regular output behind them as StartWriteBack() does. An
// output that can take nothing for now (a pipe whose reader has stopped reading) is waited on
// while signals are served and the keyboard is watched: when a key comes meanwhile, returns
// false, and the run is to stop; none of the bytes went out then if they were no more than
// WholeWriteLimit(). True otherwise. A failure ends the program with the report. Main thread
// only.
bool WriteBytes(int file, const void* buffer, std::size_t size);

// The reports of a failed ReadAt() and a failed WriteOut(); the file written is closed first.
[[noreturn]] void FailRead(int file, int error);
[[noreturn]] void FailWrite(int file, int error);

// Made first on each thread the program starts, and kept for the thread's life: the thread
// takes none of the signals that end or stop the run, which reach the main thread and are
// served in its waits, and a fault on it (a stack overflow too) gives the console back as one
// on the main thread does.
class ThreadStart {
 public:
  ThreadStart();
  ~ThreadStart();
  ThreadStart(const ThreadStart&) = delete;
  ThreadStart& operator=(const ThreadStart&) = delete;

 private:
  void* started_;
};

// Flushes every file written to the disk, closes every open file, and waits until the old
// output's space is freed; a flush or close that fails ends the program with the report.
void CloseAll();

// Closes any open file, restores the terminal and ends the process with exit status 0. A close
// or a console that fails on the way ends it with the report and status 255 instead.
[[noreturn]] void EndProgram();

}  // namespace zeb::platform
