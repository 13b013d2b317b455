// What the console and the files leave to the end of the process: the process layer and the
// failure report call these, so that neither calls the console or the files by name. No system
// call here.
#pragma once

#include <string_view>

namespace zeb::platform {

// What the console and the files leave to the end of the process. Each owner sets its own
// members once, before anything can fail; a member left empty is skipped.
struct ConsoleHooks {
  // Sends pending screen output; a console that cannot be written ends the run with the report.
  void (*flush)() = nullptr;
  // Sends pending output, puts the cursor at the print position and shows it, and gives the
  // terminal back its settings. Safe to call more than once. False when the settings could not
  // be given back.
  bool (*restore)() = nullptr;
  // Prints the report line on a new line of its own. False when the console cannot be written.
  bool (*print_report)(std::string_view line) = nullptr;
  // At a terminal: "Press any key to return to system" and the wait for one key.
  void (*await_key)() = nullptr;
  // The descriptor that becomes readable when a key may be there, or -1 when no key will come:
  // a wait elsewhere watches it with its own descriptors.
  int (*key_fd)() = nullptr;
  // Takes in what is ready at key_fd(); true when it made a key, which PollKey() then returns. A
  // terminal that is readable and gives nothing has hung up: key_fd() gives -1 from then on.
  bool (*key_waiting)() = nullptr;
  // Gives the terminal back before the process stops (SIGTSTP), stops it, and takes the
  // terminal again once it is continued.
  void (*suspend)() = nullptr;
  // For a crash (SIGSEGV and the like): gives the terminal its settings back and shows the
  // cursor with async-signal-safe calls only, and only what was changed.
  void (*restore_at_crash)() = nullptr;
};
// The console's hooks as set, for a wait in the files layer (members may be empty).
const ConsoleHooks& InstalledConsoleHooks();
void SetConsoleHooks(const ConsoleHooks& hooks);

// Closes every open file without reporting, for a run that already failed or was ended by a
// signal. Returns false when a close failed.
void SetCloseFilesHook(bool (*close_files)());

// Runs the close-files hook; true when there is none or it closed every file.
bool CloseFilesByHook();

// Runs the console's restore hook; true when there is none or it gave the settings back.
bool RestoreConsoleByHook();

}  // namespace zeb::platform
