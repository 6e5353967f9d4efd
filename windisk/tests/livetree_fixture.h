// Live trees over drive T:, a fresh temporary folder: a provider stand-in that
// opens one local volume object for its records, and the tree's nodes as paths.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

#include "pcvloc_fixture.h"
#include "spine/runlog.h"
#include "tree/treeclass.h"
#include "windisk/livetreeint.h"
#include "windisk/treefat.h"

// What the provider stand-in hears and answers. Touched by the test's thread and
// the scanning thread one after the other (the provider's monitor orders them).
struct LiveProviderState {
  ModuleData* volume = nullptr;  // answered by 'PInO'
  int opened = 0;                // uses not yet closed
  int openCode = 0;              // 'PInO' answers it (and no volume) when set
  int32_t client = 0;            // 'VpGR': the volume's client, 0 for a local volume
  ModuleData* owner = nullptr;   // 'PmGP'
};
inline LiveProviderState& LP() {
  static LiveProviderState s;
  return s;
}
inline intptr_t lprovOpen(ModuleData*, int32_t, ModuleData** out, intptr_t) {
  if (LP().openCode) return LP().openCode;
  *out = LP().volume;
  ++LP().opened;
  return 0;
}
inline intptr_t lprovClose(ModuleData*, int32_t) {
  --LP().opened;
  return 0;
}
inline intptr_t lprovName(ModuleData*, int32_t, TString* out, intptr_t) {
  if (out) *out = TString(u"Volume T");
  return 0;
}
inline intptr_t lprovClient(ModuleData*, int32_t) { return LP().client; }
inline ModuleData* lprovOwner(ModuleData*) { return LP().owner; }
inline ClassData* LiveProviderClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(ProviderClass());
    ModDefine(c, "VpGR"_fc, Hnd<lprovClient>);
    ModDefine(c, "PmGP"_fc, Hnd<lprovOwner>);
    ModDefine(c, "PInO"_fc, Hnd<lprovOpen>);
    ModDefine(c, "PInC"_fc, Hnd<lprovClose>);
    ModDefine(c, "PGNm"_fc, Hnd<lprovName>);
    return c;
  }();
  return cls;
}

// Clears capabilities of the calling thread's effective set while it lives (the
// permitted set keeps them, so they come back), so root meets the checks others meet.
class WithoutCaps {
 public:
  explicit WithoutCaps(std::initializer_list<int> caps) {
    if (syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
    for (int cap : caps) data[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = syscall(SYS_capset, &head_, data) == 0;
  }
  ~WithoutCaps() {
    if (ok_) syscall(SYS_capset, &head_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class LiveTreeTest : public VLocTest {
 protected:
  int32_t rec = 0;
  ModuleData* volume = nullptr;

  void SetUp() override {
    VLocTest::SetUp();
    LP() = LiveProviderState{};
    provider->send("Dspo"_fc);
    provider = FromWord<ModuleData*>(LiveProviderClass()->send("NwMU"_fc));
  }
  void TearDown() override {
    if (volume) Close(volume);
    VLocTest::TearDown();
  }

  // A set-up live tree of cls for a record of T: with the given folder, and the
  // volume object the provider opens for it.
  ModuleData* MakeTree(ClassData* cls, const char16_t* folder) {
    const DbvData d = Record(folder);
    volume = Open(d);
    EXPECT_NE(volume, nullptr);
    LP().volume = volume;
    rec = int32_t(Records().size());
    ModuleData* t = FromWord<ModuleData*>(cls->send("NwMU"_fc));
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, provider, rec), 0);
    return t;
  }

  // The tree's nodes as paths below the root: folders end with '/', a mark
  // 0x2000 adds " unlisted", a 0x400 attribute " reparse".
  static std::set<std::u16string> NodeSet(ModuleData* t) {
    std::set<std::u16string> out;
    TreeNodes& n = *TreeNodeSpace(t);
    Walk(n, n.Root(), u"", &out);
    return out;
  }
  static void Walk(TreeNodes& n, int32_t folder, const std::u16string& at, std::set<std::u16string>* out) {
    for (uint32_t i = 0;; ++i) {
      const int32_t c = n.Child(folder, i);
      if (c == 0) break;
      std::u16string p = at + n.Name(c);
      if (c < 0) p += u"/";
      std::u16string shown = p;
      if (n.Flags(c) & lvtr::kMarkUnlisted) shown += u" unlisted";
      if (GetLE32(n.Node(c) + treefmt::kAttributes) & lvtr::kAttrReparse) shown += u" reparse";
      out->insert(shown);
      if (c < 0) Walk(n, c, p, out);
    }
  }
  // The node of a path below the root (folders without the trailing '/'), or 0.
  static int32_t Find(ModuleData* t, const std::u16string& rel) {
    std::u16string path = u"T:\\" + rel;
    for (char16_t& c : path)
      if (c == u'/') c = u'\\';
    return int32_t(t->send("Tpth"_fc, 0, path.data(), int32_t(path.size()), 0, 0));
  }
};
