// Shared set-up of the storage-set object tests: a catalog file in a folder of its own,
// a stand-in tracker that hands out provider refnums and records what it hears, a
// stand-in main store whose provider records modified notices, and the set itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "almo/almo.h"
#include "spine/kernel.h"
#include "spine/threads.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/vstore.h"
#include "vaults/arc.h"
#include "vaults/arcfile.h"

// What the stand-ins heard: the selector and its first words.
struct ArcHeard {
  uint32_t sel;
  intptr_t a, b;
  bool operator==(const ArcHeard&) const = default;
};
inline std::vector<ArcHeard>& ArcHeardLog() {
  static std::vector<ArcHeard> log;
  return log;
}
constexpr int32_t kTrackerRefnum = 77;

namespace arc_detail {
inline intptr_t trackerUpdate(ModuleData*, ModuleData*, int open, uint32_t dataDoc, int32_t* refnum) {
  ArcHeardLog().push_back(ArcHeard{"KTUp"_fc, open, dataDoc});
  if (refnum && *refnum == 0) *refnum = kTrackerRefnum;
  return 0;
}
inline intptr_t trackerRenew(ModuleData*, ModuleData*, int32_t refnum, intptr_t a, intptr_t) {
  ArcHeardLog().push_back(ArcHeard{"KTRA"_fc, refnum, a});
  return 5;
}
inline intptr_t providerModified(ModuleData*, int32_t refnum) {
  ArcHeardLog().push_back(ArcHeard{"PmMd"_fc, refnum, 0});
  return 0;
}
inline ModuleData*& MainProvider() {
  static ModuleData* p = nullptr;
  return p;
}
inline intptr_t mainGetModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc ? ToWord(MainProvider()) : 0;
}
inline intptr_t savedNotice(ModuleData*, ModuleData* set, int32_t refnum) {
  ArcHeardLog().push_back(ArcHeard{"XCtM"_fc, ToWord(set), refnum});
  return 0;
}
}  // namespace arc_detail

inline ClassData* ArcStandIn(uint32_t sel, Handler h) {
  ClassData* cls = Subclass(Root());
  ModDefine(cls, sel, h);
  return cls;
}

class ArcTest : public KernelTest {
 public:
  std::string dir;
  TFileLoc loc;
  ModuleData* server = nullptr;
  ModuleData* tracker = nullptr;
  ModuleData* mainStore = nullptr;
  ModuleData* listener = nullptr;
  ModuleData* set = nullptr;

  void SetUp() override {
    KernelTest::SetUp();
    std::string tmpl = testing::TempDir() + "arc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    loc = TFileLoc(TString::FromUtf8(dir + "/set.kbc"));
    ArcHeardLog().clear();
    using namespace arc_detail;
    static ClassData* trackerCls = ArcStandIn("KTUp"_fc, Hnd<trackerUpdate>);
    static ClassData* mainCls = ArcStandIn("TSGM"_fc, Hnd<mainGetModule>);
    static ClassData* proCls = ArcStandIn("PmMd"_fc, Hnd<providerModified>);
    static ClassData* listenCls = ArcStandIn("XCtM"_fc, Hnd<savedNotice>);
    static bool renew = (ModDefine(trackerCls, "KTRA"_fc, Hnd<trackerRenew>), true);
    (void)renew;
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    tracker = NewOf(trackerCls);
    mainStore = NewOf(mainCls);
    arc_detail::MainProvider() = NewOf(proCls);
    listener = NewOf(listenCls);
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* o : {listener, arc_detail::MainProvider(), mainStore, tracker}) o->send("Dspo"_fc);
    arc_detail::MainProvider() = nullptr;
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static ModuleData* Make(ClassData* cls) {
    auto* o = NewOf(cls);
    o->send("Setu"_fc);
    return o;
  }
  // Parameters of a new set of the kind.
  ArcMakeParms NewParms(uint32_t kind, const char16_t* name = u"Weekly") {
    ArcMakeParms p;
    p.kind = kind;
    p.create = 1;
    p.name = TString(name);
    p.uniqueId = 0x1122334455667788ull;
    p.created = TDate::FromFileTime(130000000000000000ull);
    return p;
  }
  // Makes the set object over parms; the open result.
  intptr_t SetUpSet(ArcMakeParms* parms) {
    set = FromWord<ModuleData*>(gArcClass->send("New "_fc));
    EXPECT_NE(set, nullptr);
    listener->send("poAd"_fc, ToWord(set));
    return set->send("Setu"_fc, parms, tracker, mainStore);
  }
  // A new set in a new catalog file at loc; the open result.
  intptr_t CreateSet(ArcMakeParms parms) {
    CloseSet();
    loc.Delete(0);
    auto* file = Make(gVStoreClass);
    EXPECT_EQ(file->send("FCrt"_fc, &loc), 0);
    parms.catalogFile = file;
    return SetUpSet(&parms);
  }
  // A file set whose document is its data file at path, open for writing (the
  // catalog goes aside: data may be written).
  void CreateFileSetAt(const std::string& path) {
    CloseSet();
    TFileLoc at(TString::FromUtf8(path));
    auto* file = Make(gArcFileClass);
    ASSERT_EQ(file->send("FCrt"_fc, &at), 0);
    ArcMakeParms p = NewParms(kArcKindFile);
    p.dataFileDocument = 1;
    p.catalogFile = file;
    ASSERT_EQ(SetUpSet(&p), 0);
    ASSERT_EQ(set->send("RWrO"_fc), 0);
  }
  // Opens the catalog file at loc again; the open result.
  intptr_t OpenSet(const char16_t* name = u"", uint32_t dataDoc = 0) {
    CloseSet();
    auto* file = Make(gVStoreClass);
    EXPECT_EQ(file->send("FOpn"_fc, &loc, kFileReadWrite), 0);
    ArcMakeParms parms;
    parms.catalogFile = file;
    parms.name = TString(name);
    parms.dataFileDocument = dataDoc;
    return SetUpSet(&parms);
  }
  void CloseSet() {
    if (set) set->send("Dspo"_fc);
    set = nullptr;
  }
  ArcData* Data() { return SliceOf<ArcData>(set, gArcClass); }
  // The 'TVhd' chunk id that the key of a catalog record names, 0 when the key is no
  // chunk value.
  int32_t ChunkOf(int32_t dl, uint32_t key) {
    TMemory* m = nullptr;
    Data()->store->send("HGtH"_fc, &m);
    ElementSpace es(m);
    const auto* p = static_cast<const uint8_t*>(es.LmGet(dl));
    const uint32_t size = GetLE32(p + 12), count = GetLE32(p + 16);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* item = p + kDLHeaderSize + size + i * kDLItemSize;
      if (GetLE32(item + 8) == key && int32_t(GetLE32(item)) == kRefChunk) return int32_t(GetLE32(item + 4));
    }
    return 0;
  }
  std::vector<uint8_t> FileBytes() {
    std::vector<uint8_t> b;
    FILE* f = fopen((dir + "/set.kbc").c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = fgetc(f)) != EOF) b.push_back(uint8_t(c));
    fclose(f);
    return b;
  }
};
