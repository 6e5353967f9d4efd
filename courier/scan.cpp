// 'Scan': folder listings for the server's catalog, batched into stream data.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "hostio/errmap.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "hostio/privileges.h"
#include "spine/fourchar.h"

using namespace hostio;

namespace {

constexpr int kBatch = 16384;
constexpr uint32_t kUtcFlag = 0x400000;

// Entries packed back to back, sent as one stream-data frame when the next
// would not fit. An entry larger than a batch travels whole in a frame of its own.
class ScanBatch {
 public:
  ScanBatch() : m_bytes(kBatch) {}
  void Add(const PcFsVolNodeScan& entry) {
    const int size = entry.NetStoreSize();
    if (m_fill + size > kBatch) Flush();
    if (size_t(m_fill + size) > m_bytes.size()) m_bytes.resize(size_t(m_fill + size));
    const int n = entry.NetExport(m_bytes.data() + m_fill, int(m_bytes.size()) - m_fill);
    if (n < 0) PtExit(n);
    m_fill += n;
  }
  void Flush() {
    if (m_fill > 0) PtSendData(m_bytes.data(), m_fill);
    m_fill = 0;
  }

 private:
  std::vector<unsigned char> m_bytes;
  int m_fill = 0;
};

// An open listing, closed however the command ends.
struct Search {
  explicit Search(const TPCFolderLoc& folder) : folder(folder) {}
  ~Search() { folder.EndFind(&handle); }
  const TPCFolderLoc& folder;
  void* handle = nullptr;
};

// Lists the current folder into entries numbered from 1; refused ones are
// left out without using a number. The listing's result, its end being 0.
int ListFolder(const TPCFolderLoc& folder, const PcFsVolDirScan& request, int utc) {
  ScanBatch batch;
  VPcFsNodeInfo info;
  Search search(folder);
  uint32_t number = 1;
  int r = folder.StartFind(&search.handle, &info, utc);
  while (r == 0) {
    // A name too long to make a path of is as private as its folder.
    TPCFileLoc path;
    const bool refused = path.Set(&folder, &info.m_name) < 0 ? PvFolderRefused(&folder) : PvFileRefused(&path);
    if (!refused) {
      PcFsVolNodeScan entry;
      entry.m_block[0] = number++;
      std::copy(request.m_block + 1, request.m_block + 5, entry.m_block + 1);
      entry.m_parFolder = folder;
      entry.m_node = info;
      entry.m_node.m_words7[0] = request.m_block[3];
      entry.m_node.m_words7[1] = request.m_block[4];
      batch.Add(entry);
    }
    r = folder.NextFind(&search.handle, &info, utc);
  }
  batch.Flush();
  return r == -1024 || r == -1101 ? 0 : r;
}

}  // namespace

void HndScan(uint32_t, const uint8_t*) {
  HIOHookDebugLogfChar(PtLogText);
  TProcessToken token;
  token.EnablePrivileges(kTokenBoth);
  PvLoad();
  PtFolders folders;
  PcFsVolInfo volume;
  volume.Reset();
  for (;;) {
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const uint32_t selector = folders.WaitMessage(&count, &body);
    switch (selector) {
      case "ChkV"_fc: {
        TWinDisk disk;
        const int r = disk.NetImport(body, count);
        if (r < 0) PtExit(r);
        if (PvVolumeRefused(&disk)) PtExit(-1102);
        disk.GetInfo(&volume);
        break;
      }
      case "DScn"_fc: {
        PcFsVolDirScan request;
        const int r = request.NetImport(body, count);
        if (r < 0) PtExit(r);
        request.m_folder = folders.Current();
        folders.TestVolumeOnce(request.m_folder);
        PtSend("DInt"_fc, nullptr, 0);
        const int utc = volume.m_volFlags & kUtcFlag ? 1 : 0;
        // A listed folder is not listed at all: refused, not empty.
        request.m_block[0] = uint32_t(PvFolderRefused(&request.m_folder) ? kPvItemRefused
                                                                         : ListFolder(request.m_folder, request, utc));
        folders.SendIfChanged(request.m_folder);
        request.m_folder.Reset();
        PtSendRecord("DScn"_fc, request);
        break;
      }
      case "SnSp"_fc: PtExit(0);
      default: PtExit(511);
    }
  }
}
