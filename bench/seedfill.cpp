/*
 * Makes file contents in memory and writes buffers at a given offset. The caller's generator
 * carries random and text fills from one call to the next, so the order and sizes of the calls
 * decide their bytes. Repeated lines follow from the offset alone.
 */
#include "bench/seedfill.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

const char* const kWords[] = {"the",    "backup", "of",   "files", "restore", "volume", "stream",
                              "Grüße",  "and",    "data", "a",     "tape",    "set",    "job",
                              "server", "λόγος",  "to",   "in",    "day",     "week"};

// A line whose length (61) shares no factor with the record and block sizes.
const char kLine[] = "the same line again and again, for the compressor to find. \n";

}  // namespace

void FillBytes(Rng* rng, Fill fill, uint64_t offset, char* out, size_t n) {
  size_t at = 0;
  switch (fill) {
    case Fill::kZero: memset(out, 0, n); return;
    case Fill::kRepeat:
      for (; at < n; ++at) out[at] = kLine[(offset + at) % (sizeof kLine - 1)];
      return;
    case Fill::kRandom: {
      for (; at + 8 <= n; at += 8) {
        uint64_t v = rng->Next();
        memcpy(out + at, &v, 8);
      }
      // Runs even when no bytes are left, so a call draws n / 8 + 1 values: three for 16 bytes as
      // for 20. Cutting a fill into other pieces therefore changes the bytes.
      uint64_t v = rng->Next();
      memcpy(out + at, &v, n - at);
      return;
    }
    case Fill::kText:
      while (at < n) {
        uint64_t v = rng->Next();
        const char* w = kWords[v % (sizeof kWords / sizeof *kWords)];
        size_t len = strlen(w);
        // A word may be cut at n; the next call starts with a new word.
        for (size_t i = 0; i < len && at < n; ++i) out[at++] = w[i];
        if (at < n) out[at++] = (v >> 32) % 12 == 0 ? '\n' : ' ';
      }
      return;
  }
}

int WriteAll(int fd, const char* p, size_t n, off_t off) {
  while (n) {
    ssize_t w = pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w, n -= size_t(w), off += w;
  }
  return 0;
}

}  // namespace bench
