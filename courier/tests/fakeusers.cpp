// A stand-in network library for courier's tests with the user list alone:
// the ordinary accounts are the comma-separated names of $KESTRUM_FAKE_USERS.
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::u16string> gNames;
std::vector<char16_t*> gBatch;

void Load() {
  if (!gBatch.empty() || !std::getenv("KESTRUM_FAKE_USERS")) return;
  const std::string all = std::getenv("KESTRUM_FAKE_USERS");
  for (size_t at = 0; at <= all.size();) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    if (comma > at) gNames.emplace_back(all.begin() + long(at), all.begin() + long(comma));
    at = comma + 1;
  }
  for (std::u16string& n : gNames) gBatch.push_back(n.data());
}

}  // namespace

// Level 0, every account in one batch of the library's own (never freed).
extern "C" __attribute__((visibility("default"))) unsigned NetUserEnum(
    const char16_t*, unsigned level, unsigned, void** buffer, unsigned, unsigned* read,
    unsigned* total, unsigned* resume) {
  if (level != 0) return 124;  // ERROR_INVALID_LEVEL
  Load();
  *buffer = gBatch.data();
  *read = *total = unsigned(gBatch.size());
  if (resume) *resume = 0;
  return 0;
}

extern "C" __attribute__((visibility("default"))) unsigned NetApiBufferFree(void*) { return 0; }
