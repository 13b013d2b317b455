/* The durable floor of many small files, in groups: JOBS threads, each taking the next GROUP
 * pairs (default 1000), writing every input of them into a new file beside its output, then
 * putting them all on the disk with one syncfs, then renaming each over its output, then
 * flushing each distinct folder once (fsync). Every output is its old file or the whole new one
 * at every instant, as with one flush a file, for one journal commit a group. Nothing is
 * converted.
 * Usage: zeb_grouped_floor JOBS PAIRS [GROUP] */
#define _GNU_SOURCE /* syncfs */
#include <stdio.h>

#include "bench/floor.h"

static void in_groups(const struct pairs* p, size_t first, size_t count, char* buffer) {
  char temporary[4200];
  int any = -1;
  for (size_t i = first; i < first + count; ++i) {
    floor_temporary(p->out[i], temporary, sizeof temporary);
    const int fd = floor_copy_to_new(p->in[i], temporary, buffer);
    if (any < 0) {
      any = fd; /* kept open for the syncfs */
    } else if (close(fd) != 0) {
      floor_die("cannot close", temporary);
    }
  }
  if (syncfs(any) != 0) floor_die("cannot flush the file system of", p->out[first]);
  if (close(any) != 0) floor_die("cannot close", p->out[first]);
  for (size_t i = first; i < first + count; ++i) {
    floor_temporary(p->out[i], temporary, sizeof temporary);
    if (rename(temporary, p->out[i]) != 0) floor_die("cannot rename", temporary);
  }
  /* Each distinct folder once: the group's outputs are in few folders, mostly one, so the last
   * few flushed are enough to remember. */
  char flushed[8][4096];
  int known = 0;
  for (size_t i = first; i < first + count; ++i) {
    char folder[4096];
    floor_folder_of(p->out[i], folder, sizeof folder);
    int seen = 0;
    for (int k = 0; k < known && !seen; ++k) seen = strcmp(flushed[k], folder) == 0;
    if (seen) continue;
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) floor_die("cannot open", folder);
    if (fsync(fd) != 0) floor_die("cannot flush", folder);
    if (close(fd) != 0) floor_die("cannot close", folder);
    snprintf(flushed[known % 8], sizeof flushed[0], "%s", folder);
    if (known < 8) ++known;
  }
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s JOBS PAIRS [GROUP]\n", argv[0]);
    return 2;
  }
  const struct pairs p = floor_read_pairs(argv[2]);
  const long group = argc == 4 ? atol(argv[3]) : 1000;
  if (group < 1) {
    fprintf(stderr, "%s: the group is at least one file\n", argv[0]);
    return 2;
  }
  floor_run_jobs(&p, atoi(argv[1]), (size_t)group, in_groups);
  return 0;
}
