// A test volume that keeps its folders and files in memory, and the test
// subclasses of the file-writer and compare sinks that write through it or compare
// with it: each file's name, data and how it was made, each folder's parent.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mover/blocks.h"
#include "mover/xequal.h"
#include "mover/xfile.h"
#include "stage_fixture.h"
#include "tree/tree.h"
constexpr uint64_t kRootRef = 2;

// ---- The test volume and the sink's records -----------------------------------------------

struct TestSpec : XfiFileSpec {
  std::u16string name;
  Bytes data;
};
struct TestInfo : XfiFolderInfo {
  std::u16string name;
};

// The volume's folders and files, and how the test wants it to answer.
struct Disk {
  struct Folder {
    uint64_t parent;
    std::u16string name;
  };
  std::map<uint64_t, Folder> folders{{kRootRef, {1, u""}}};
  std::map<std::u16string, Bytes> files;        // by path
  std::map<std::u16string, std::string> how;    // "written", "copy" or "link"
  std::map<std::u16string, int32_t> closeCode;  // file name -> the code its close leaves
  std::map<std::u16string, uint32_t> closeState;  // file name -> the result flags it leaves
  std::map<std::u16string, int32_t> folderResult;  // folder name -> the setting's nonfatal result
  std::map<std::u16string, std::u16string> renamed;  // file name -> the name the volume saves it under
  std::vector<std::u16string> infoSet;          // folders whose information was set, in turn
  std::map<std::u16string, std::vector<std::pair<uint64_t, int>>> writes;  // file -> (offset, count)
  std::map<std::u16string, bool> touched;       // compare: files whose time changed
  intptr_t mode = 0;                            // compare: the mode the sink registered with
  std::vector<uint32_t> compareFlags;           // compare: each file's flags as it began
  ModuleData* consumer = nullptr;
  uint64_t next = 10;

  // Makes the folders of a path ("a\\b\\") and answers the last one's reference.
  uint64_t Folders(const std::u16string& path) {
    uint64_t at = kRootRef;
    for (size_t from = 0, to; (to = path.find(u'\\', from)) != std::u16string::npos; from = to + 1) {
      const std::u16string name = path.substr(from, to - from);
      uint64_t found = 0;
      for (const auto& [r, f] : folders)
        if (f.parent == at && f.name == name) found = r;
      if (!found) folders[found = next++] = {at, name};
      at = found;
    }
    return at;
  }
  std::u16string Path(uint64_t folder, const std::u16string& name) const {
    std::u16string p = name;
    for (uint64_t f = folder; f != kRootRef && folders.count(f); f = folders.at(f).parent)
      p = folders.at(f).name + u"\\" + p;
    return p;
  }
};
inline Disk* gDisk = nullptr;

inline intptr_t diskRegister(ModuleData*, ModuleData* consumer, intptr_t) {
  gDisk->consumer = consumer;
  return 0;
}
inline intptr_t diskOpen(ModuleData*, TestSpec* spec, TestInfo*) {
  spec->data.clear();
  spec->result = 0;
  return 0;
}
inline intptr_t diskData(ModuleData*, TestSpec* spec, const uint8_t* bytes, int32_t n) {
  if (spec->data.size() < spec->position + uint64_t(n)) spec->data.resize(spec->position + uint64_t(n));
  std::copy(bytes, bytes + n, spec->data.begin() + long(spec->position));
  gDisk->writes[spec->name].emplace_back(spec->position, n);
  return 0;
}
// A result the sink gave the file before the close fails it: nothing is kept.
inline intptr_t diskClose(ModuleData*, TestSpec* spec) {
  auto code = gDisk->closeCode.find(spec->name);
  if (!spec->result) spec->result = code == gDisk->closeCode.end() ? 0 : code->second;
  auto state = gDisk->closeState.find(spec->name);
  spec->state = state == gDisk->closeState.end() ? 0 : state->second;
  auto other = gDisk->renamed.find(spec->name);
  const TString name(other == gDisk->renamed.end() ? spec->name : other->second);
  if (!spec->result && !spec->state) {
    const std::u16string path = gDisk->Path(spec->folderId, name.Str());
    gDisk->files[path] = spec->data;
    gDisk->how[path] = "written";
  }
  gDisk->consumer->send("VDFR"_fc, spec, &name);
  return 0;
}
// A copy (or a link) of a file written already.
inline intptr_t duplicate(const TestSpec* source, const TestInfo* info, const char* how) {
  auto from = gDisk->files.find(gDisk->Path(source->folderId, source->name));
  if (from == gDisk->files.end()) return -1101;
  const std::u16string to = gDisk->Path(info->reference, info->name);
  gDisk->files[to] = from->second;
  gDisk->how[to] = how;
  return 0;
}
inline intptr_t diskCopy(ModuleData*, TestSpec* source, TestInfo* info) { return duplicate(source, info, "copy"); }

inline ClassData* DiskClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VDmp"_fc, Hnd<diskRegister>);
    ModDefine(c, "VDRt"_fc, Hnd<diskOpen>);
    ModDefine(c, "VDDa"_fc, Hnd<diskData>);
    ModDefine(c, "VDCl"_fc, Hnd<diskClose>);
    ModDefine(c, "VuFi"_fc, Hnd<diskCopy>);
    return c;
  }();
  return cls;
}

// ---- The sink's test subclass ---------------------------------------------------------------

inline ClassData* SinkSubclass();

// The folder the user chose: the volume's root unless a test says.
inline uint64_t gChosen = kRootRef;
inline intptr_t subSetup(ModuleData*, EngineRetrieveBlock* request) {
  return SinkSubclass()->pass("Setu"_fc, request, gChosen, 0);
}
inline intptr_t subNewSpec(ModuleData*) { return ToWord(static_cast<XfiFileSpec*>(new TestSpec)); }
inline intptr_t subFreeSpec(ModuleData*, XfiFileSpec* s) {
  delete static_cast<TestSpec*>(s);
  return 0;
}
inline intptr_t subNewInfo(ModuleData*) { return ToWord(static_cast<XfiFolderInfo*>(new TestInfo)); }
inline intptr_t subFreeInfo(ModuleData*, XfiFolderInfo* i) {
  delete static_cast<TestInfo*>(i);
  return 0;
}
inline intptr_t subResetSpec(ModuleData*, TestSpec* s) {
  s->name.clear();
  return 0;
}
inline intptr_t subBuildSpec(ModuleData*, TestSpec* s, intptr_t, TreeNodeInfo* rec) {
  s->name = rec->name.Str();
  return 0;
}
inline intptr_t subResetInfo(ModuleData*, TestInfo* i) {
  i->name.clear();
  i->result = 0;
  return 0;
}
inline intptr_t subBuildInfo(ModuleData*, TestInfo* i, TreeNodeInfo* rec, intptr_t) {
  i->name = rec->name.Str();
  return 0;
}
inline intptr_t subName(ModuleData*, TestInfo* i, TString* out) {
  *out = TString(i->name);
  return 0;
}
// Uses the folder of that name under the parent, or makes it.
inline intptr_t subFolder(ModuleData*, intptr_t, uint64_t parent, const TString* name, uint64_t* ref, int32_t* created,
                   int32_t* node) {
  *node = 0;
  for (const auto& [r, f] : gDisk->folders)
    if (f.parent == parent && f.name == name->Str()) {
      *ref = r;
      *created = 0;
      return 0;
    }
  *ref = gDisk->next++;
  gDisk->folders[*ref] = {parent, name->Str()};
  *created = 1;
  return 0;
}
inline intptr_t subReadFolder(ModuleData*, int32_t, uint64_t ref, TestInfo* info) {
  auto f = gDisk->folders.find(ref);
  info->parent = f == gDisk->folders.end() ? 0 : f->second.parent;
  info->name = f == gDisk->folders.end() ? u"" : f->second.name;
  return 0;
}
inline intptr_t subSetFolder(ModuleData*, int32_t, uint64_t ref, TestInfo* info) {
  const Disk::Folder& f = gDisk->folders.at(ref);
  gDisk->infoSet.push_back(gDisk->Path(f.parent, f.name));
  auto r = gDisk->folderResult.find(f.name);
  info->result = r == gDisk->folderResult.end() ? 0 : r->second;
  return 0;
}
inline intptr_t subLink(ModuleData*, TestSpec* source, TestInfo* info) { return duplicate(source, info, "link"); }

inline ClassData* SinkSubclass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SpineLookup("@XFI"_fc));
    ModDefine(c, "Setu"_fc, Hnd<subSetup>);
    ModDefine(c, "Xfaf"_fc, Hnd<subNewSpec>);
    ModDefine(c, "Xfff"_fc, Hnd<subFreeSpec>);
    ModDefine(c, "Xfan"_fc, Hnd<subNewInfo>);
    ModDefine(c, "Xffn"_fc, Hnd<subFreeInfo>);
    ModDefine(c, "Xfrf"_fc, Hnd<subResetSpec>);
    ModDefine(c, "Xfbf"_fc, Hnd<subBuildSpec>);
    ModDefine(c, "Xfrn"_fc, Hnd<subResetInfo>);
    ModDefine(c, "Xfbn"_fc, Hnd<subBuildInfo>);
    ModDefine(c, "Xfnn"_fc, Hnd<subName>);
    for (uint32_t sel : {"Xfdn"_fc, "Xfdr"_fc, "Xfdu"_fc}) ModDefine(c, sel, Hnd<subFolder>);
    ModDefine(c, "Xfdi"_fc, Hnd<subReadFolder>);
    ModDefine(c, "Xfds"_fc, Hnd<subSetFolder>);
    ModDefine(c, "Xfdl"_fc, Hnd<subLink>);
    return c;
  }();
  return cls;
}

// ---- The compare sink -----------------------------------------------------------------------

// What the test volume finds comparing a file: its bytes as compared so far and where
// they first differed.
struct CompareSpec : TestSpec {
  int64_t differsAt = -1;
};
inline CompareSpec* gCompareSpec = nullptr;

inline intptr_t cmpRegister(ModuleData*, ModuleData* consumer, intptr_t mode) {
  gDisk->consumer = consumer;
  if (consumer) gDisk->mode = mode;
  return 0;
}
// The file's size and time go to the sink ('VDFI'); a file not there is the item's result at once.
inline intptr_t cmpBegin(ModuleData*, CompareSpec* spec) {
  gDisk->compareFlags.push_back(spec->flags);
  spec->differsAt = -1;
  spec->state = 0;
  const std::u16string path = gDisk->Path(spec->folderId, spec->name);
  auto f = gDisk->files.find(path);
  if (f == gDisk->files.end()) {
    spec->result = -1101;
    gDisk->consumer->send("VDFR"_fc, static_cast<XfiFileSpec*>(spec));
    return 0;
  }
  const uint64_t size = f->second.size();
  gDisk->consumer->send("VDFI"_fc, &size, spec->item, gDisk->touched[path] ? 1 : 0);
  return 0;
}
inline intptr_t cmpData(ModuleData*, CompareSpec* spec, const uint8_t* bytes, int32_t n) {
  const Bytes& there = gDisk->files[gDisk->Path(spec->folderId, spec->name)];
  for (int32_t i = 0; i < n && spec->differsAt < 0; ++i) {
    const uint64_t at = spec->position + uint64_t(i);
    if (at >= there.size() || there[at] != bytes[i]) spec->differsAt = int64_t(at);
  }
  return 0;
}
inline intptr_t cmpEnd(ModuleData*, CompareSpec* spec) {
  gDisk->consumer->send("VDFR"_fc, static_cast<XfiFileSpec*>(spec));
  return 0;
}

inline ClassData* CompareDiskClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VDmp"_fc, Hnd<cmpRegister>);
    ModDefine(c, "VDEq"_fc, Hnd<cmpBegin>);
    ModDefine(c, "VDDa"_fc, Hnd<cmpData>);
    ModDefine(c, "VDCl"_fc, Hnd<cmpEnd>);
    return c;
  }();
  return cls;
}

inline ClassData* CompareSubclass();

inline ModuleData* gCompareExecution = nullptr;
inline intptr_t eqSetup(ModuleData*, EngineCompareBlock* request) {
  gCompareExecution = request->execution;
  return CompareSubclass()->pass("Setu"_fc, request, kRootRef, static_cast<XfiFileSpec*>(gCompareSpec));
}
inline intptr_t eqReset(ModuleData*, CompareSpec* s) {
  s->name.clear();
  s->result = 0;
  s->flags = 0;
  s->state = 0;
  return 0;
}
inline intptr_t eqBuild(ModuleData*, CompareSpec* s, TreeNodeInfo* rec) {
  s->name = rec->name.Str();
  return 0;
}
inline intptr_t eqFolder(ModuleData*, int32_t, uint64_t parent, const TString* name, uint64_t* ref) {
  *ref = 0;
  for (const auto& [r, f] : gDisk->folders)
    if (f.parent == parent && f.name == name->Str()) *ref = r;
  return 0;
}
// The subclass's own judgement: a time that changed, data that differs.
inline void judged(const std::string& what, const std::u16string& name) {
  const TString t = TString::FromUtf8(what + " " + TString(name).ToUtf8());
  gCompareExecution->send("EnEf"_fc, 1, &t);
}
inline intptr_t eqInfo(ModuleData*, const uint64_t* size, int32_t node, intptr_t touched) {
  if (touched) judged("time changed:", gCompareSpec->name);
  return CompareSubclass()->pass("VDFI"_fc, size, node, touched);
}
inline intptr_t eqJudge(ModuleData*, CompareSpec* s) {
  if (s->differsAt < 0) return 0;
  judged("data differs at " + std::to_string(s->differsAt) + ":", s->name);
  return 1;
}

inline ClassData* CompareSubclass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SpineLookup("@XEQ"_fc));
    ModDefine(c, "Setu"_fc, Hnd<eqSetup>);
    ModDefine(c, "Xqrf"_fc, Hnd<eqReset>);
    ModDefine(c, "Xqbf"_fc, Hnd<eqBuild>);
    ModDefine(c, "Xqdf"_fc, Hnd<eqFolder>);
    ModDefine(c, "VDFI"_fc, Hnd<eqInfo>);
    ModDefine(c, "Xqfr"_fc, Hnd<eqJudge>);
    return c;
  }();
  return cls;
}

// ---- Volumes that name the test sinks ------------------------------------------------------

// A volume whose file-writer sink writes into the in-memory disk.
inline intptr_t volWriterClass(ModuleData*) { return ToWord(SinkSubclass()); }
inline ClassData* RestoreVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(DiskClass());
    ModDefine(c, "VFiC"_fc, Hnd<volWriterClass>);
    return c;
  }();
  return cls;
}
// A volume whose compare sink compares with the in-memory disk.
inline intptr_t volCompareClass(ModuleData*) { return ToWord(CompareSubclass()); }
inline ClassData* CompareVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(CompareDiskClass());
    ModDefine(c, "VEqC"_fc, Hnd<volCompareClass>);
    return c;
  }();
  return cls;
}
