// The client command records. Each record lists its members once, in wire
// order (Walk); sizing, reset, export and import all follow that list.
#include "windisk/nqdrec.h"

#include <type_traits>

#include "hostio/wireio.h"

namespace {

// R is T, const or not.
template <class R, class T>
concept Of = std::is_same_v<std::remove_const_t<R>, T>;

// Sums the wire form's total.
struct Sizer {
  // The count starts at 4 for the size word that leads each record; NqdDataHash, with two
  // integers, comes to 4 + 4 + 4 = 12.
  int total = 4;
  void Int(uint32_t, const char*) { total += 4; }
  void Int(int32_t, const char*) { total += 4; }
  template <class M>
  void Nested(const M& member, const char*) {
    // A nested member's size may depend on its present contents, so the total is worked out afresh
    // for each call and not kept.
    total += member.NetStoreSize();
  }
};

struct Resetter {
  void Int(uint32_t& value, const char*) { value = 0; }
  void Int(int32_t& value, const char*) { value = 0; }
  // This overload wins over the template below for a TPCString, which is emptied with Clear
  // instead of Reset.
  void Nested(hostio::TPCString& member, const char*) { member.Clear(); }
  template <class M>
  void Nested(M& member, const char*) {
    member.Reset();
  }
};

struct Writer {
  hostio::WireOut out;
  template <class T>
  void Int(const T& value, const char*) {
    out.Field(value);
  }
  template <class M>
  void Nested(const M& member, const char*) {
    out.Member(member);
  }
};

struct Reader {
  hostio::WireIn in;
  template <class T>
  void Int(T& value, const char* name) {
    // The four bytes are announced under the member's name before the value is taken, which lets a
    // failed read be logged with that member.
    in.Block(4, name);
    in.Field(value);
  }
  template <class M>
  void Nested(M& member, const char* name) {
    in.Member(&member, name);
  }
};

// The members of each record, in wire order, with the names of the log lines.
// An information record travels as its node.

void Walk(auto& w, Of<NqdVolParm> auto& r) { w.Nested(r.vol, "vol"); }

void Walk(auto& w, Of<NqdVolFolderParm> auto& r) {
  w.Nested(r.vol, "vol");
  w.Nested(r.folderLoc, "folderLoc");
}

// The order of these calls is the wire layout: after the size word at 0, result lies at 4,
// timeStamp at 8, hash at 12 and vol from 16. Moving a line breaks the exchange with a peer built
// with the old order.
void Walk(auto& w, Of<NqdVolInfo> auto& r) {
  w.Int(r.result, "result");
  w.Int(r.timeStamp, "timeStamp");
  w.Int(r.hash, "hash");
  w.Nested(r.vol, "vol");
  w.Nested(r.v, "v");
}

void Walk(auto& w, Of<NqdVolItem> auto& r) {
  w.Int(r.result, "result");
  w.Int(r.timeStamp, "timeStamp");
  w.Int(r.hash, "hash");
  w.Nested(r.vol, "vol");
}

void Walk(auto& w, Of<NqdFileData> auto& r) {
  w.Nested(r.vol, "vol");
  w.Nested(r.dirLoc, "dirLoc");
  w.Nested(r.name, "name");
}

void Walk(auto& w, Of<NqdFileBegin> auto& r) {
  w.Nested(r.fd, "fd");
  w.Nested(r.i.m_info, "i");
}

void Walk(auto& w, Of<NqdRegBegin> auto& r) {
  w.Nested(r.fd, "fd");
  // Here the information record is passed whole, not through m_info as for NqdFileBegin.
  w.Nested(r.i, "i");
}

// NqdRegOSInfo and NqdWin2DbOSInfo.
template <class R>
concept OSInfo = Of<R, NqdRegOSInfo> || Of<R, NqdWin2DbOSInfo>;
// One list serves both records, so a member added to only one of them needs a Walk of its own.
void Walk(auto& w, OSInfo auto& r) {
  w.Int(r.osNT, "osNT");
  w.Nested(r.winFolder, "winFolder");
  w.Nested(r.restoreToFolder, "restoreToFolder");
}

void Walk(auto& w, Of<NqdWin2DbBegin> auto& r) {
  w.Nested(r.fd, "fd");
  w.Nested(r.i, "i");
}

void Walk(auto& w, Of<NqdDumpInfo> auto& r) {
  w.Int(r.refnum, "refnum");
  w.Nested(r.i.m_info, "i");
}

void Walk(auto& w, Of<NqdDupeData> auto& r) {
  w.Nested(r.destFolder, "destFolder");
  w.Nested(r.i.m_info, "i");
}

void Walk(auto& w, Of<NqdDirResult> auto& r) {
  w.Int(r.result, "result");
  w.Int(r.newDir, "newDir");
  w.Nested(r.dirLoc, "dirLoc");
}

void Walk(auto& w, Of<NqdDirSet> auto& r) {
  w.Int(r.result, "result");
  w.Int(r.setFinder, "setFinder");
  w.Nested(r.d.m_info, "d");
}

void Walk(auto& w, Of<NqdDataHash> auto& r) {
  w.Int(r.count, "count");
  w.Int(r.hash, "hash");
}

void Walk(auto& w, Of<NqdScriptTrig> auto& r) {
  w.Nested(r.event, "event");
  w.Nested(r.argStr, "argStr");
  w.Nested(r.endEvent, "endEvent");
  w.Nested(r.endArgStr, "endArgStr");
  w.Nested(r.interventionFileLoc, "interventionFileLoc");
}

void Walk(auto& w, Of<NqdTrigResult> auto& r) {
  w.Int(r.result, "result");
  w.Int(r.filePresent, "filePresent");
  w.Nested(r.fileContents, "fileContents");
}

template <class R>
int StoreSize(const R& r) {
  // r is const here and in Export, but not in Import and ResetAll; Of accepts both, so one list
  // does for all four.
  Sizer s;
  Walk(s, r);
  return s.total;
}

template <class R>
int Export(const R& r, void* dest, int size) {
  // A first walk finds the total, which WireOut needs before anything is written; the second walk
  // then writes the same members.
  Writer w{hostio::WireOut(dest, size, StoreSize(r))};
  Walk(w, r);
  return w.out.Finish();
}

template <class R>
int Import(R& r, const char* record, const void* src, int size) {
  Reader rd{hostio::WireIn(record, src, size)};
  // Walk has no early exit and goes on through the remaining members after a failure, so the
  // outcome is known only from Finish.
  Walk(rd, r);
  return rd.in.Finish();
}

template <class R>
int ResetAll(R& r) {
  Resetter z;
  Walk(z, r);
  return 0;
}

}  // namespace

// A new record needs a Walk above and a line below. A member left out of its Walk still compiles,
// but is neither counted, reset, written nor read. #R supplies the record name for the log lines.
#define NQD_RECORD(R)                                                                      \
  R::R() { Reset(); }                                                                      \
  int R::Reset() { return ResetAll(*this); }                                               \
  int R::NetStoreSize() const { return StoreSize(*this); }                                 \
  int R::NetExport(void* dest, int size) const { return Export(*this, dest, size); }       \
  int R::NetImport(const void* src, int size) { return Import(*this, #R, src, size); }

NQD_RECORD(NqdVolParm)
NQD_RECORD(NqdVolFolderParm)
NQD_RECORD(NqdVolInfo)
NQD_RECORD(NqdVolItem)
NQD_RECORD(NqdFileData)
NQD_RECORD(NqdFileBegin)
NQD_RECORD(NqdRegBegin)
NQD_RECORD(NqdRegOSInfo)
NQD_RECORD(NqdWin2DbBegin)
NQD_RECORD(NqdWin2DbOSInfo)
NQD_RECORD(NqdDumpInfo)
NQD_RECORD(NqdDupeData)
NQD_RECORD(NqdDirResult)
NQD_RECORD(NqdDirSet)
NQD_RECORD(NqdDataHash)
NQD_RECORD(NqdScriptTrig)
NQD_RECORD(NqdTrigResult)
