// Share-based disconnect: warn the computers using this server, remove the
// shares of a folder and stop the Macintosh file service, then give them back.
#include <vector>

#include "hostio/folderloc.h"
#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"

namespace hostio {

namespace {

constexpr int kDuplicateShare = 2118;  // the share exists already

// The share name of a record of the dictionary.
TPCString ShareName(intptr_t record) {
  TPCString name;
  if (!record) return name;
  if (IsNT()) {
    const char16_t* n = reinterpret_cast<const ShareInfo502*>(record)->netname;
    name = n ? n : u"";
  } else {
    name.AssignAnsi(reinterpret_cast<const ShareInfo50*>(record)->netname);
  }
  return name;
}

}  // namespace

int TWinDisk::ServerStartDisc(uint32_t seconds, const TPCString* message) {
  delete m_disc;
  m_disc = new TServerDiscInfo;
  m_disc->m_delay = seconds * 1000;
  m_disc->m_startTick = GetTickCount();
  m_disc->m_message = *message;

  TPCString self;
  UGetComputerName(&self);
  std::vector<TPCString> warned;
  TSessEnum sessions;
  TSessInfo s;
  while (sessions.Enum(&s) == 0) {
    if (s.m_clientName.Compare(self, 0) == 0 || int32_t(s.m_openFiles) <= 0) continue;
    bool done = false;
    for (const TPCString& w : warned) done = done || w.Compare(s.m_clientName, 0) == 0;
    if (done) continue;
    warned.push_back(s.m_clientName);
    s.MessageBufferSend(&m_disc->m_message);
  }
  return 0;
}

int TWinDisk::ServerUserCount(const TPCFolderLoc* folder, TPCDict* shares) {
  int open = folder->GetOpenFileCount();
  if (open == 0) ServerForceDisc(shares);
  return open;
}

int TWinDisk::ServerDelay(uint32_t* msLeft, TPCDict* shares) {
  if (!m_disc) {
    DebugLogf(3, "TWinDisk::ServerDelay: no disconnect under way");
    *msLeft = 0;
    return 0;
  }
  // Elapsed time, so a tick count that wraps past 2^32 moves no deadline.
  const uint32_t elapsed = GetTickCount() - m_disc->m_startTick;
  if (elapsed >= m_disc->m_delay) {
    *msLeft = 0;
    ServerForceDisc(shares);
  } else {
    *msLeft = m_disc->m_delay - elapsed;
  }
  return 0;
}

int TWinDisk::ServerForceDisc(TPCDict* shares) {
  for (int i = 0; i < shares->GetCount(); ++i) {
    TPCString name = ShareName(shares->GetIndKey(i));
    int err = UNetShareDel(nullptr, &name);
    if (err) MapAndLogErr(&name, "TWinDisk::ServerForceDisc: UNetShareDel failed", err);
  }
  if (m_disc && !m_disc->m_macStopped && PCStopService(&MacFileServiceName()) == 0)
    m_disc->m_macStopped = 1;
  return 0;
}

int TWinDisk::ServerCancelDisc(TPCDict* shares) {
  if (m_disc) {
    if (m_disc->m_macStopped) PCStartService(&MacFileServiceName());
    delete m_disc;
    m_disc = nullptr;
  }
  int result = 0;
  std::vector<intptr_t> kept;
  while (shares->GetCount() > 0) {
    intptr_t record = shares->GetIndKey(0);
    shares->Undefine(record);
    uint32_t parmError = 0;
    int err = UNetShareAdd(nullptr, IsNT() ? 502 : 50, reinterpret_cast<void*>(record), &parmError);
    if (err) {
      TPCString name = ShareName(record);
      int code = MapAndLogErr(&name, "TWinDisk::ServerCancelDisc: UNetShareAdd failed", err);
      // A share that never left is there; any other is not back, and its
      // record stays with the caller, never dropped unseen.
      if (err != kDuplicateShare) {
        if (!result) result = code ? code : -1001;
        kept.push_back(record);
        continue;
      }
    }
    UNetApiBufferFree(reinterpret_cast<void*>(record));
  }
  for (intptr_t record : kept) shares->Define(record, record);
  return result;
}

int TWinDisk::ServerShareNotifyName(const TPCDict* shares, int index, TPCString* name) const {
  *name = index >= 0 && index < shares->GetCount() ? ShareName(shares->GetIndKey(index)) : TPCString();
  return 0;
}

}  // namespace hostio
