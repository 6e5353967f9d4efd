// The reference list tests: a data source over a tree of 100,000 references in three
// levels, a list subclass that records Box's notices, and column-list resources.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "facade/box.h"
#include "facade/refbox.h"
#include "field_fixture.h"
#include "rawres.h"

namespace ft {

// ---- The tree -----------------------------------------------------------------------------------
// 10 top references (1..10), 99 children each (1000 + 100 * t + m), 100 leaves under each of
// those (1000000 + 1000 * (100 * t + m) + k): 10 + 990 + 99,000 = 100,000 references.
struct Tree {
  std::map<uint32_t, std::vector<uint32_t>> changed;  // children lists the test replaced
  std::set<uint32_t> arriveOpen;                      // records arrive with RebExpanded
  std::map<uint32_t, int32_t> stopAt;                 // parent -> child index whose 'RcEn' stops
  std::map<uint32_t, std::u16string> formats;         // 'RcGF' answers
  std::map<uint32_t, std::u16string> columns;         // 'RcMN' answers (absent: unanswered)
  // The handlers only count up. SetUp starts them at zero again by assigning a new Tree, and a
  // test that compares begins with ends can see whether an enumeration was left unfinished.
  int begins = 0, ends = 0, names = 0, formatAsks = 0, columnAsks = 0;
  std::vector<uint32_t> begun;  // parents whose enumeration began

  // Works the children out from the number, so nothing is stored. Parent 3 gives 1200 to 1298, and
  // 1200 gives 1200000 to 1200099. Leaves, and small refs such as 11 that tests invent, have no
  // natural children.
  static std::vector<uint32_t> Natural(uint32_t p) {
    std::vector<uint32_t> out;
    if (p == 0) {
      for (uint32_t t = 1; t <= 10; ++t) out.push_back(t);
    } else if (p >= 1 && p <= 10) {
      for (uint32_t m = 0; m < 99; ++m) out.push_back(1000 + 100 * (p - 1) + m);
    } else if (p >= 1000 && p < 2000) {
      for (uint32_t k = 0; k < 100; ++k) out.push_back(1000000 + 1000 * (p - 1000) + k);
    }
    return out;
  }
  // An entry in changed wins even when it is empty, which is how a test makes a ref childless.
  std::vector<uint32_t> Kids(uint32_t p) const {
    auto it = changed.find(p);
    return it != changed.end() ? it->second : Natural(p);
  }
  bool HasKids(uint32_t p) const { return !Kids(p).empty(); }
};

// Shared by the source's handlers and the test bodies. Tests fill it before they send, since the
// handlers read it while the send runs.
inline Tree& TheTree() {
  static Tree t;
  return t;
}

// Puts the children into the caller's scratch list and answers their number. dsEnum reads the same
// scratch by index, so what an earlier enumeration left there is cleared first.
inline intptr_t dsBegin(ModuleData*, uint32_t parent, RNList* scratch) {
  Tree& t = TheTree();
  ++t.begins;
  t.begun.push_back(parent);
  scratch->SetSize(0);
  for (uint32_t r : t.Kids(parent)) scratch->Add(int32_t(r));
  return scratch->Count();
}
// Nonzero ends the enumeration before this child is delivered: with stopAt at 3, the indexes 0, 1
// and 2 arrive and 3 does not. The list itself fills the record through 'RpIF'.
inline intptr_t dsEnum(ModuleData*, int32_t index, RebItem* out, uint32_t parent, RNList* scratch,
                       ModuleData* list) {
  Tree& t = TheTree();
  auto stop = t.stopAt.find(parent);
  if (stop != t.stopAt.end() && stop->second == index) return 1;
  const uint32_t ref = uint32_t(scratch->Enum(index));
  // Taken from the tree at this moment. A later change to the tree does not reach records already
  // built.
  uint32_t flags = t.HasKids(ref) ? RebHasKids : 0;
  if (t.arriveOpen.count(ref)) flags |= RebExpanded;
  list->send("RpIF"_fc, out, ref, parent, flags);
  return 0;
}
inline void dsEnd(ModuleData*, uint32_t, RNList*) { ++TheTree().ends; }
// The names have the form "Ref 1205007". The find tests search for parts of this text.
inline void dsName(ModuleData*, uint32_t ref, TString* out, int32_t) {
  ++TheTree().names;
  out->AssignAnsi(("Ref " + std::to_string(ref)).c_str());
}
inline void dsFormat(ModuleData*, uint32_t ref, TString* out, int32_t) {
  Tree& t = TheTree();
  ++t.formatAsks;
  auto it = t.formats.find(ref);
  *out = TString(it != t.formats.end() ? it->second : std::u16string());
}
// Answering 0 leaves out untouched and tells the list that there is no column text. The question
// is counted either way.
inline intptr_t dsColumns(ModuleData*, uint32_t ref, TString* out, int32_t, const TColumnDim*, int32_t) {
  Tree& t = TheTree();
  ++t.columnAsks;
  auto it = t.columns.find(ref);
  if (it == t.columns.end()) return 0;
  *out = TString(it->second);
  return 1;
}

// Made at the first call and kept for the whole run. Its handlers keep their data in TheTree(), so
// every instance answers the same.
inline ClassData* SourceClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "RcBE"_fc, Hnd<dsBegin>);
    ModDefine(c, "RcEn"_fc, Hnd<dsEnum>);
    ModDefine(c, "RcEE"_fc, Hnd<dsEnd>);
    ModDefine(c, "RcGN"_fc, Hnd<dsName>);
    ModDefine(c, "RcGF"_fc, Hnd<dsFormat>);
    ModDefine(c, "RcMN"_fc, Hnd<dsColumns>);
  }
  return c;
}

// ---- A list that records Box's notices ------------------------------------------------------
struct BoxNote {
  uint32_t sel;
  intptr_t a, b, c;
  bool operator==(const BoxNote&) const = default;
};
inline std::vector<BoxNote>& Notes() {
  static std::vector<BoxNote> n;
  return n;
}
// Returns a reference, so that RecordingListClass() can store the class here. The note handlers
// need it to pass a notice on to the class above.
inline ClassData*& ListClass() {
  static ClassData* c = nullptr;
  return c;
}
// A handler is not told which selector called it, so the selector is a template argument and each
// one gets its own function. The notice is recorded first and then passed on, so the list behaves
// as it would without recording.
template <uint32_t Sel>
intptr_t noteOne(ModuleData*, intptr_t a) {
  Notes().push_back(BoxNote{Sel, a, 0, 0});
  return ListClass()->pass(Sel, a);
}
// Passes five arguments on but records only the first three, so expected notes leave out the last
// two.
template <uint32_t Sel>
intptr_t noteThree(ModuleData*, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  Notes().push_back(BoxNote{Sel, a, b, c});
  return ListClass()->pass(Sel, a, b, c, d, e);
}
inline ClassData* RecordingListClass() {
  if (!ListClass()) {
    ListClass() = FromWord<ClassData*>(gRefBoxClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(ListClass(), "Bins"_fc, Hnd<noteOne<"Bins"_fc>>);
    ModDefine(ListClass(), "Bmod"_fc, Hnd<noteOne<"Bmod"_fc>>);
    ModDefine(ListClass(), "Bnin"_fc, Hnd<noteThree<"Bnin"_fc>>);
    ModDefine(ListClass(), "Bnde"_fc, Hnd<noteThree<"Bnde"_fc>>);
    ModDefine(ListClass(), "Bnxf"_fc, Hnd<noteThree<"Bnxf"_fc>>);
    ModDefine(ListClass(), "Bnmo"_fc, Hnd<noteThree<"Bnmo"_fc>>);
  }
  return ListClass();
}

// ---- Column lists -----------------------------------------------------------------------------
struct Col {
  uint32_t id;
  int32_t width, def, min, max;
  uint32_t flags, object;
  std::u16string caption;
};
// Writes the lowest byte first: 18 becomes 12 00 00 00 in hex. With n = 2, only the low 16 bits
// are kept.
inline void putLE(std::string* s, uint32_t v, int n = 4) {
  for (int i = 0; i < n; ++i) s->push_back(char((v >> (8 * i)) & 0xFF));
}
// Writes the number of columns and the height, then for each column seven 32-bit values, a 16-bit
// caption length and the UTF-16 caption, padded to a multiple of four. "Name" takes 28 + 2 + 8 =
// 38 bytes, padded to 40.
inline std::string ColumnListBytes(int32_t height, const std::vector<Col>& cols) {
  std::string s;
  putLE(&s, uint32_t(cols.size()));
  putLE(&s, uint32_t(height));
  for (const Col& c : cols) {
    const size_t start = s.size();
    for (uint32_t v : {c.id, uint32_t(c.width), uint32_t(c.def), uint32_t(c.min), uint32_t(c.max), c.flags, c.object})
      putLE(&s, v);
    putLE(&s, uint32_t(c.caption.size()), 2);
    for (char16_t u : c.caption) putLE(&s, u, 2);
    while ((s.size() - start) % 4) s.push_back(0);
  }
  return s;
}
constexpr int32_t kThreeColumns = 29001;
constexpr int32_t kNineColumns = 29002;
constexpr int32_t kListColumns = 29003;
inline RawTable& TestRaw() {
  static RawTable t;
  return t;
}
// A missing resource answers false and leaves out as it was.
inline bool testRawSource(int32_t type, int32_t id, std::string* out) {
  auto it = TestRaw().find({type, id});
  if (it == TestRaw().end()) return false;
  *out = it->second;
  return true;
}
// The host's resources and the tests' column lists: a three-column list (the first carries
// the outline), one of nine columns, and a list's name, size and kind (the name carries the
// outline and starts at the left, the size is flush right, the kind starts at the left). Served again on every call: each suite's set-up
// installs the host's resources alone.
inline void InstallColumnLists() {
  RawTable& t = TestRaw();
  if (!t.empty()) {
    RMSetRawSource(testRawSource);
    return;
  }
  // testRawSource becomes the single source of raw resources, so the host's own have to be in the
  // same table as the test lists.
  ParseRawResources(kHostRawData, &t);
  t[{kResColumnList, kThreeColumns}] = ColumnListBytes(
      18, {{1, 120, 120, 20, -1, 0, 0x1, u"Name"}, {2, 60, 60, 20, -1, 0, 0x2, u"Size"},
           {3, 90, 90, 20, -1, 0x1, 0x4, u"Date"}});
  // Nine equal columns, with ids 1 to 9, add up to a width of 360, more than the 300 of the lists
  // made here.
  std::vector<Col> nine;
  for (uint32_t i = 0; i < 9; ++i) nine.push_back(Col{i + 1, 40, 40, 10, -1, 0, 0, u"C"});
  t[{kResColumnList, kNineColumns}] = ColumnListBytes(18, nine);
  t[{kResColumnList, kListColumns}] = ColumnListBytes(
      18, {{1, 130, 130, 20, -1, 0x1, 0x3, u"Name"}, {2, 60, 60, 20, -1, 0x1, 0x0, u"Size"},
           {3, 80, 80, 20, -1, 0x1, 0x2, u"Kind"}});
  RMSetRawSource(testRawSource);
}

// ---- The fixture ---------------------------------------------------------------------------------
class RefBoxTest : public FieldTest {
 protected:
  // The order matters: the base class installs the host's resources alone, so the column lists
  // have to come after it.
  static void SetUpTestSuite() {
    FieldTest::SetUpTestSuite();
    InstallColumnLists();
  }
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gRefBoxClass, nullptr);
    TheTree() = Tree();
    Notes().clear();
    OnUI([&] { source = FromWord<ModuleData*>(SourceClass()->send("New "_fc)); });
  }
  // Lists go before the source they were created with, and the base class is torn down last.
  void TearDown() override {
    OnUI([&] {
      for (ModuleData* l : made) l->send("Dspo"_fc);
      source->send("Dspo"_fc);
    });
    made.clear();
    FieldTest::TearDown();
  }
  // The list starts without lines; a test fills it with 'RbCt' or 'RbLS'. The fixture owns it and
  // disposes it in TearDown, so a test must not dispose it.
  ModuleData* MakeList(uint32_t features, bool recording = false) {
    ModuleData* l = Make(recording ? RecordingListClass() : gRefBoxClass, TRect(0, 0, 300, 200), owner, source,
                         features);
    made.push_back(l);
    return l;
  }
  // A send made on the user-interface thread.
  template <class... A>
  intptr_t Ask(ModuleData* o, uint32_t sel, A... a) {
    // The work holds references to this frame, so Ask relies on OnUI having run it before it
    // returns.
    intptr_t r = 0;
    OnUI([&] { r = o->send(sel, a...); });
    return r;
  }
  // Sets list l's lines to width x height at once ('Bstd').
  void SetLineSize(ModuleData* l, int32_t width, int32_t height) {
    OnUI([&] {
      TPoint dim{width, height};
      l->send("Bstd"_fc, &dim, 1);
    });
  }
  int32_t Count(ModuleData* l) {
    int32_t n = 0;
    OnUI([&] { n = RefBoxDataOf(l)->items->Count(); });
    return n;
  }
  std::vector<uint32_t> Refs(ModuleData* l) {
    std::vector<uint32_t> out;
    OnUI([&] {
      const int32_t n = RefBoxDataOf(l)->items->Count();
      for (int32_t i = 0; i < n; ++i) out.push_back(RefBoxDataOf(l)->items->Data(i)->ref);
    });
    return out;
  }
  // Starts from a zeroed record and fills a copy, so changing the result does not change the list.
  RebItem Line(ModuleData* l, int32_t i) {
    RebItem r{};
    Ask(l, "RbEC"_fc, i, &r);
    return r;
  }

  ModuleData* source = nullptr;
  std::vector<ModuleData*> made;
};

}  // namespace ft
