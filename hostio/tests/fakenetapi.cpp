// A network library with only some of its entry points, so binding can be
// seen to take what exists and leave the rest null.
extern "C" {
__attribute__((visibility("default"))) unsigned NetApiBufferFree(void*) { return 0; }
__attribute__((visibility("default"))) unsigned NetShareEnum() { return 2123; }
}

// Two sessions at level 1 in a batch of the library's own (never freed).
namespace {
struct Session1 {
  char16_t* client;
  char16_t* user;
  unsigned opens, seconds, idle, flags;
};
char16_t gPc1[] = u"PC1", gPc2[] = u"PC2", gAnn[] = u"ann";
Session1 gSessions[2] = {{gPc1, gAnn, 3, 0, 0, 0}, {gPc2, gAnn, 0, 0, 0, 0}};
}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned NetSessionEnum(
    const char16_t*, const char16_t*, const char16_t*, unsigned level, void** buffer, unsigned,
    unsigned* read, unsigned* total, unsigned* resume) {
  if (level != 1) return 124;  // ERROR_INVALID_LEVEL
  *buffer = gSessions;
  *read = *total = 2;
  if (resume) *resume = 0;
  return 0;
}
