// The memory pool: one mapping per block, counted against a limit (NETMEM.md).
#include "beaconcm/netmem.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "beaconcm/common.h"
#include "footing/footing.h"

namespace {

// Hands out zero-filled memory blocks, each its own mapping, and charges them against a limit.
// NetAlloc checks the limit, maps the block, fills in its header and links it at the tail of
// gBlocks. NetFree steps back from the data pointer to the header, looks for it in that list, then
// unlinks and unmaps it. Both hold gPoolLock throughout their list and counter work, as
// NetAllocOwner does for its walk.
static_assert(sizeof(NetBlockHeader) == 64, "the block header is 64 bytes on this build");

// gPoolLock guards the block list and the counters' changes; the getters read
// the counters without it.
NetSpinLock gPoolLock;
// The list is circular with this element as its fixed head; pointing at itself means empty.
NetListElem gBlocks = {&gBlocks, &gBlocks, 0};
std::atomic<uint32_t> gLimit{0x1000000};
std::atomic<uint32_t> gCurrent{0};
std::atomic<uint32_t> gPeak{0};
std::atomic<uint32_t> gAllocs{0};
std::atomic<uint32_t> gFrees{0};
// Needs no atomic, since it is touched only in NetAlloc under the lock.
uint32_t gCounter = 0;

// The mapping's length of a block of size data bytes.
size_t MappedLength(uint32_t size) { return sizeof(NetBlockHeader) + size_t(size); }

// True when header is a block of the list. Lock held.
bool IsPoolBlock(const NetBlockHeader* header) {
  // Compares addresses and does not read through header, so a pointer that is no block can be
  // tested. The cost grows with the number of blocks held.
  for (NetListElem* e = gBlocks.next; e != &gBlocks; e = e->next)
    if (e == &header->link) return true;
  return false;
}

}  // namespace

void* NetAlloc(uint32_t size, const char* source, int32_t line) {
  if (size == 0) NetAssertFail(source, line);
  SpinLock(&gPoolLock);
  // Formed in 64 bits, because a size of 0xFFFFFFFF plus 48 would wrap to 47 and pass the limit.
  uint64_t charge = uint64_t(size) + kNetBlockCharge;
  uint32_t current = gCurrent.load();
  // Reaching the limit exactly is allowed: with 16777216 and nothing held, the largest size is
  // 16777168.
  if (current + charge > gLimit.load()) {
    NetLogf(1, BEACON_SRC_NETMEM, __LINE__,
            "ERROR: exceeded max memory allowed, current: %d, Size: %d, total: %d",
            int32_t(current), int32_t(size), int32_t(charge));
    SpinUnlock(&gPoolLock);
    return nullptr;
  }
  void* block = mmap(nullptr, MappedLength(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    NetLogf(1, BEACON_SRC_NETMEM, __LINE__, "ERROR: VirtualAlloc() failed: %d", errno);
    SpinUnlock(&gPoolLock);
    return nullptr;
  }
  auto* header = static_cast<NetBlockHeader*>(block);
  ListInsert(gBlocks.prev, &header->link, -1, BEACON_SRC_NETMEM, __LINE__);
  header->allocNumber = gCounter++;
  header->size = size;
  header->data = header + 1;
  size_t n = source ? strlen(source) : 0;
  // Keeps the end of a long path: "beaconcm/stack.cpp" has 18 characters, so copying starts at 6
  // and stores "cm/stack.cpp". The fresh mapping's zeros supply the NUL.
  if (n) memcpy(header->source, n > 12 ? source + (n - 12) : source, n > 12 ? 12 : n);
  header->line = line;
  header->guard = -1;
  // The limit check has shown that this sum fits in 32 bits.
  gCurrent.store(current + uint32_t(charge));
  if (gCurrent.load() > gPeak.load()) gPeak.store(gCurrent.load());
  gAllocs.fetch_add(1);
  SpinUnlock(&gPoolLock);
  return header->data;
}

int32_t NetFree(void* data, uint32_t size, const char* source, int32_t line) {
  if (!data) NetAssertFail(source, line);
  SpinLock(&gPoolLock);
  auto* header = reinterpret_cast<NetBlockHeader*>(static_cast<char*>(data) - sizeof(NetBlockHeader));
  if (!IsPoolBlock(header)) {
    NetLogException(BEACON_SRC_NETMEM, __LINE__);
    SpinUnlock(&gPoolLock);
    return 0;
  }
  // Called for its size check alone; it must come before the unmapping, while the header can still
  // be read.
  NetMemHeader(data, size);
  // The link lies inside the mapping, so the block must leave the list before munmap.
  ListRemove(&header->link, BEACON_SRC_NETMEM, __LINE__);
  // The whole mapping goes, by the size it was made with.
  if (munmap(header, MappedLength(header->size)) != 0) {
    NetLogf(1, BEACON_SRC_NETMEM, __LINE__, "ERROR: VirtualFree() release failed: %d", errno);
    SpinUnlock(&gPoolLock);
    return 0;
  }
  gCurrent.store(gCurrent.load() - (size + kNetBlockCharge));
  gFrees.fetch_add(1);
  SpinUnlock(&gPoolLock);
  return 1;
}

void SetMaxMemory(uint32_t limit) {
  if (limit == 0 || limit <= gPeak.load()) Debug(BEACON_SRC_NETMEM, __LINE__);
  // Blocks already held stay when the limit drops; just later requests are refused.
  gLimit.store(limit);
}

uint32_t GetMaxMemory() { return gLimit.load(); }
uint32_t GetMaxAllocated() { return gPeak.load(); }
uint32_t GetCurrentAlloc() { return gCurrent.load(); }
uint32_t GetNumAllocs() { return gAllocs.load(); }
uint32_t GetNumDeallocs() { return gFrees.load(); }

void NetMemStats() {
  NetLogf(1, BEACON_SRC_NETMEM, __LINE__,
          "Max Memory Allowed: %d, Max Allocated: %d, Current Alloc: %d, Num Allocs: %d, Num "
          "Deallocs: %d",
          int32_t(gLimit.load()), int32_t(gPeak.load()), int32_t(gCurrent.load()),
          int32_t(gAllocs.load()), int32_t(gFrees.load()));
}

void NetAllocOwner() {
  SpinLock(&gPoolLock);
  for (NetListElem* e = gBlocks.next; e != &gBlocks; e = e->next) {
    // The cast works because link is the first member of NetBlockHeader, so both share one
    // address.
    auto* header = reinterpret_cast<NetBlockHeader*>(e);
    NetLogf(1, BEACON_SRC_NETMEM, __LINE__, "Alloced by: %.16s, line %d", header->source,
            header->line);
  }
  SpinUnlock(&gPoolLock);
}

NetBlockHeader* NetMemHeader(void* data, uint32_t size) {
  // Takes no lock and does not search the list, so NetFree can call it with the lock held. Data
  // must point to a live block, as the header is read at once.
  auto* header = reinterpret_cast<NetBlockHeader*>(static_cast<char*>(data) - sizeof(NetBlockHeader));
  if (header->size != size) Debug(BEACON_SRC_NETMEM, __LINE__);
  return header;
}
