// File services and program end: finding, deleting and opening files by name, block reads and
// writes, file length, closing, ending the program, and the error report that ends it on any
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeb::platform {

// The name of the first regular file matching `name` ("*" and "?" match in its last part), or
// an empty text when nothing matches or the folder is missing. Ends the program with the error
// report on a bad name or a folder it may not read.
std::string FindFile(std::string_view name);

// Deletes the named file. Refuses a file that is open here ("File already open"), one the user
// may not write and a symbolic link or anything else that is no regular file ("Path/File
// access error"), and one that another program holds locked, as a second run writing it does
// ("Permission denied"), leaving it as it was. A name that another program removed meanwhile
// is left at that. The old file's space is freed in the background while the run goes on.
void DeleteFile(std::string_view name);

enum class Access {
  kRead,    // an existing regular file, read only
  kCreate,  // a new file, write only; or an existing FIFO or character device, as it is
};

// Opens `name` under file number `file` (1 or 2), position 0. An input must be a regular file
// when it is opened, and one whose length reads as 0 must hold no bytes (the pseudo-files of
// /proc and /sys do): otherwise the report. An output is created, and must not exist then: a
// name that is there again since the delete, or a symbolic link, is refused with the report.
// It stays locked while it is written. An existing FIFO or character device is opened as it
// is; a FIFO that no one reads is reported at once.
void OpenBinary(int file, std::string_view name, Access access);

// Reads the next `size` bytes into `buffer` and advances the position; returns the count read.
// That is `size`, unless a read failed or the file ended before them (it became shorter since
// its length was taken) after some bytes came: then it returns those, and the next call on the
// file ends the program with the report of that failure before reading anything. A failure
// before any byte came ends the program at once.
std::size_t ReadBytes(int file, void* buffer, std::size_t size);

// The most bytes one OutputBuffer() holds: a converted block of 256 KiB, with room to spare.
inline constexpr std::size_t kOutputBufferSize = std::size_t{512} * 1024 + 4096;

// A buffer for up to `size` bytes (at most kOutputBufferSize) to be written to `file` next:
// fill it and hand it to WriteBytes(), which then writes it without copying. Valid until that
// call. A larger `size` is a fault of the caller: "Illegal function call".
unsigned char* OutputBuffer(int file, std::size_t size);

// Writes `size` bytes at the position and advances it; a write that takes nothing is "Disk
// full". A volume found full while the old output's space is still being freed is waited on and
// the write tried again, once. An output that can take nothing for now (a pipe whose reader has
// stopped reading) is waited on while signals are served and the keyboard is watched: when a
// key comes meanwhile, returns false with only a part of the bytes written, and the run is to
// stop. True otherwise.
bool WriteBytes(int file, const void* buffer, std::size_t size);

// Turns `size` bytes of `in` into `out`; returns the count of bytes it made there.
using Transform = std::size_t (*)(const unsigned char* in, std::size_t size, unsigned char* out);

// Starts turning the next `length` bytes of file `in` into file `out` on threads of their own,
// in blocks of `block` bytes that `transform` makes into at most `capacity` bytes each; the
// input's position does not move. Where that cannot be (an output that is no regular file, one
// too small to gain from it, no threads or memory to be had), returns false having read and
// written nothing: the caller converts then.
bool StartTransfer(int in, int out, std::int64_t length, std::size_t block, std::size_t capacity,
                   Transform transform);

struct TransferProgress {
  std::int64_t done = 0;  // input bytes turned and written
  bool key = false;       // a key is waiting: the run is to stop
};

// Waits, serving signals and watching the keyboard, until the transfer into file `out` has done
// `until` bytes or all of them, or a key comes. A failed read or write ends the program with
// the report that ReadBytes() or WriteBytes() would make, the output ending where it failed.
TransferProgress AwaitTransfer(int out, std::int64_t until);

// Stops the transfer into file `out`: a block being written is finished, no further one is
// begun. Returns the input bytes turned and written.
std::int64_t StopTransfer(int out);

// The length of the file in bytes; the position does not move.
std::int64_t FileLength(int file);

// Closes every open file, and waits until the old output's space is freed; a failure of the last
// write-back ends the program with the report.
void CloseAll();

// Closes any open file, restores the terminal and ends the process with exit status 0. A close
// or a console that fails on the way ends it with the report and status 255 instead.
[[noreturn]] void EndProgram();

}  // namespace zeb::platform
