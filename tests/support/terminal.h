// The program run in a pseudo-terminal whose output feeds libvterm, a real terminal emulator:
// tests read rows, columns and the cursor as a user would see them.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace zeb::test {

class Terminal {
 public:
  Terminal(int rows = 25, int columns = 80);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Bytes the terminal shows before the program starts (a shell's earlier output, say).
  void Show(const std::string& bytes);

  // Starts zeb with `args` in `dir`, with the terminal as its standard input, output, error
  // and controlling terminal.
  // With `stdout_path`, standard output goes to that file instead.
  void Start(const std::vector<std::string>& args, const std::string& dir,
             const std::vector<std::string>& env = {}, const std::string& stdout_path = "");

  // Pumps the program's output until `ready` holds; false after `timeout`.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Types `keys` on the terminal's keyboard.
  void Type(const std::string& keys);

  // While held, the terminal's answers (the cursor position report) wait; Release sends them,
  // all at once, or the first `first` bytes, then after `gap` the rest.
  void HoldAnswers() { holding_ = true; }
  void ReleaseAnswers(std::size_t first = std::string::npos,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // The number of questions (cursor position queries, say) answered or held so far.
  int Questions() const { return questions_; }
  // The terminal answers every question with `bytes` instead of its own answer.
  void AnswerWith(const std::string& bytes) { answer_ = bytes; }

  // Stops the terminal's output, as Ctrl-S does: the program's writes wait; and starts it again.
  void StopOutput();
  void StartOutput();

  // Closes the terminal's side, as closing the window does: the program's terminal hangs up.
  void HangUp();

  // Every byte the program wrote to the terminal.
  const std::string& Received() const { return received_; }

  // Starts `argv` (a shell, say) the same way; it finds zeb's path in ZEB, and `env` ("NAME=value")
  // is added to its environment.
  void StartCommand(const std::vector<std::string>& argv, const std::string& dir,
                    const std::vector<std::string>& env = {});

  // The pid of the started process.
  pid_t Pid() const { return pid_; }
  // The pid of the first child of the started process (zeb, under a shell); 0 if none yet.
  pid_t ChildPid() const;

  // The program starts with `sig` ignored, as nohup leaves SIGHUP.
  void IgnoreInChild(int sig) { ignored_.push_back(sig); }

  // Pumps until process `pid` is stopped; false after `timeout`.
  bool WaitStopped(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends `sig` to the program.
  void Signal(int sig);

  // Pumps until the program has ended; its exit status, or -signal when a signal ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Row `row` (from 1) with its trailing blanks removed.
  std::string Row(int row) const;
  // All rows joined with new lines, for failure messages.
  std::string Dump() const;
  int CursorRow() const;
  int CursorColumn() const;
  bool CursorVisible() const { return cursor_visible_; }

  // The terminal's settings as the program would find or leave them; Set changes them, as a
  // shell does while the program is stopped.
  termios Settings() const;
  void SetSettings(const termios& settings);
  // Bytes typed and not read by anyone.
  int PendingInput() const;

  // Resizes the terminal, as a window manager would.
  void Resize(int rows, int columns);

 private:
  void Launch(const std::vector<std::string>& argv, const std::string& dir,
              const std::vector<std::string>& env, const std::string& stdout_path);
  void Pump(int wait_ms);
  static int OnSetTermProp(int prop, void* value, void* user);

  int rows_, columns_;
  static void OnOutput(const char* bytes, std::size_t len, void* user);

  int master_ = -1, slave_ = -1;
  bool holding_ = false;
  std::vector<int> ignored_;
  std::string held_;
  std::string answer_;
  int questions_ = 0;
  std::string received_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  bool cursor_visible_ = true;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

// True when two sets of terminal settings agree in every flag and control character.
bool SameSettings(const termios& a, const termios& b);

}  // namespace zeb::test
