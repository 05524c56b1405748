// LD_PRELOAD shim for bench/import.sh: every file opened for writing gets O_SYNC, so that an
// extracting tool writes through to the disk as the program's import does.
// Build: cc -shared -fPIC -O2 -o osync_shim.so bench/osync_shim.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef FILE* (*fopen_fn)(const char*, const char*);

static int with_sync(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY ? flags | O_SYNC : flags;
}

// The mode argument exists only when the flags create a file.
#define MODE_ARG(flags, mode)                            \
  do {                                                   \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {             \
      va_list args;                                      \
      va_start(args, flags);                             \
      mode = va_arg(args, int);                          \
      va_end(args);                                      \
    }                                                    \
  } while (0)

static int real_open(const char* path, int flags, int mode) {
  static open_fn next;
  if (!next) next = (open_fn)dlsym(RTLD_NEXT, "open");
  return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARG(flags, mode);
  return real_open(path, with_sync(flags), mode);
}

int open64(const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARG(flags, mode);
  return real_open(path, with_sync(flags), mode);
}

static int real_openat(int dir, const char* path, int flags, int mode) {
  static openat_fn next;
  if (!next) next = (openat_fn)dlsym(RTLD_NEXT, "openat");
  return next(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARG(flags, mode);
  return real_openat(dir, path, with_sync(flags), mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARG(flags, mode);
  return real_openat(dir, path, with_sync(flags), mode);
}

// glibc's fopen opens its descriptor internally, past the wrappers above, so streams opened for
// writing are opened here and handed to fdopen.
static FILE* sync_fopen(const char* path, const char* mode, const char* next_name) {
  int flags;
  switch (mode[0]) {
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    case 'r': flags = O_RDONLY; break;
    default: errno = EINVAL; return NULL;
  }
  if (strchr(mode, '+')) flags = (flags & ~O_ACCMODE) | O_RDWR;
  if (strchr(mode, 'x')) flags |= O_EXCL;
  if (strchr(mode, 'e')) flags |= O_CLOEXEC;
  if ((flags & O_ACCMODE) == O_RDONLY) {
    fopen_fn next = (fopen_fn)dlsym(RTLD_NEXT, next_name);
    return next(path, mode);
  }
  int fd = real_open(path, flags | O_SYNC, 0666);
  if (fd < 0) return NULL;
  FILE* stream = fdopen(fd, mode);
  if (!stream) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

FILE* fopen(const char* path, const char* mode) { return sync_fopen(path, mode, "fopen"); }

FILE* fopen64(const char* path, const char* mode) { return sync_fopen(path, mode, "fopen64"); }
