// Mac live trees over a stand-in volume: a provider that opens it, and a volume
// that answers the scan ('VScn', 'VDrS', calling the tree back with 'VGtN'), the
// folder reads and the folder operations from an in-memory catalog.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hfsdisk/maclive.h"
#include "hfsdisk/mactree.h"
#include "spine/runlog.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"
#include "tree/dbvinfo.h"
#include "tree/treeclass.h"

// One catalog entry, stored in the map under its catalog id. Subfolders are kept as ids, not as
// copies, so the same folder can be put under two parents, while files are held by value inside
// their folder.
struct FakeFolder {
  VMacDirInfo info;
  std::vector<uint64_t> subs;
  std::vector<VMacFileInfo> files;
};

// The stand-in volume's catalog and what it was asked. The volume object's monitor
// orders its handlers; the test reads between operations (or under mu while a gate holds).
struct FakeVolState {
  // words[1] is the modification date: MakeVolume sets it and Touch() raises it.
  HfsDiskInfo info;
  int64_t top = 2;
  std::map<uint64_t, FakeFolder> folders;
  std::vector<uint64_t> listed;  // folders listed by the scans, in order
  // The first four count calls and go up until ResetFV. opened goes up in fpOpen and down in
  // fpClose, so zero after an operation means that every open was matched by a close.
  int vdgi = 0, vscn = 0, vgin = 0, vfbn = 0, opened = 0;
  // When not zero, 'VGIn' answers this code and leaves the caller's info untouched.
  int ginCode = 0;
  // Folders still to be listed by the running scan. fvScan takes from the front and fvQueue adds
  // at the back, so they are listed in the order the tree asked for them.
  std::deque<VHfsDiskDirScan> queue;
  // The tree that the current scan calls back. It is borrowed from the 'VScn' call and not owned
  // here.
  ModuleData* receiver = nullptr;
  // Starts well above the root's 2, and above the small ids that a test hands to AddDir itself.
  uint64_t nextId = 1000;
  bool renames = false;  // 'VFBN' changes every name (appends '~')
  // A gate: the scan holds at callback number gateAt until opened.
  std::mutex mu;
  std::condition_variable cv;
  // Raised before it is compared with gateAt, so callbacks are numbered from 1 and the default
  // gateAt of -1 matches none.
  int callbacks = 0;
  int gateAt = -1;
  bool reached = false, open = false;
  std::string scanThread;
};
// Allocated once and not deleted, so no destructor runs at exit while another static or a thread
// may still refer to it.
inline FakeVolState& FV() {
  static FakeVolState* s = new FakeVolState();
  return *s;
}
// Resets member by member because the mutex and the condition variable make the struct
// unassignable. A new member has to be added here too, or its value carries over into the next
// test.
inline void ResetFV() {
  FakeVolState& s = FV();
  s.info.Reset();
  s.top = 2;
  s.folders.clear();
  s.listed.clear();
  s.vdgi = s.vscn = s.vgin = s.vfbn = s.opened = 0;
  s.ginCode = 0;
  s.queue.clear();
  s.receiver = nullptr;
  s.nextId = 1000;
  s.renames = false;
  s.callbacks = 0;
  s.gateAt = -1;
  s.reached = s.open = false;
  s.scanThread.clear();
}

// Fills the whole field: the name first, then zeros. "Mac HD" in 28 bytes gives 6 characters and
// 22 zeros; a name as long as the field or longer is cut at size and has no terminator.
inline void PutMacName(uint8_t* field, int size, const std::string& s) {
  for (int i = 0; i < size; ++i) field[i] = i < int(s.size()) ? uint8_t(s[size_t(i)]) : 0;
}

// The catalog: a root folder (id 2) named as the volume.
inline void MakeVolume(const std::string& name = "Mac HD", uint32_t modified = 3'000'000'000u) {
  FakeVolState& s = FV();
  s.info.words[0] = 2'900'000'000u;
  s.info.words[1] = modified;
  s.info.words[2] = 2'950'000'000u;
  s.info.b24[33 - 24] = 1;
  // The same name goes into the volume information here and into the root folder below. The two
  // have to agree, or a scan reports the root as not named as the volume.
  PutMacName(s.info.b132, 28, name);
  FakeFolder root;
  root.info.nodeId = 2;
  root.info.parentId = 1;
  root.info.attributes = 0x10;
  // Each byte becomes one UTF-16 unit, which is right for ASCII names.
  root.info.name = TString(std::u16string(name.begin(), name.end()));
  s.folders[2] = root;
}
// An id of 0 takes the next free one. A given id is used as it is and does not move nextId, so the
// caller must pick one that is not in the catalog. The volume's date is left alone; call Touch()
// when a rescan should notice.
inline uint64_t AddDir(uint64_t parent, const std::u16string& name, uint64_t id = 0) {
  FakeVolState& s = FV();
  if (!id) id = s.nextId++;
  FakeFolder f;
  f.info.nodeId = id;
  f.info.parentId = parent;
  f.info.attributes = 0x10;
  f.info.data.created = 2'910'000'000u;
  f.info.name = TString(name);
  s.folders[id] = f;
  // An unknown parent would be created here as an empty entry that no folder lists, so add parents
  // before their children.
  s.folders[parent].subs.push_back(id);
  return id;
}
struct FileSpec {
  uint64_t data = 0, rsrc = 0;
  uint32_t type = "TEXT"_fc, creator = "ttxt"_fc;
  uint16_t finder = 0;
  int32_t attributes = 0;
  // The three dates differ, so a date stored in another one's place shows up in a comparison.
  uint32_t created = 2'920'000'000u, modified = 2'930'000'000u, backup = 2'940'000'000u;
};
inline uint64_t AddMacFile(uint64_t parent, const std::u16string& name, const FileSpec& sp = {}) {
  FakeVolState& s = FV();
  VMacFileInfo f;
  // Files draw from the same counter as folders, so the ids handed out here are distinct across
  // both kinds.
  f.nodeId = s.nextId++;
  f.parentId = parent;
  f.dataSize = sp.data;
  // Both forks together: 1234 data bytes and 567 resource bytes give 1801.
  f.nodeWord3 = sp.data + sp.rsrc;
  f.attributes = sp.attributes;
  f.data.rsrcSize = sp.rsrc;
  f.data.type = sp.type;
  f.data.creator = sp.creator;
  f.data.finderFlags = sp.finder;
  f.data.created = sp.created;
  f.data.modified = sp.modified;
  f.data.backup = sp.backup;
  f.name = TString(name);
  s.folders[parent].files.push_back(f);
  return f.nodeId;
}
// Removes the first file of that name and does nothing when there is none. Like the Add functions
// it leaves the date alone.
inline void RemoveMacFile(uint64_t parent, const std::u16string& name) {
  auto& files = FV().folders[parent].files;
  for (auto it = files.begin(); it != files.end(); ++it)
    if (it->name.Str() == name) {
      // The erase ends the iterator's life, so the loop must not take another step.
      files.erase(it);
      return;
    }
}
// An unforced rescan of a volume whose date has not moved is skipped, so edits to the catalog are
// followed by this when the tree should see them.
inline void Touch() { ++FV().info.words[1]; }

// ---- The volume ----
inline intptr_t fvGetInfo(ModuleData*, HfsDiskInfo* out) {
  ++FV().vgin;
  if (FV().ginCode) return FV().ginCode;
  *out = FV().info;
  return 0;
}
inline intptr_t fvDirInfo(ModuleData*, uint32_t lo, uint32_t hi, VMacDirInfo* out) {
  ++FV().vdgi;
  // The shift binds tighter than the or: lo 5 and hi 1 give the id 0x100000005.
  auto it = FV().folders.find(uint64_t(lo) | uint64_t(hi) << 32);
  if (it == FV().folders.end()) return mltr::kErrNoFolder;
  *out = it->second.info;
  return 0;
}
inline intptr_t fvMakePath(ModuleData*, uint32_t, uint32_t, const TString*, TString* out) {
  if (out) *out = TString(u"Mac HD:");
  return 0;
}
inline intptr_t fvQueue(ModuleData*, const VHfsDiskDirScan* req) {
  // At most 16 folders wait at once; a further request is turned down with -1 and not stored.
  if (FV().queue.size() >= 16) return -1;
  FV().queue.push_back(*req);
  return 0;
}
// One callback to the tree, holding at the gate when it is set for this one.
inline intptr_t Callback(const VHfsDiskNodeScan* n, const VHfsDiskDirScan* done) {
  FakeVolState& s = FV();
  {
    // The lock covers the counting and the wait, and is given up before the tree is called below.
    // The test can therefore take mu while the tree works on the callback.
    std::unique_lock<std::mutex> l(s.mu);
    if (++s.callbacks == s.gateAt) {
      s.reached = true;
      s.cv.notify_all();
      // The predicate covers both a spurious wakeup and a gate that was opened before the wait
      // began.
      s.cv.wait(l, [&s] { return s.open; });
    }
  }
  return s.receiver->send("VGtN"_fc, n, done);
}
// For each queued folder the tree gets an empty callback, one for each file, one for each
// subfolder, and a last one with the request and its result. Subfolders are only reported: the
// scan goes down into one when the tree queues it with 'VDrS' during a callback. A non-zero answer
// from the tree ends the scan at once and becomes its result.
inline intptr_t fvScan(ModuleData*, ModuleData* tree, const VHfsDiskDirScan* first, ModuleData*) {
  FakeVolState& s = FV();
  ++s.vscn;
  // There may be no thread object for the caller; the name then stays empty.
  if (Thread()) s.scanThread = Thread()->GetName().ToUtf8();
  s.receiver = tree;
  s.queue.clear();
  s.queue.push_back(*first);
  while (!s.queue.empty()) {
    // Taken by copy, since the pop destroys the element and the result is written into q later.
    VHfsDiskDirScan q = s.queue.front();
    s.queue.pop_front();
    // Noted before the first callback, so a folder counts as listed even when the tree stops the
    // scan there.
    s.listed.push_back(uint64_t(q.dirId));
    if (intptr_t r = Callback(nullptr, nullptr)) return r;
    auto it = s.folders.find(uint64_t(q.dirId));
    if (it == s.folders.end()) {
      // A missing folder does not end the scan. Its code travels in the closing callback and the
      // next folder follows.
      q.result = mltr::kErrNoFolder;
    } else {
      // A copy, so that a change to this folder's lists during a callback cannot upset the loops
      // over them.
      const FakeFolder folder = it->second;
      for (const VMacFileInfo& f : folder.files) {
        VHfsDiskNodeScan n;
        // The tree's own node for the folder, taken from the request, tells the tree where to hang
        // the entry.
        n.parentNode = q.folderNode;
        n.depth = q.depth;
        n.node.file = f;
        n.node.name = f.name;
        if (intptr_t r = Callback(&n, nullptr)) return r;
      }
      for (uint64_t id : folder.subs) {
        const FakeFolder& sub = s.folders[id];
        VHfsDiskNodeScan n;
        n.parentNode = q.folderNode;
        n.depth = q.depth;
        n.node.dir = sub.info;
        n.node.name = sub.info.name;
        if (intptr_t r = Callback(&n, nullptr)) return r;
      }
      q.result = 0;
    }
    if (intptr_t r = Callback(nullptr, &q)) return r;
  }
  return 0;
}
inline intptr_t fvCreate(ModuleData*, const TString* name, uint32_t lo, uint32_t hi) {
  AddDir(uint64_t(lo) | uint64_t(hi) << 32, name->Str());
  // A folder made through the volume moves the date, unlike one that a test slips in with AddDir.
  Touch();
  return 0;
}
inline intptr_t fvLegalName(ModuleData*, TString* name) {
  ++FV().vfbn;
  // With renames set "x" becomes "x~", so the caller sees that its name was not acceptable as it
  // stood.
  if (FV().renames) *name = TString(name->Str() + u"~");
  return 0;
}
inline intptr_t fvSuffix(ModuleData*, TString* name, intptr_t c, int32_t n) {
  // Appends the character and the decimal number: "x~" with '_' and 1 gives "x~_1". The length is
  // not limited.
  std::u16string s = name->Str() + char16_t(c);
  for (char ch : std::to_string(n)) s += char16_t(ch);
  *name = TString(s);
  return 0;
}
// The delete pass: answers go to the receiver 'Vdel' named.
struct FakeDelete {
  ModuleData* receiver = nullptr;
  std::vector<VMacFileData> queued;
  int checks = 0, deletes = 0, folderDeletes = 0;
};
inline FakeDelete& FD() {
  static FakeDelete* d = new FakeDelete();
  return *d;
}
inline FakeFolder* FolderById(int64_t id) {
  auto it = FV().folders.find(uint64_t(id));
  return it == FV().folders.end() ? nullptr : &it->second;
}
inline intptr_t fvDelOpen(ModuleData*, ModuleData* receiver) {
  FD().receiver = receiver;
  return 0;
}
// Answers through 'Vdcr' before it returns, and on a copy, so the caller's request stays as it
// was. A file with attribute bit 0x01 is refused; a missing file or folder passes the check with
// 0.
inline intptr_t fvDelCheck(ModuleData*, VMacFileData* req) {
  ++FD().checks;
  VMacFileData answer = *req;
  answer.result = 0;
  if (FakeFolder* f = FolderById(req->parentId))
    for (const VMacFileInfo& i : f->files)
      if (i.name.Str() == req->name.Str() && (i.attributes & 0x01)) answer.result = mltr::kErrRefused;
  FD().receiver->send("Vdcr"_fc, &answer);
  return 0;
}
inline intptr_t fvDelQueue(ModuleData*, VMacFileData* req) {
  // Nothing is deleted yet; the request waits for 'Vofh'.
  FD().queued.push_back(*req);
  return 0;
}
inline intptr_t fvDelFlush(ModuleData*) {
  std::vector<VMacFileData> q;
  // The shared list is emptied before the first answer goes out, so a request queued by the
  // receiver during an answer waits for the next flush and does not disturb this loop.
  q.swap(FD().queued);
  for (VMacFileData& r : q) {
    // Assumed missing until the file is found, so a vanished file or folder needs no branch of its
    // own.
    r.result = mltr::kErrNoFolder;
    if (FakeFolder* f = FolderById(r.parentId)) {
      for (auto it = f->files.begin(); it != f->files.end(); ++it)
        if (it->name.Str() == r.name.Str()) {
          f->files.erase(it);
          r.result = 0;
          ++FD().deletes;
          break;
        }
    }
    // Sent for failed requests as well, so the receiver gets one answer for each request it
    // queued.
    FD().receiver->send("Vdre"_fc, &r);
  }
  return 0;
}
// Deletes one empty folder, found by its name within its parent. The outcome is in req->result;
// the return value is 0 even when the folder is missing or not empty.
inline intptr_t fvDelNow(ModuleData*, VMacFileData* req) {
  req->result = mltr::kErrNoFolder;
  FakeFolder* parent = FolderById(req->parentId);
  if (!parent) return 0;
  for (auto it = parent->subs.begin(); it != parent->subs.end(); ++it) {
    FakeFolder& f = FV().folders[*it];
    if (f.info.name.Str() != req->name.Str()) continue;
    if (!f.files.empty() || !f.subs.empty()) {
      req->result = -47;  // not empty
      return 0;
    }
    // The catalog entry goes first because its id is read through the iterator, which the next
    // erase invalidates. The reference f must not be used after this.
    FV().folders.erase(*it);
    parent->subs.erase(it);
    req->result = 0;
    ++FD().folderDeletes;
    return 0;
  }
  return 0;
}
// Built at the first call and then shared by all tests. A handler takes part only if it is bound
// to its selector in this list.
inline ClassData* FakeVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGIn"_fc, Hnd<fvGetInfo>);
    ModDefine(c, "VDGI"_fc, Hnd<fvDirInfo>);
    ModDefine(c, "VMkP"_fc, Hnd<fvMakePath>);
    ModDefine(c, "VScn"_fc, Hnd<fvScan>);
    ModDefine(c, "VDrS"_fc, Hnd<fvQueue>);
    ModDefine(c, "VDCr"_fc, Hnd<fvCreate>);
    ModDefine(c, "VFBN"_fc, Hnd<fvLegalName>);
    ModDefine(c, "VASu"_fc, Hnd<fvSuffix>);
    ModDefine(c, "Vdel"_fc, Hnd<fvDelOpen>);
    ModDefine(c, "Vdch"_fc, Hnd<fvDelCheck>);
    ModDefine(c, "VdeF"_fc, Hnd<fvDelQueue>);
    ModDefine(c, "Vofh"_fc, Hnd<fvDelFlush>);
    ModDefine(c, "Vdnw"_fc, Hnd<fvDelNow>);
    return c;
  }();
  return cls;
}

// ---- The provider ----
inline ModuleData*& FakeVolumeObject() {
  // Returned by reference so that SetUp can set it. The pointer is borrowed; the fixture disposes
  // of the object.
  static ModuleData* v = nullptr;
  return v;
}
// Hands out the one shared volume whatever the record, and counts the open.
inline intptr_t fpOpen(ModuleData*, int32_t, ModuleData** out, intptr_t) {
  *out = FakeVolumeObject();
  ++FV().opened;
  return 0;
}
inline intptr_t fpClose(ModuleData*, int32_t) {
  --FV().opened;
  return 0;
}
inline intptr_t fpReload(ModuleData*, int32_t) { return 0; }
inline intptr_t fpFetch(ModuleData*, int32_t, MacVData* out) {
  out->topFolder = FV().top;
  out->name = TString(u"Mac HD");
  return 0;
}
inline intptr_t fpZero(ModuleData*) { return 0; }
// The controlling provider: 'PmGP' answers it when set.
struct FakeControl {
  // Null unless a test sets it, in which case 'PmGP' answers 0.
  ModuleData* control = nullptr;
  int32_t station = 0;
  // When not zero, a reservation is refused with this code.
  int reserveCode = 0;
  std::vector<intptr_t> reservedFor, releasedFor;
  // Opens less closes of the client's connection; zero when they are balanced.
  int stationOpened = 0;
};
inline FakeControl& FC() {
  static FakeControl* c = new FakeControl();
  return *c;
}
inline intptr_t fpControl(ModuleData*) { return ToWord(FC().control); }
inline intptr_t fpStation(ModuleData*, int32_t) { return FC().station; }
inline intptr_t fpName(ModuleData*, int32_t, TString* out, intptr_t) {
  if (out) *out = TString(u"Mac HD");
  return 0;
}
inline ClassData* FakeProviderClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "PInO"_fc, Hnd<fpOpen>);
    ModDefine(c, "PInC"_fc, Hnd<fpClose>);
    ModDefine(c, "PInR"_fc, Hnd<fpReload>);
    ModDefine(c, "VpFc"_fc, Hnd<fpFetch>);
    ModDefine(c, "VpGR"_fc, Hnd<fpStation>);
    ModDefine(c, "PmGP"_fc, Hnd<fpControl>);
    ModDefine(c, "PGNm"_fc, Hnd<fpName>);
    return c;
  }();
  return cls;
}

// ---- The run log ----
struct RunLogLines {
  // Guards lines, since a scan on its own thread may log while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
};
inline RunLogLines& RL() {
  static RunLogLines* l = new RunLogLines();
  return *l;
}
inline intptr_t rlPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  // Formatted before the lock is taken, which keeps the locked part to the append.
  line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(RL().mu);
  RL().lines.push_back(line.ToUtf8());
  return 0;
}
inline ClassData* RunLogClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "LogP"_fc, Hnd<rlPut>);
    return c;
  }();
  return cls;
}
// Returns a copy, so callers can go through the lines without holding the lock.
inline std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> g(RL().mu);
  return RL().lines;
}

class MacLiveTest : public KernelTest {
 protected:
  ModuleData* provider = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* log = nullptr;
  ModuleData* tree = nullptr;
  static constexpr int32_t kRec = 7;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    ResetFV();
    FD() = FakeDelete{};
    FC() = FakeControl{};
    {
      std::lock_guard<std::mutex> g(RL().mu);
      RL().lines.clear();
    }
    log = FromWord<ModuleData*>(RunLogClass()->send("NwMU"_fc));
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    volume = FromWord<ModuleData*>(FakeVolumeClass()->send("NwMU"_fc));
    // Must be set before a tree opens the provider, because fpOpen hands out whatever is stored
    // here.
    FakeVolumeObject() = volume;
    provider = FromWord<ModuleData*>(FakeProviderClass()->send("NwMU"_fc));
    MakeVolume();
  }
  void TearDown() override {
    // The tree goes before the provider and the volume that it uses. A test whose tree has already
    // disposed of itself sets the member to null.
    if (tree) tree->send("Dspo"_fc);
    provider->send("Dspo"_fc);
    volume->send("Dspo"_fc);
    // The definition goes before the log object, so no lookup can find one already disposed of.
    Undefine("TRot"_fc, "ThLg"_fc);
    log->send("Dspo"_fc);
  }
  // Makes a tree that is bound to the provider but still empty: no scan has run. The caller has to
  // keep it in the member tree for TearDown to dispose of it.
  ModuleData* MakeTree() {
    ClassData* cls = SpineLookup(mltr::kSig);
    EXPECT_NE(cls, nullptr);
    ModuleData* t = FromWord<ModuleData*>(cls->send("NwMU"_fc));
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, provider, kRec), 0);
    return t;
  }
  int Scan(uint32_t flags, int32_t* problems = nullptr) {
    // The progress display is turned off here for each caller; a test that needs it sends 'Tscn'
    // itself.
    return int(tree->send("Tscn"_fc, flags | mltr::kScanNoProgress, problems));
  }
  // The tree's nodes as paths below the root; folders end with '/'.
  static std::set<std::u16string> NodeSet(ModuleData* t) {
    std::set<std::u16string> out;
    TreeNodes& n = *TreeNodeSpace(t);
    // A tree without a root gives an empty set. The root itself is not listed, and two children
    // with the same path would show as one.
    if (n.Root()) Walk(n, n.Root(), u"", &out);
    return out;
  }
  // Folder nodes are negative, file nodes positive, and 0 from Child means that there are no more
  // children.
  static void Walk(TreeNodes& n, int32_t folder, const std::u16string& at, std::set<std::u16string>* out) {
    for (uint32_t i = 0;; ++i) {
      const int32_t c = n.Child(folder, i);
      if (c == 0) break;
      std::u16string p = at + n.Name(c);
      if (c < 0) p += u"/";
      out->insert(p);
      if (c < 0) Walk(n, c, p, out);
    }
  }
  // The node of a path below the root ('/' between names), or 0.
  static int32_t Find(ModuleData* t, const std::u16string& rel) {
    TreeNodes& n = *TreeNodeSpace(t);
    int32_t at = n.Root();
    size_t from = 0;
    // Takes one name per round: for "Docs/Editor" first "Docs", then with from at 5 "Editor". A
    // name that is not found leaves at as 0, which ends the loop and is the answer.
    while (at && from <= rel.size()) {
      const size_t slash = rel.find(u'/', from);
      const std::u16string name = rel.substr(from, slash == std::u16string::npos ? std::u16string::npos : slash - from);
      const bool last = slash == std::u16string::npos;
      int32_t next = 0;
      for (uint32_t i = 0;; ++i) {
        const int32_t c = n.Child(at, i);
        if (c == 0) break;
        if (n.Name(c) == name && (!last || true)) {
          next = c;
          // A file in the middle of a path does not end the search, since a folder of the same
          // name may follow and only a folder can hold the rest.
          if (!last && c > 0) continue;
          break;
        }
      }
      at = next;
      if (last) return at;
      from = slash + 1;
    }
    return at;
  }
  static size_t Count(const std::string& needle) {
    size_t k = 0;
    // Adds 1 for a line that holds the text, however often the text occurs in it.
    for (const std::string& l : LogLines()) k += l.find(needle) != std::string::npos;
    return k;
  }
};
