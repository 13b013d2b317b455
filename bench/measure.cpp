// Runs a command in folder DIR with standard input from /dev/null, standard output to FILE
// (relative to DIR) and no controlling terminal, and prints its wall time and its CPU time (user
// and system, every thread) in seconds and its peak resident memory in KiB. Being small itself,
// it keeps the peak from counting a large parent's pages before exec. Running in DIR lets the
// command take names without a folder part, whatever the folder is called.
// Usage: zeb_measure DIR FILE COMMAND [ARG...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR FILE COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  timespec start{}, end{};
  if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (chdir(argv[1]) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || setsid() < 0) _exit(126);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 1;
    }
  }
  if (clock_gettime(CLOCK_MONOTONIC, &end) != 0) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[3], status);
    return 1;
  }
  const double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                      static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  const double cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  std::printf("%.6f %.6f %ld\n", wall, cpu, usage.ru_maxrss);
  return 0;
}
