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

// Deletes the named file. Refuses a file that is open here ("File already open") and one the
// user may not write ("Path/File access error"), leaving it as it was.
void DeleteFile(std::string_view name);

enum class Access {
  kRead,    // an existing file, read only
  kCreate,  // created empty, write only
};

// Opens `name` under file number `file` (1 or 2), position 0.
void OpenBinary(int file, std::string_view name, Access access);

// Reads the next `size` bytes into `buffer` and advances the position. A file that ends before
// them (it became shorter since its length was taken) ends the program with the report.
void ReadBytes(int file, void* buffer, std::size_t size);

// The most bytes one OutputBuffer() holds: a converted block of 256 KiB, with room to spare.
inline constexpr std::size_t kOutputBufferSize = std::size_t{512} * 1024 + 4096;

// A buffer for up to `size` bytes (at most kOutputBufferSize) to be written to `file` next:
// fill it and hand it to WriteBytes(), which then writes it without copying. Valid until that
// call. A larger `size` is a fault of the caller: "Illegal function call".
unsigned char* OutputBuffer(int file, std::size_t size);

// Writes `size` bytes at the position and advances it; a write that takes nothing is "Disk
// full". An output that can take nothing for now (a pipe whose reader has stopped reading) is
// waited on while signals are served and the keyboard is watched: when a key comes meanwhile,
// returns false with only a part of the bytes written, and the run is to stop. True otherwise.
bool WriteBytes(int file, const void* buffer, std::size_t size);

// The length of the file in bytes; the position does not move.
std::int64_t FileLength(int file);

// Closes every open file; a failure of the last write-back ends the program with the report.
void CloseAll();

// Closes any open file, restores the terminal and ends the process with exit status 0. A close
// or a console that fails on the way ends it with the report and status 255 instead.
[[noreturn]] void EndProgram();

}  // namespace zeb::platform
