// A keyed store in a temporary folder with its provider tree, and a test module whose
// providers answer their flags and names from tables.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "facade_fixture.h"
#include "spine/vstore.h"

namespace ft {

// The module's tables by provider number; an absent flag answers kProExpandable.
inline std::map<int32_t, uint32_t>& StoreFlags() {
  static std::map<int32_t, uint32_t> m;
  return m;
}
inline std::map<int32_t, std::u16string>& StoreNames() {
  static std::map<int32_t, std::u16string> m;
  return m;
}

template <uint32_t Sig>
ClassData* StoreModuleClass();
template <uint32_t Sig>
intptr_t tsModSetup(ModuleData*, ModuleData* store) {
  return StoreModuleClass<Sig>()->pass("Setu"_fc, store, Sig, 0);
}
inline intptr_t tsModFlags(ModuleData*, int32_t p) {
  auto it = StoreFlags().find(p);
  return it == StoreFlags().end() ? kProExpandable : it->second;
}
inline intptr_t tsModName(ModuleData*, int32_t p, TString* out) {
  *out = TString(StoreNames()[p]);
  return 0;
}
// The modeler subclass of the test module with signature Sig, built at the first call.
template <uint32_t Sig>
ClassData* StoreModuleClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = FromWord<ClassData*>(gModelerClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(cls, "Setu"_fc, Hnd<tsModSetup<Sig>>);
    ModDefine(cls, "PGAb"_fc, Hnd<tsModFlags>);
    ModDefine(cls, "PGNm"_fc, Hnd<tsModName>);
    ModDefine(cls, "PGSN"_fc, Hnd<tsModName>);
  }
  return cls;
}

// The store and its parts. MakeDir and RemoveDir run on the test's thread; Create,
// Provider and Dispose on the thread that owns the objects.
struct TestStore {
  // Clears the tables and makes the folder TempDir()/prefix-XXXXXX.
  void MakeDir(const std::string& prefix) {
    StoreFlags().clear();
    StoreNames().clear();
    std::string tmpl = testing::TempDir() + prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // Creates dir/store.kbc holding the store "Test" with its provider tree, registers the
  // module of class module under sig and makes its controller; fails the test on an error.
  void Create(ClassData* module, uint32_t sig) {
    loc = TFileLoc(TString::FromUtf8(dir + "/store.kbc"));
    file = New(gVStoreClass);
    ASSERT_EQ(file->send("FCrt"_fc, &loc), 0);
    store = New(gAlmoClass);
    ASSERT_EQ(store->send("HNew"_fc, nullptr, 3), 0);
    store->send("HReg"_fc, "Test"_fc);
    ASSERT_EQ(store->send("HCrt"_fc, file, "Test"_fc, 256), 0);
    ASSERT_EQ(store->send("TSIn"_fc, store, 3, 0), 0);
    mod = int32_t(store->send("TSNM"_fc, sig, 0));
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ctl = FromWord<ModuleData*>(module->send("SdNw"_fc, store));
  }
  // A provider of the module named name with flags.
  int32_t Provider(const std::u16string& name, uint32_t flags = kProExpandable) {
    const int32_t p = int32_t(store->send("TSDN"_fc, "Prov"_fc, 0, mod));
    store->send("TSSS"_fc, p);
    StoreNames()[p] = name;
    StoreFlags()[p] = flags;
    return p;
  }
  // Disposes of the store and its file.
  void Dispose() {
    if (store) store->send("Dspo"_fc);
    if (file) file->send("Dspo"_fc);
  }
  void RemoveDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static ModuleData* New(ClassData* cls) {
    auto* o = FromWord<ModuleData*>(cls->send("New "_fc));
    o->send("Setu"_fc);
    return o;
  }

  std::string dir;
  TFileLoc loc;
  ModuleData* file = nullptr;
  ModuleData* store = nullptr;
  ModuleData* pro = nullptr;  // the provider tree
  ModuleData* ctl = nullptr;  // the module's controller
  int32_t mod = 0;            // the module's number in the store
};

}  // namespace ft
