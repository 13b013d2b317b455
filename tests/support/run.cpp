/*
 * Forks a child that sets up its standard descriptors, environment and limits and then becomes the
 * program, while the parent gathers what it writes and how it ends. The order matters: input text
 * goes into its pipe before the fork, the parent drops its copies of the child's pipe ends, reads
 * both outputs to their end, and only then waits for the process. Failures in the parent throw;
 * those in the child can only show as an exit status.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zeb::test {

namespace {

// Reads errno, so it must come right after the failed call, before anything else can change it.
[[noreturn]] void Die(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Close-on-exec leaves the new program only the copies made by dup2. Were it to inherit the write
// end of its own input pipe, it would never see the end of its input.
void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe2");
}

}  // namespace

std::string ZebPath() {
  // ZEB_TEST_PROGRAM runs the tests against another build of zeb (an older one, to see that a
  // test finds the fault it is for).
  if (const char* other = std::getenv("ZEB_TEST_PROGRAM"); other != nullptr && *other != '\0') {
    return other;
  }
  return ZEB_BINARY;
}

std::string ZebOnSharedLibcPath() {
  if (const char* other = std::getenv("ZEB_TEST_PROGRAM"); other != nullptr && *other != '\0') {
    return other;
  }
  return ZEB_SHARED_LIBC_BINARY;
}

std::string Report(const std::string& message, const std::string& address) {
  return "\r\n" + message + " in module ZEB      at address " + address + "\r\n";
}

std::vector<std::string> FaultEnv(const std::string& fault) {
  // The ASan option lets a sanitized build start although the shim is loaded ahead of its runtime.
  return {std::string("LD_PRELOAD=") + ZEB_FAULT_SHIM, "ZEB_FAULT=" + fault,
          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
}

RunResult RunZeb(const std::vector<std::string>& args, const RunOptions& options) {
  int out[2], err[2], in[2];
  Pipe(out);
  Pipe(err);
  Pipe(in);
  // The text is in the pipe before the program starts, so a run that ends quickly cannot miss
  // it (nor make this write fail on a pipe no one reads). It must fit in the pipe's buffer.
  if (options.stdin_mode == Stdin::kText) {
    // Nothing reads the pipe until the child runs, so a write larger than its buffer would block
    // here for good.
    if (options.input.size() > 4096) throw std::invalid_argument("RunZeb: input over 4096 bytes");
    const char* p = options.input.data();
    std::size_t left = options.input.size();
    while (left > 0) {
      const ssize_t n = write(in[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("write to standard input");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    setsid();
    // The child leaves by _exit, so it never unwinds into the caller's code: 126 means the folder,
    // 124 the input path, 125 a limit, 127 the exec.
    if (chdir(options.dir.c_str()) != 0) _exit(126);
    switch (options.stdin_mode) {
      case Stdin::kDevNull: {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        break;
      }
      case Stdin::kOpenPipe:
      case Stdin::kText:
        dup2(in[0], 0);
        break;
      case Stdin::kClosed:
        close(0);
        break;
      case Stdin::kPath: {
        // Opened for writing too, a FIFO neither blocks here nor reaches its end when another
        // writer closes it.
        const int fd = open(options.stdin_path.c_str(), O_RDWR);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(124);
        break;
      }
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    // putenv keeps the pointer and copies nothing; the strings in options last until the exec.
    for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
    if (options.address_space_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                         static_cast<rlim_t>(options.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (options.open_files_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.open_files_limit),
                         static_cast<rlim_t>(options.open_files_limit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    // Closed last, so that nothing above can open a descriptor in their place.
    for (int fd : options.closed) close(fd);
    std::vector<char*> argv;
    // ZEB_TEST_VALGRIND=1 runs the program under valgrind; an error or a definite leak makes
    // it exit with 99.
    const char* v = std::getenv("ZEB_TEST_VALGRIND");
    const bool valgrind = v != nullptr && *v == '1';
    bool preload = false;
    for (const std::string& e : options.env) preload = preload || e.starts_with("LD_PRELOAD=");
    std::string path = valgrind || preload ? ZebOnSharedLibcPath() : ZebPath();
    std::vector<std::string> wrapper;
    if (valgrind) {
      wrapper = {"valgrind",
                 "-q",
                 "--error-exitcode=99",
                 "--leak-check=full",
                 "--errors-for-leak-kinds=definite",
                 "--trace-children=no"};
      for (std::string& w : wrapper) argv.push_back(w.data());
    }
    argv.push_back(path.data());
    // execvp wants writable strings. The copy must not grow or move once argv points into it.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never return 0 and the loop below would not
  // finish.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (options.stdin_mode != Stdin::kOpenPipe) close(in[1]);

  RunResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Both pipes are watched together, as a program blocked on a full error pipe would never
    // finish its output.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, and the read then returns 0. A finished entry has descriptor
      // -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // An error other than EINTR counts as the end of that stream.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  if (options.stdin_mode == Stdin::kOpenPipe) close(in[1]);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace zeb::test
