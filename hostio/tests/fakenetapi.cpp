// A network library with only some of its entry points, so binding can be
// seen to take what exists and leave the rest null. Its user list (the program's
// system-state tests) is the comma-separated names of $KESTRUM_FAKE_USERS, none
// without it; with $KESTRUM_FAKE_USERS_KILL set, asking for it kills the process
// (SIGKILL), at a point the tests know: while the registry state file is built.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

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

namespace {
std::vector<std::u16string> gUserNames;
std::vector<char16_t*> gUsers;

void LoadUsers() {
  const char* all = std::getenv("KESTRUM_FAKE_USERS");
  if (!gUsers.empty() || !all) return;
  const std::string text = all;
  for (size_t at = 0; at <= text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) gUserNames.emplace_back(text.begin() + long(at), text.begin() + long(comma));
    at = comma + 1;
  }
  for (std::u16string& n : gUserNames) gUsers.push_back(n.data());
}
}  // namespace

// Level 0, every account in one batch of the library's own (never freed).
extern "C" __attribute__((visibility("default"))) unsigned NetUserEnum(
    const char16_t*, unsigned level, unsigned, void** buffer, unsigned, unsigned* read,
    unsigned* total, unsigned* resume) {
  if (level != 0) return 124;  // ERROR_INVALID_LEVEL
  if (std::getenv("KESTRUM_FAKE_USERS_KILL")) kill(getpid(), SIGKILL);
  LoadUsers();
  *buffer = gUsers.data();
  *read = *total = unsigned(gUsers.size());
  if (resume) *resume = 0;
  return 0;
}
