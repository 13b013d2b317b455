/* The durable floor of many small files, one file at a time: JOBS threads, each taking the next
 * pair and reading its input, writing it into a new file beside the output, flushing that
 * (fdatasync), renaming it over the output and flushing the folder (fsync), as a durable
 * replacement must; nothing is converted. Two journal commits a file.
 * Usage: zeb_durable_floor JOBS PAIRS */
#include <stdio.h>

#include "bench/floor.h"

/* The folder this thread flushed last, held open. */
static _Thread_local char held_name[4096];
static _Thread_local int held_fd = -1;

static int folder_fd(const char* out) {
  char folder[4096];
  floor_folder_of(out, folder, sizeof folder);
  if (held_fd >= 0 && strcmp(folder, held_name) == 0) return held_fd;
  if (held_fd >= 0 && close(held_fd) != 0) floor_die("cannot close", held_name);
  held_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held_fd < 0) floor_die("cannot open", folder);
  snprintf(held_name, sizeof held_name, "%s", folder);
  return held_fd;
}

static void one_by_one(const struct pairs* p, size_t first, size_t count, char* buffer) {
  for (size_t i = first; i < first + count; ++i) {
    char temporary[4200];
    floor_temporary(p->out[i], temporary, sizeof temporary);
    const int fd = floor_copy_to_new(p->in[i], temporary, buffer);
    if (fdatasync(fd) != 0) floor_die("cannot flush", temporary);
    if (close(fd) != 0) floor_die("cannot close", temporary);
    if (rename(temporary, p->out[i]) != 0) floor_die("cannot rename", temporary);
    if (fsync(folder_fd(p->out[i])) != 0) floor_die("cannot flush the folder of", p->out[i]);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s JOBS PAIRS\n", argv[0]);
    return 2;
  }
  const struct pairs p = floor_read_pairs(argv[2]);
  floor_run_jobs(&p, atoi(argv[1]), 1, one_by_one);
  return 0;
}
