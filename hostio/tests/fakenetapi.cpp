// A network library with only some of its entry points, so binding can be
// seen to take what exists and leave the rest null.
extern "C" {
__attribute__((visibility("default"))) unsigned NetApiBufferFree(void*) { return 0; }
__attribute__((visibility("default"))) unsigned NetShareEnum() { return 2123; }
}
