/*
 * Runs a program on the slave side of a pseudo-terminal and turns what it writes into a screen
 * that can be read. Pump is the one place where output is taken from the master: it adds the bytes
 * to received_ and feeds them to libvterm, which may call OnOutput to write an answer back. The
 * screen therefore moves on only while a waiting method pumps. Launch sets pid_, which Signal,
 * Wait and ChildPid need, so a start comes before them.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "tests/support/run.h"

namespace zeb::test {

namespace {

// Reads errno, so it has to come straight after the failed call.
[[noreturn]] void Die(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The kernel may take only part of the bytes, hence the loop; a write of zero bytes counts as a
// failure, so it cannot spin.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write to terminal");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Terminal::Terminal(int rows, int columns) : rows_(rows), columns_(columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) Die("openpty");
  // The program gets the slave only as descriptors 0 to 2, since dup2 copies lose this flag. If it
  // inherited the master, HangUp would not hang up its terminal.
  if (fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave_, F_SETFD, FD_CLOEXEC) != 0) {
    Die("fcntl");
  }
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, OnOutput, this);
  screen_ = vterm_obtain_screen(vt_);
  // Static because libvterm keeps the pointer, not a copy; `this`, passed as user data, tells the
  // terminals apart.
  static VTermScreenCallbacks callbacks{};
  callbacks.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
    return OnSetTermProp(prop, value, user);
  };
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_reset(screen_, 1);
}

Terminal::~Terminal() {
  // Once Wait has reaped the process its pid may belong to another, so exited_ guards the kill.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (vt_ != nullptr) vterm_free(vt_);
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// The terminal's answers (the cursor position report) go back to the program.
void Terminal::OnOutput(const char* bytes, std::size_t len, void* user) {
  auto* t = static_cast<Terminal*>(user);
  ++t->questions_;
  // A fixed answer wins over holding: with both set, nothing is added to held_.
  if (!t->answer_.empty()) {
    WriteAll(t->master_, t->answer_.data(), t->answer_.size());
  } else if (t->holding_) {
    t->held_.append(bytes, len);
  } else {
    WriteAll(t->master_, bytes, len);
  }
}

void Terminal::ReleaseAnswers(std::size_t first, std::chrono::milliseconds gap) {
  holding_ = false;
  // With 6 bytes held and `first` 2, 2 go out now and 4 after the gap; the default npos becomes 6
  // and leaves nothing for the second write.
  first = std::min(first, held_.size());
  WriteAll(master_, held_.data(), first);
  const auto end = std::chrono::steady_clock::now() + gap;
  while (std::chrono::steady_clock::now() < end) Pump(5);
  WriteAll(master_, held_.data() + first, held_.size() - first);
  held_.clear();
}

int Terminal::OnSetTermProp(int prop, void* value, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) {
    static_cast<Terminal*>(user)->cursor_visible_ = static_cast<VTermValue*>(value)->boolean != 0;
  }
  return 1;
}

// Goes to the emulator only, so received_ does not include it.
void Terminal::Show(const std::string& bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

void Terminal::Start(const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env, const std::string& stdout_path) {
  std::vector<std::string> argv{ZebPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Launch(argv, dir, env, stdout_path);
}

void Terminal::StartCommand(const std::vector<std::string>& argv, const std::string& dir,
                            const std::vector<std::string>& env) {
  // ZEB comes first, so an entry of the same name in `env` replaces it.
  std::vector<std::string> all{"ZEB=" + ZebPath()};
  all.insert(all.end(), env.begin(), env.end());
  Launch(argv, dir, all, "");
}

// The child cannot throw to the test, so each failed step that is checked has its own exit status,
// which Wait returns: 125 controlling terminal, 124 output file, 126 folder, 127 exec.
void Terminal::Launch(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& env, const std::string& stdout_path) {
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // Only a session leader can take a controlling terminal, so this precedes TIOCSCTTY.
    setsid();
    if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(125);
    dup2(slave_, 0);
    dup2(slave_, 1);
    dup2(slave_, 2);
    // An ignored signal stays ignored across exec.
    for (int sig : ignored_) signal(sig, SIG_IGN);
    // A program ended by a fault leaves no core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Before chdir, so a relative `stdout_path` starts from the test's folder, not from `dir`.
    if (!stdout_path.empty()) {
      const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(124);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    // putenv keeps the pointer; the strings live until exec replaces the process.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
}

void Terminal::Pump(int wait_ms) {
  if (master_ < 0) {
    // Hung up: nothing comes any more.
    poll(nullptr, 0, wait_ms);
    return;
  }
  pollfd p{master_, POLLIN, 0};
  // slave_ stays open here, so the program's exit does not make the master fail with EIO and its
  // last output can still be read.
  if (poll(&p, 1, wait_ms) <= 0) return;
  char buffer[65536];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) {
    received_.append(buffer, static_cast<std::size_t>(n));
    vterm_input_write(vt_, buffer, static_cast<std::size_t>(n));
  }
}

void Terminal::StopOutput() {
  // Acts on the terminal directly, so it works even when the program has turned Ctrl-S handling
  // off.
  if (tcflow(slave_, TCOOFF) != 0) Die("tcflow");
}

void Terminal::StartOutput() {
  if (tcflow(slave_, TCOON) != 0) Die("tcflow");
}

void Terminal::HangUp() {
  if (master_ >= 0 && close(master_) != 0) Die("close");
  // Makes Pump merely sleep from now on and keeps the destructor from closing the descriptor
  // again.
  master_ = -1;
}

bool Terminal::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // `ready` is tested before the clock, so what the last Pump brought still counts.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Pump(10);
  }
  return true;
}

// Searches the rows as Dump joins them, so text wrapped onto a second row is not found.
bool Terminal::WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Dump().find(text) != std::string::npos; }, timeout);
}

namespace {

// The state letter of process `pid` in /proc ('T' when stopped), or 0.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may contain ')' itself, so the last one counts:
  // "42 (a) b) T 1" gives 'T'.
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

}  // namespace

// Looks in /proc because waitpid cannot wait for a grandchild, such as one from ChildPid.
bool Terminal::WaitStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (ProcessState(pid) != 'T') {
    if (std::chrono::steady_clock::now() > end) return false;
    Pump(10);
  }
  return true;
}

pid_t Terminal::ChildPid() const {
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

void Terminal::Type(const std::string& keys) {
  // Passes through the terminal's input handling, so Ctrl-C's byte can raise SIGINT.
  WriteAll(master_, keys.data(), keys.size());
}

void Terminal::Signal(int sig) {
  if (kill(pid_, sig) != 0) Die("kill");
}

int Terminal::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    // Pumping on each round keeps the program from blocking on a full terminal.
    Pump(10);
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) exited_ = true;
    if (!exited_ && std::chrono::steady_clock::now() > end) {
      // Killed and reaped before the throw, so the destructor has nothing left to end.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      throw std::runtime_error("zeb did not end in time; screen:\n" + Dump());
    }
  }
  // What the program wrote last may still be on its way.
  for (int i = 0; i < 5; ++i) Pump(10);
  // SIGTERM, for example, gives -15.
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return WEXITSTATUS(status_);
}

std::string Terminal::Row(int row) const {
  std::string text;
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column}, &cell);
    // The second cell of a wide character holds no character of its own.
    if (cell.width == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) continue;
    // An empty cell holds 0 and reads as a blank.
    const uint32_t c = cell.chars[0] == 0 ? ' ' : cell.chars[0];
    // UTF-8 for the test's comparisons.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // For a blank row the search gives npos, and npos + 1 is 0, so everything is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string Terminal::Dump() const {
  std::string all;
  for (int row = 1; row <= rows_; ++row) all += Row(row) + "\n";
  return all;
}

int Terminal::CursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  // libvterm counts from 0, Row from 1.
  return pos.row + 1;
}

int Terminal::CursorColumn() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

termios Terminal::Settings() const {
  termios t{};
  if (tcgetattr(slave_, &t) != 0) Die("tcgetattr");
  return t;
}

void Terminal::SetSettings(const termios& settings) {
  // TCSANOW keeps typed input that is still unread and does not wait for output to drain.
  if (tcsetattr(slave_, TCSANOW, &settings) != 0) Die("tcsetattr");
}

int Terminal::PendingInput() const {
  int n = 0;
  // While line editing (ICANON) is on, only finished lines are counted.
  if (ioctl(slave_, FIONREAD, &n) != 0) Die("FIONREAD");
  return n;
}

void Terminal::Resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // The kernel sends SIGWINCH to the foreground program when the size changes; its redrawing shows
  // up only with later pumping.
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) Die("TIOCSWINSZ");
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vt_, rows, columns);
}

// Compares field by field, so padding and the separate speed fields play no part.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace zeb::test
