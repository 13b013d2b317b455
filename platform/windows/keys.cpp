// Keys on Windows: the console's input records taken whole (a surrogate pair is one key), and
// the bytes of a redirected standard input.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

using windows::Console;
using windows::KeySource;
using windows::LastError;

bool IsModifierKey(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

// The text of a key-down event: its character in UTF-8, or 0 and the scan code for a key with
// no character. Empty for a modifier alone and for the first half of a surrogate pair.
std::string KeyText(Console& c, const KEY_EVENT_RECORD& key) {
  const wchar_t ch = key.uChar.UnicodeChar;
  if (ch == 0) {
    if (IsModifierKey(key.wVirtualKeyCode)) return {};
    return std::string{'\0', static_cast<char>(key.wVirtualScanCode & 0xFF)};
  }
  if (ch >= 0xD800 && ch <= 0xDBFF) {
    c.high_surrogate = ch;
    return {};
  }
  wchar_t pair[2] = {ch, 0};
  std::size_t size = 1;
  if (ch >= 0xDC00 && ch <= 0xDFFF && c.high_surrogate != 0) {
    pair[0] = c.high_surrogate;
    pair[1] = ch;
    size = 2;
  }
  c.high_surrogate = 0;
  std::string text = ToUtf8(std::wstring_view(pair, size));
  return text.empty() ? std::string("?") : text;
}

// Takes the console's input events that are there now, until one is a key. Key releases, focus
// and menu events are dropped; a new buffer size is noted.
int ReadConsoleKey(Console& c, std::string& key) {
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputW(c.in, &record, 1, &count)) return LastError();
    if (count == 0) return 0;
    if (!ReadConsoleInputW(c.in, &record, 1, &count)) return LastError();
    if (count == 0) return 0;
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      c.resized = true;
      continue;
    }
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    key = KeyText(c, record.Event.KeyEvent);
    if (!key.empty()) return 0;
  }
}

// True for the errors of a standard input that is not there or cannot be read at all: an input
// with no keys, like one that has ended.
bool IsNoInput(int err) {
  return err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_FUNCTION || err == ERROR_ACCESS_DENIED;
}

// One byte of a redirected standard input that is ready now; at its end, no key will come.
int ReadStreamKey(Console& c, std::string& key) {
  if (c.keys == KeySource::kPipe) {
    DWORD available = 0;
    if (!PeekNamedPipe(c.in, nullptr, 0, nullptr, &available, nullptr)) {
      const int err = LastError();
      // A closed pipe has no more keys; one that cannot be looked into (wine's pipes from the
      // Linux side) could be read only by waiting on it, which a poll never does.
      if (err != ERROR_BROKEN_PIPE && err != ERROR_NOT_SUPPORTED && !IsNoInput(err)) return err;
      c.keys = KeySource::kNone;
      return 0;
    }
    if (available == 0) return 0;
  }
  char byte;
  const sys::Transfer read = sys::ReadSome(windows::FromHandle(c.in), &byte, 1);
  switch (read.status) {
    case sys::Status::kDone:
      key.assign(1, byte);
      return 0;
    case sys::Status::kInterrupted:
    case sys::Status::kWouldBlock:
      return 0;  // the caller serves the control event
    case sys::Status::kEnd:
      break;
    case sys::Status::kFailed:
      if (!IsNoInput(read.error)) return read.error;
      break;
  }
  c.keys = KeySource::kNone;
  return 0;
}

}  // namespace

namespace sys {

Key TakeKey() {
  Console& c = windows::TheConsole();
  Key key;
  switch (c.keys) {
    case KeySource::kConsole:
      key.error = ReadConsoleKey(c, key.key);
      break;
    case KeySource::kPipe:
    case KeySource::kFile:
      key.error = ReadStreamKey(c, key.key);
      break;
    case KeySource::kNone:
      break;
  }
  return key;
}

void DropTypedAhead() {
  Console& c = windows::TheConsole();
  // The keys typed ahead stay when this cannot be done; the wait still works.
  if (c.keys == KeySource::kConsole) (void)FlushConsoleInputBuffer(c.in);
}

}  // namespace sys

}  // namespace zeb::platform
