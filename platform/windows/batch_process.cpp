// The batch's process on Windows: the console's control events that stop a batch (recorded by
// the handler both programs share, looked at between blocks and files), the wide command line,
// the standard streams, the processors and the system's words for an error.
#include <algorithm>
#include <bit>
#include <string>

#include "platform/batch.h"
#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

using windows::FromHandle;

void Start() {
  sys::PrepareProcess();
  // Without the handler Ctrl-C would end the process with its new files left behind.
  sys::InstallSignalHandlers(sys::Signals::kBatch);
}

// Split here, not by SHELL32's CommandLineToArgvW: SHELL32 loads USER32, and a process that
// loads USER32 is sent no logoff or shutdown event.
std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> args;
  for (const std::wstring& arg : windows::SplitArguments(GetCommandLineW())) {
    args.push_back(ToUtf8(arg));
  }
  return args;
}

int StopSignal() {
  // The control event, plus one (CTRL_C_EVENT is 0).
  const int event = sys::PendingSignal();
  return event == 0 ? 0 : event == CTRL_C_EVENT + 1 ? 2 : 15;  // as SIGINT, else as SIGTERM
}

std::string SignalName(int signal) {
  return signal == 2 ? "Ctrl-C" : "a control event";
}

void EndBySignal(int signal) {
  sys::EndBySignal(signal);
}

void Exit(int status) {
  sys::Exit(status);
}

// The text with Windows' line ends.
std::string WithLineEnds(std::string_view text) {
  std::string ended;
  for (const char c : text) {
    if (c == '\n') ended += '\r';
    ended += c;
  }
  return ended;
}

bool WriteOutput(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  const std::string ended = WithLineEnds(text);
  return sys::WriteAll(FromHandle(out), ended.data(), ended.size()).status == sys::Status::kDone;
}

bool WriteError(std::string_view text) {
  return sys::WriteStandardError(WithLineEnds(text)).status == sys::Status::kDone;
}

bool ErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int ErrorWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
  return std::max(1, info.srWindow.Right - info.srWindow.Left + 1);
}

int ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<std::uint64_t>(process));
  }
  return std::max<int>(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

std::string ErrorText(int error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "error " + std::to_string(error);
  std::wstring message(text, length);
  (void)LocalFree(text);  // the system's own memory
  // "The system cannot find the file specified.\r\n": one line, without its end.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return ToUtf8(message);
}

}  // namespace zeb::platform::batch
