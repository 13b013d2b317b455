// The types that the console and file services, the screen model and the primitives of each
// system share. No declarations of services.
#pragma once

namespace zeb::platform {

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
