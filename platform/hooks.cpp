/*
 * Holds the installed callbacks in two globals; a missing one counts as success.
 */
#include "platform/hooks.h"

namespace zeb::platform {

namespace {

ConsoleHooks g_console;
bool (*g_close_files)() = nullptr;

}  // namespace

void SetConsoleHooks(const ConsoleHooks& hooks) {
  // Replaces the whole set, so a member left empty in `hooks` clears an earlier one.
  g_console = hooks;
}

const ConsoleHooks& InstalledConsoleHooks() {
  return g_console;
}

void SetCloseFilesHook(bool (*close_files)()) {
  g_close_files = close_files;
}

bool CloseFilesByHook() {
  return g_close_files == nullptr || g_close_files();
}

bool RestoreConsoleByHook() {
  return g_console.restore == nullptr || g_console.restore();
}

}  // namespace zeb::platform
