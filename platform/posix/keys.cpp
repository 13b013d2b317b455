// Reading keys whole: an escape sequence with the bytes that follow its ESC at once, the
// terminal's late answer to the cursor query waited for whole and dropped, and a byte of a
// redirected standard input.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

using posix::KeySource;
using posix::Terminal;

// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr std::chrono::milliseconds kSequenceWait{30};
// A cursor position past this is no terminal's; larger numbers in a report are cut to it.
constexpr int kMaxReportedPosition = 9999;

// Reads the decimal number at `text[i]` on, cut to kMaxReportedPosition; 0 when there is none.
int ReportedNumber(std::string_view text, std::size_t& i) {
  int value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = std::min(value * 10 + (text[i++] - '0'), kMaxReportedPosition);
  }
  return value;
}

// True when more of standard input came within `wait`.
bool MoreWithin(std::chrono::milliseconds wait, int& error) {
  return posix::InputBefore(STDIN_FILENO, posix::Clock::now() + wait, error);
}

// Reads one key from the terminal: its first bytes and, for an escape sequence, the bytes that
// follow within a few milliseconds. A late answer to the cursor query, however it is split, is
// waited for whole and dropped: a bare ESC for as long as the terminal may take to answer, the
// rest once "ESC [" came for as long as a slow link needs. 0, or the error number.
int ReadTerminalKey(Terminal& t, std::string& key) {
  if (const int err = posix::ReadReady(t, key); err != 0) return err;
  int err = 0;
  if (key == "\x1b" && MoreWithin(kSequenceWait, err)) err = posix::ReadReady(t, key);
  if (err != 0 || !t.late_report) return err;
  if (!t.late_part.empty() && !key.empty()) key.insert(0, std::exchange(t.late_part, {}));
  // The rest of a report that has begun is waited for this long in all.
  std::optional<posix::Clock::time_point> rest_until;
  for (;;) {
    if (!posix::ReadReport(key).prefix) break;
    if (key.size() >= 2 && !rest_until) rest_until = posix::Clock::now() + posix::kReportRestWait;
    const auto until = rest_until ? *rest_until : posix::Clock::now() + posix::kCursorReportWait;
    if (!posix::InputBefore(STDIN_FILENO, until, err)) break;
    const std::size_t before = key.size();
    if ((err = posix::ReadReady(t, key)) != 0 || key.size() == before) break;
  }
  if (err != 0) return err;
  if (const posix::Report report = posix::ReadReport(key); report.length > 0) {
    t.late_report = false;
    key.erase(0, report.length);
  }
  return 0;
}

// One byte of a redirected standard input that is ready now; at its end, or on an input that
// cannot be read, no more keys.
int ReadStreamKey(Terminal& t, std::string& key) {
  const posix::Seen seen = posix::WaitFor(STDIN_FILENO, -1, posix::Clock::time_point::min());
  if (seen.error != 0) return seen.error;
  if (seen.input == 0) return 0;
  if ((seen.input & POLLNVAL) != 0) {
    t.keys = KeySource::kNone;  // standard input is closed
    return 0;
  }
  char byte;
  const sys::Transfer read = sys::ReadSome(STDIN_FILENO, &byte, 1);
  if (read.status == sys::Status::kDone) {
    key.assign(1, byte);
  } else if (read.status == sys::Status::kEnd || read.status == sys::Status::kFailed) {
    // End of the input, or an input that cannot be read (a folder, say): no key will come.
    t.keys = KeySource::kNone;
  }
  return 0;
}

}  // namespace

namespace posix {

Report ReadReport(std::string_view text) {
  Report report;
  if (text.empty() || text[0] != '\x1b') return report;
  if (text.size() == 1) return {0, true};
  if (text[1] != '[') return report;
  std::size_t i = 2;
  report.row = ReportedNumber(text, i);
  if (i == text.size()) return {0, true};
  if (text[i] != ';' || i == 2) return {};
  const std::size_t column_at = ++i;
  report.column = ReportedNumber(text, i);
  if (i == text.size()) return {0, true};
  if (text[i] != 'R' || i == column_at) return {};
  report.length = i + 1;
  return report;
}

int ReadReady(Terminal& t, std::string& out) {
  char buffer[64];
  const sys::Transfer r = sys::ReadSome(STDIN_FILENO, buffer, sizeof buffer);
  switch (r.status) {
    case sys::Status::kDone:
      out.append(buffer, r.bytes);
      return 0;
    case sys::Status::kEnd:
    case sys::Status::kWouldBlock:
    case sys::Status::kInterrupted:
      return 0;
    case sys::Status::kFailed:
      if (IsLost(r.error)) {
        LoseTerminal(t);
        return 0;
      }
      return r.error;
  }
  return 0;
}

}  // namespace posix

namespace sys {

Key TakeKey() {
  Terminal& t = posix::TheTerminal();
  Key key;
  switch (t.keys) {
    case KeySource::kTerminal: {
      key.error = ReadTerminalKey(t, key.key);
      if (key.error != 0 || !key.key.empty() || t.keys != KeySource::kTerminal) break;
      // A terminal that hung up stays readable and gives nothing: it is taken for gone, so
      // that no wait watches it again.
      const posix::Seen seen = posix::WaitFor(STDIN_FILENO, -1, posix::Clock::time_point::min());
      if (seen.error != 0) {
        key.error = seen.error;
      } else if ((seen.input & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        posix::LoseTerminal(t);
      }
      break;
    }
    case KeySource::kStream:
      key.error = ReadStreamKey(t, key.key);
      break;
    case KeySource::kNone:
      break;
  }
  // The key stops the run: from now on the screen has a while to show what is left.
  if (!key.key.empty() && !t.room_until) t.room_until = posix::Clock::now() + posix::kRoomAfterKey;
  return key;
}

void DropTypedAhead() {
  // The keys typed ahead stay when this cannot be done; the wait still works.
  (void)posix::Retry([] { return tcflush(STDIN_FILENO, TCIFLUSH); });
}

}  // namespace sys

}  // namespace zeb::platform
