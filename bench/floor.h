/* What the two durable floors of bench/batch.py share: the list of pairs, the threads that take
 * files from it, and the copy of one input into a new file beside its output. Neither converts:
 * they do the least any program must do to put each output on the disk.
 * The pairs file is the one zeb-batch's benchmark writes: input and output names, each ended by
 * a NUL. */
#ifndef ZEB_BENCH_FLOOR_H
#define ZEB_BENCH_FLOOR_H

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct pairs {
  char** in;
  char** out;
  size_t count;
};

/* The input's bytes are read into this much memory at once; the inputs are smaller. */
#define FLOOR_BUFFER (1 << 20)

static void floor_die(const char* what, const char* name) {
  fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

/* Reads the pairs file whole; the names point into its memory. */
static struct pairs floor_read_pairs(const char* path) {
  struct pairs p = {0};
  FILE* f = fopen(path, "rb");
  if (f == NULL) floor_die("cannot open", path);
  size_t size = 0, room = 1 << 20;
  char* text = malloc(room);
  for (size_t n; text != NULL && (n = fread(text + size, 1, room - size, f)) > 0;) {
    size += n;
    if (size == room) text = realloc(text, room *= 2);
  }
  if (text == NULL || ferror(f) || fclose(f) != 0) floor_die("cannot read", path);
  size_t names = 0;
  for (size_t i = 0; i < size; ++i) names += text[i] == '\0';
  p.in = malloc(sizeof(char*) * (names / 2 + 1));
  p.out = malloc(sizeof(char*) * (names / 2 + 1));
  if (p.in == NULL || p.out == NULL) floor_die("no memory for", path);
  for (size_t at = 0; at < size && p.count < names / 2; ++p.count) {
    p.in[p.count] = text + at;
    at += strlen(text + at) + 1;
    p.out[p.count] = text + at;
    at += strlen(text + at) + 1;
  }
  return p;
}

/* The folder part of `name` ("." when it has none), in `folder` of `size` bytes. */
static void floor_folder_of(const char* name, char* folder, size_t size) {
  const char* slash = strrchr(name, '/');
  if (slash == NULL) {
    snprintf(folder, size, ".");
  } else {
    snprintf(folder, size, "%.*s", slash == name ? 1 : (int)(slash - name), name);
  }
}

/* Writes all `size` bytes; retries a short write and EINTR. */
static void floor_write_all(int fd, const char* data, size_t size, const char* name) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) floor_die("cannot write", name);
    data += n;
    size -= (size_t)n;
  }
}

/* Copies the input into `temporary`, made new (mode 0644), and leaves it open; returns its
 * descriptor. A read shorter than asked is the end of the input, as a regular file's is. */
static int floor_copy_to_new(const char* in, const char* temporary, char* buffer) {
  const int from = open(in, O_RDONLY | O_CLOEXEC);
  if (from < 0) floor_die("cannot open", in);
  size_t size = 0;
  for (;;) {
    const ssize_t n = read(from, buffer + size, FLOOR_BUFFER - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) floor_die("cannot read", in);
    size += (size_t)n;
    if (n == 0 || size < FLOOR_BUFFER) break;
    fprintf(stderr, "floor: %s is larger than %d bytes\n", in, FLOOR_BUFFER);
    exit(1);
  }
  if (close(from) != 0) floor_die("cannot close", in);
  const int to = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (to < 0) floor_die("cannot create", temporary);
  floor_write_all(to, buffer, size, temporary);
  return to;
}

/* The temporary name of output `out`: the output's with ".new" after it. */
static void floor_temporary(const char* out, char* temporary, size_t size) {
  if ((size_t)snprintf(temporary, size, "%s.new", out) >= size) {
    fprintf(stderr, "floor: %s is too long\n", out);
    exit(1);
  }
}

/* Runs `work(first, count, buffer)` on `jobs` threads, each taking the next `step` files of
 * `p` while there are any. */
struct floor_run {
  const struct pairs* p;
  size_t step;
  atomic_size_t next;
  void (*work)(const struct pairs* p, size_t first, size_t count, char* buffer);
};

static void* floor_thread(void* arg) {
  struct floor_run* run = arg;
  char* buffer = malloc(FLOOR_BUFFER);
  if (buffer == NULL) floor_die("no memory for", "a buffer");
  for (;;) {
    const size_t first = atomic_fetch_add(&run->next, run->step);
    if (first >= run->p->count) break;
    const size_t left = run->p->count - first;
    run->work(run->p, first, left < run->step ? left : run->step, buffer);
  }
  free(buffer);
  return NULL;
}

static void floor_run_jobs(const struct pairs* p, int jobs, size_t step,
                           void (*work)(const struct pairs*, size_t, size_t, char*)) {
  struct floor_run run = {p, step, 0, work};
  pthread_t threads[256];
  if (jobs < 1 || jobs > 256) {
    fprintf(stderr, "floor: the jobs are a number from 1 to 256\n");
    exit(2);
  }
  for (int i = 0; i < jobs; ++i) {
    errno = pthread_create(&threads[i], NULL, floor_thread, &run);
    if (errno != 0) floor_die("cannot start", "a thread");
  }
  for (int i = 0; i < jobs; ++i) {
    errno = pthread_join(threads[i], NULL);
    if (errno != 0) floor_die("cannot join", "a thread");
  }
}

#endif
