// Shared set-up of the store tests: a chunk file in a folder of its own, a store
// made in it, a controller that records what the store tells it, and byte helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "almo/almo.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/vstore.h"

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStoreChunk = "Test"_fc;
constexpr int32_t kStoreId = 256;
constexpr uint32_t kModSig = "TMod"_fc;

// Little-endian byte builders for fixtures.
inline void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// A record header: type, flags, owner, data size, item count.
inline void AddHeader(Bytes& b, uint32_t type, uint16_t flags, uint32_t owner, uint32_t dataSize, uint32_t count) {
  Add32(b, type);
  Add16(b, flags);
  Add16(b, 0);
  Add32(b, owner);
  Add32(b, dataSize);
  Add32(b, count);
}
inline void AddItem(Bytes& b, int32_t refnum, int32_t value, uint32_t key) {
  Add32(b, uint32_t(refnum));
  Add32(b, uint32_t(value));
  Add32(b, key);
}

// What controllers heard, in order: the selector and its first words.
struct Heard {
  uint32_t sel;
  intptr_t a, b, c;
  bool operator==(const Heard&) const = default;
};
inline std::vector<Heard>& HeardLog() {
  static std::vector<Heard> log;
  return log;
}
// Set by tests: the busy answer to 'XTSU' and 'XTTB'.
inline int& ControllerBusy() {
  static int busy = 0;
  return busy;
}

namespace store_detail {
inline intptr_t hear(ModuleData*, uint32_t sel, const intptr_t* w) {
  HeardLog().push_back(Heard{sel, w[0], w[1], w[2]});
  if (sel == "XTSU"_fc && ControllerBusy()) *FromWord<int*>(w[1]) = 1;
  if (sel == "XTTB"_fc && ControllerBusy()) *FromWord<int*>(w[2]) = 1;
  return 0;
}
template <uint32_t Sel>
intptr_t hearSel(ModuleData* self, intptr_t a, intptr_t b, intptr_t c) {
  const intptr_t w[3] = {a, b, c};
  return hear(self, Sel, w);
}
}  // namespace store_detail

// A controller class that logs every store broadcast.
inline ClassData* ControllerClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    using namespace store_detail;
    ModDefine(cls, "XTSL"_fc, Hnd<hearSel<"XTSL"_fc>>);
    ModDefine(cls, "XTSD"_fc, Hnd<hearSel<"XTSD"_fc>>);
    ModDefine(cls, "XTSI"_fc, Hnd<hearSel<"XTSI"_fc>>);
    ModDefine(cls, "XTSS"_fc, Hnd<hearSel<"XTSS"_fc>>);
    ModDefine(cls, "XTSU"_fc, Hnd<hearSel<"XTSU"_fc>>);
    ModDefine(cls, "XTSC"_fc, Hnd<hearSel<"XTSC"_fc>>);
    ModDefine(cls, "XTSH"_fc, Hnd<hearSel<"XTSH"_fc>>);
    ModDefine(cls, "XTTB"_fc, Hnd<hearSel<"XTTB"_fc>>);
    ModDefine(cls, "XTSW"_fc, Hnd<hearSel<"XTSW"_fc>>);
  }
  return cls;
}

class StoreTest : public KernelTest {
 protected:
  std::string dir;
  TFileLoc loc;
  ModuleData* file = nullptr;
  ModuleData* store = nullptr;
  int32_t mod = 0;
  static constexpr int kVersion = 3;

  void SetUp() override {
    KernelTest::SetUp();
    std::string tmpl = testing::TempDir() + "almo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    loc = TFileLoc(TString::FromUtf8(dir + "/store.kbc"));
    HeardLog().clear();
    ControllerBusy() = 0;
  }
  void TearDown() override {
    if (store) store->send("Dspo"_fc);
    if (file) file->send("Dspo"_fc);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

public:
  static ModuleData* Make(ClassData* cls) {
    auto* o = NewOf(cls);
    o->send("Setu"_fc);
    return o;
  }

 protected:
  // A new chunk file holding a new store, installed, with module kModSig.
  void Create(int version = kVersion) {
    file = Make(gVStoreClass);
    ASSERT_EQ(file->send("FCrt"_fc, &loc), 0);
    store = Make(gAlmoClass);
    ASSERT_EQ(store->send("HNew"_fc, nullptr, version), 0);
    store->send("HReg"_fc, "Test"_fc);
    ASSERT_EQ(store->send("HCrt"_fc, file, kStoreChunk, kStoreId), 0);
    ASSERT_EQ(store->send("TSIn"_fc, store, version, 0), 0);
    mod = int32_t(store->send("TSNM"_fc, kModSig, 0));
    ASSERT_GT(mod, 0);
  }
  // Saves as an owner does.
  intptr_t Save() {
    store->send("HReg"_fc, "Test"_fc);
    if (intptr_t r = store->send("HChg"_fc)) return r;
    intptr_t r = file->send("FUpd"_fc);
    if (r == 0) store->send("HUrg"_fc, "Test"_fc);
    return r;
  }
  void CloseAll() {
    if (store) store->send("Dspo"_fc);
    store = nullptr;
    if (file) file->send("Dspo"_fc);
    file = nullptr;
  }
  // Opens the file again and reads the store: the install result.
  intptr_t Reopen(int version = kVersion, ModuleData* pool = nullptr) {
    CloseAll();
    file = Make(gVStoreClass);
    EXPECT_EQ(file->send("FOpn"_fc, &loc, kFileReadWrite), 0);
    store = Make(gAlmoClass);
    if (intptr_t r = store->send("HRed"_fc, file, kStoreChunk, kStoreId, 0)) return r;
    store->send("HReg"_fc, "Test"_fc);
    intptr_t r = store->send("TSIn"_fc, pool ? pool : store, version, 0);
    mod = r == 0 ? int32_t(store->send("TSDM"_fc, kModSig)) : 0;
    return r;
  }

  TMemory* Space() {
    TMemory* m = nullptr;
    store->send("HGtH"_fc, &m);
    return m;
  }
  // The bytes of element n of the store's space.
  Bytes Element(int32_t n) {
    ElementSpace es(Space());
    int32_t size = es.LmSize(n);
    if (size < 0) return {};
    auto* p = static_cast<uint8_t*>(es.LmGet(n));
    return Bytes(p, p + size);
  }
  int32_t NewDL(uint32_t type = "Recd"_fc, int size = 0) {
    return int32_t(store->send("TSDN"_fc, type, size, mod));
  }
};
