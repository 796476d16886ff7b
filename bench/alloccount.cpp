// libvarnelle-alloccount.so: counts the heap allocations of a process it is
// preloaded into (LD_PRELOAD), so the benchmarks can measure what the real
// daemon allocates per control step without changing a line of it.
//
// The counters live in a small file, VARNELLE_ALLOCCOUNT_DIR/<pid>, mapped
// shared: the benchmark reads it at two moments and divides the difference
// by the steps in between. No signal, thread or extra descriptor is added to
// the process being measured. Without VARNELLE_ALLOCCOUNT_DIR it only counts
// in memory.
//
// The replacements call glibc's own __libc_* entry points, so nothing here
// allocates or depends on dlsym.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Layout of the shared file: read by bench/processes.py as three native
// 64-bit unsigned integers.
struct Counters {
  uint64_t allocations;  // malloc, calloc, realloc of nothing, the aligned forms
  uint64_t reallocations;
  uint64_t frees;  // free of a non-null pointer
};

Counters early;
Counters* counters = &early;

void bump(uint64_t Counters::*field) {
  __atomic_add_fetch(&(counters->*field), 1, __ATOMIC_RELAXED);
}

// Decimal digits of `value` at `out`; returns the end.
char* putDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

__attribute__((constructor)) void mapCounters() {
  const char* dir = getenv("VARNELLE_ALLOCCOUNT_DIR");
  if (!dir || !*dir) return;
  char path[512];
  const size_t length = strlen(dir);
  if (length > sizeof path - 32) return;
  memcpy(path, dir, length);
  char* end = path + length;
  *end++ = '/';
  end = putDecimal(end, static_cast<long>(getpid()));
  *end = '\0';
  const int saved = errno;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (ftruncate(fd, sizeof(Counters)) == 0) {
      void* shared = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (shared != MAP_FAILED) {
        memcpy(shared, &early, sizeof early);
        counters = static_cast<Counters*>(shared);
      }
    }
    close(fd);
  }
  errno = saved;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  bump(&Counters::allocations);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  bump(&Counters::allocations);
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  bump(p ? &Counters::reallocations : &Counters::allocations);
  return __libc_realloc(p, size);
}

void free(void* p) {
  if (p) bump(&Counters::frees);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
  bump(&Counters::allocations);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  bump(&Counters::allocations);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  bump(&Counters::allocations);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
