// Wire form of the file and folder record; the volume record's reset.
#include "hostio/fsnode.h"

#include "hostio/internal.h"

namespace hostio {

namespace {

constexpr int kNodeBlock = 44;


// Imports one member from at[0..left): its stored size, or the member's
// failure after logging line with the member's first word and left.
template <class M>
int ImportMember(M* member, const unsigned char* at, int left, const char* line) {
  if (left < 4) {
    DebugLogf(3, line, 4, left);
    return kHioWireShort;
  }
  int n = member->NetImport(at, left);
  if (n < 0) {
    DebugLogf(3, line, int(GetLE32(at)), left);
    return n;
  }
  if (n > left) {  // never step past what was given
    DebugLogf(3, line, n, left);
    return kHioWireShort;
  }
  return n;
}

}  // namespace

int VPcFsNodeInfo::NetStoreSize() const {
  return 4 + 2 * kNodeBlock + m_name.NetStoreSize() + m_altname.NetStoreSize() +
         m_parFolder.NetStoreSize();
}

int VPcFsNodeInfo::NetExport(void* dest, int size) const {
  const int total = NetStoreSize();
  if (!dest || size < total) return kHioWireNoRoom;
  auto* p = static_cast<unsigned char*>(dest);
  unsigned char* at = p + 4;
  PutLE32(p, uint32_t(total));
  PutLE32(at, m_word0);
  PutLE64(at + 4, m_size1);
  PutLE64(at + 12, m_size2);
  PutLE32(at + 20, m_kind);
  PutLE32(at + 24, m_word6);
  for (int i = 0; i < 4; ++i) PutLE32(at + 28 + 4 * i, m_words7[i]);
  at += kNodeBlock;
  int n = m_name.NetExport(at, int(p + total - at));
  if (n < 0) return n;
  at += n;
  PutLE32(at, m_attributes);
  PutLE64(at + 4, m_created);
  PutLE64(at + 12, m_modified);
  PutLE64(at + 20, m_accessed);
  PutLE32(at + 28, m_volSerial);
  PutLE32(at + 32, m_links);
  PutLE64(at + 36, m_fileIndex);
  at += kNodeBlock;
  if ((n = m_altname.NetExport(at, int(p + total - at))) < 0) return n;
  at += n;
  if ((n = m_parFolder.NetExport(at, int(p + total - at))) < 0) return n;
  return total;
}

namespace {

// Reads a node record from src into node; the stored total or a failure.
int ImportNode(VPcFsNodeInfo* node, const void* src, int size) {
  if (!src || size < -1 || (size >= 0 && size < 4)) {
    DebugLogf(3, "VPcFsNodeInfo::NetImport - elsize %d, sz %d", 4, size);
    return kHioWireShort;
  }
  auto* p = static_cast<const unsigned char*>(src);
  const int total = int(GetLE32(p));
  if (total < 4 || (size >= 0 && total > size)) {
    DebugLogf(3, "VPcFsNodeInfo::NetImport - elsize %d, sz %d", total, size);
    return kHioWireShort;
  }
  const unsigned char* at = p + 4;
  int left = total - 4;
  if (left < kNodeBlock) {
    DebugLogf(3, "VPcFsNodeInfo::NetImport (block) - elsize %d, sz %d", kNodeBlock, left);
    return kHioWireShort;
  }
  node->m_word0 = GetLE32(at);
  node->m_size1 = GetLE64(at + 4);
  node->m_size2 = GetLE64(at + 12);
  node->m_kind = GetLE32(at + 20);
  node->m_word6 = GetLE32(at + 24);
  for (int i = 0; i < 4; ++i) node->m_words7[i] = GetLE32(at + 28 + 4 * i);
  at += kNodeBlock;
  left -= kNodeBlock;
  int n = ImportMember(&node->m_name, at, left, "VPcFsNodeInfo::NetImport (m_name) - elsize %d, sz %d");
  if (n < 0) return n;
  at += n;
  left -= n;
  if (left < kNodeBlock) {
    DebugLogf(3, "VPcFsNodeInfo::NetImport (block 2) - elsize %d, sz %d", kNodeBlock, left);
    return kHioWireShort;
  }
  node->m_attributes = GetLE32(at);
  node->m_created = GetLE64(at + 4);
  node->m_modified = GetLE64(at + 12);
  node->m_accessed = GetLE64(at + 20);
  node->m_volSerial = GetLE32(at + 28);
  node->m_links = GetLE32(at + 32);
  node->m_fileIndex = GetLE64(at + 36);
  at += kNodeBlock;
  left -= kNodeBlock;
  n = ImportMember(&node->m_altname, at, left, "VPcFsNodeInfo::NetImport (m_altname) - elsize %d, sz %d");
  if (n < 0) return n;
  at += n;
  left -= n;
  n = ImportMember(&node->m_parFolder, at, left,
                   "VPcFsNodeInfo::NetImport (m_parFolder) - elsize %d, sz %d");
  return n < 0 ? n : total;
}

}  // namespace

int VPcFsNodeInfo::NetImport(const void* src, int size) {
  // A trial on a scratch record first, so a refused record changes nothing;
  // then the same bytes into this one (assignment would not keep every
  // field of the strings and the folder exactly as they travelled).
  VPcFsNodeInfo scratch;
  int result = ImportNode(&scratch, src, size);
  if (result < 0) return result;
  return ImportNode(this, src, size);
}

int PcFsVolInfo::Reset() {
  *this = PcFsVolInfo();
  m_name.Clear();  // assignment keeps a string's header long
  m_rootFolder.Reset();
  return 0;
}

}  // namespace hostio
