// The types that the console and file services, the screen model and the primitives of each
// system share. No declarations of services.
#pragma once

#include <cstdint>

namespace zeb::platform {

// Who a file is, whatever name reaches it: its device (on Windows the volume's serial number)
// and its number there (on Windows the 128-bit file id, else the inode number).
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t inode_high = 0;  // the upper half of a 128-bit file id (Windows), else 0
  // A file system that numbers no file gives 0, which names none.
  bool Known() const { return inode != 0 || inode_high != 0; }
  bool operator==(const Identity&) const = default;
};

// What a name in a folder is, seen without following a link.
enum class EntryKind : std::uint8_t {
  kAbsent,   // nothing there
  kRegular,  // a file of its own: a plain file on a disk
  kLink,     // a link, or on Windows a reparse point that stands for another name
  kFolder,
  kPipe,    // a FIFO or pipe
  kDevice,  // a character or block device
  kHidden,  // on Windows a hidden or system file, which the system's own search does not show
  kOther,   // a socket, or what a system has besides
};

// How the print position moves on after a text.
enum class After {
  kNewLine,   // start a new line after the text
  kStay,      // stay right after the text
  kNextZone,  // move to the next 14-column print zone
};

// What an open file is, which decides how it may be written.
enum class FileKind {
  kRegular,  // a file on a disk: its writes never wait for a reader
  kPipe,     // a FIFO or pipe: its writes may wait for room, and a key or a signal may stop them
  kDevice,   // a character device, as /dev/null or a terminal
};

}  // namespace zeb::platform
