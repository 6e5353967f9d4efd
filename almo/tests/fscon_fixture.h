// Shared set-up of the file-system container tests: a tree of a given kind, a storage
// set whose catalog key 7 names one element, and a store with a provider, the file
// systems' folder under its global and the container under test.
#pragma once

#include <string>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "rawres.h"
#include "texts.h"

namespace fscon_detail {
template <uint32_t Sig>
intptr_t treeSig(ModuleData*) {
  return Sig;
}
}  // namespace fscon_detail

// A tree that answers 'Tgcs' with Sig; the caller disposes of it.
template <uint32_t Sig>
ModuleData* TreeOf() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "Tgcs"_fc, Hnd<fscon_detail::treeSig<Sig>>);
  }
  return NewOf(cls);
}

// The storage set: its catalog, and the element catalog key 7 has (0: none).
struct FsSetData {
  ModuleData* catalog;
  int32_t element;
};
ClassData* FsSetClass();
namespace fscon_detail {
inline intptr_t setElement(ModuleData* self, int32_t key, intptr_t create) {
  return key == 7 && !create ? SliceOf<FsSetData>(self, FsSetClass())->element : 0;
}
inline intptr_t setCatalog(ModuleData* self) { return ToWord(SliceOf<FsSetData>(self, FsSetClass())->catalog); }
}  // namespace fscon_detail
inline ClassData* FsSetClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root(), 0, sizeof(FsSetData));
    ModDefine(cls, "KTGM"_fc, Hnd<fscon_detail::setElement>);
    ModDefine(cls, "RGTy"_fc, Hnd<fscon_detail::setCatalog>);
  }
  return cls;
}
// A storage set over catalog whose key 7 is element; the caller disposes of it.
inline ModuleData* NewFsSet(ModuleData* catalog, int32_t element) {
  ModuleData* set = NewOf(FsSetClass());
  *SliceOf<FsSetData>(set, FsSetClass()) = FsSetData{catalog, element};
  return set;
}

// A store with a provider, the file systems' folder 'FSys' set as global 'PFSy', and
// the container of conClass ('con'), a class global the kernel's start sets.
class FsConTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* con = nullptr;
  int32_t fsys = 0;

  void MakeContainer(ClassData* const& conClass) {
    StoreTest::SetUp();
    Create();
    HostRawInstall();
    HostTextsInstall();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    fsys = NewDL("FSys"_fc);
    store->send("TSSS"_fc, fsys);
    pro->send("PmSh"_fc, 0, fsys);
    pro->send("PoSG"_fc, "PFSy"_fc, fsys);
    con = FromWord<ModuleData*>(conClass->send("SdNw"_fc, store));
    ASSERT_NE(con, nullptr);
  }
  void TearDown() override {
    RMSetRawSource(nullptr);
    RMSetTextSource(nullptr);
    StoreTest::TearDown();
  }
  // The container's state text ('FSSI', starting from "<") of catalog key 7, an element
  // whose block key holds block (no block when block is empty).
  std::u16string StateText(uint32_t key, const Bytes& block) {
    const int32_t element = NewDL("Meta"_fc);
    store->send("TSSS"_fc, element);
    if (!block.empty()) {
      EXPECT_EQ(store->send("TSBW"_fc, element, key, block.data(), intptr_t(block.size())), 0);
    }
    ModuleData* set = NewFsSet(store, element);
    TString out(u"<");
    EXPECT_EQ(con->send("FSSI"_fc, set, 7, &out), 0);
    set->send("Dspo"_fc);
    return out.Str();
  }
};
