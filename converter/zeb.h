// The converter's entry point.
#pragma once

namespace zeb {

// Runs the program once: the command line and start-up checks, the conversion and its
// progress display. Every way out ends the process through the platform's program end.
[[noreturn]] void Run();

}  // namespace zeb
