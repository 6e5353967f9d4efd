// The registry state file: its header and item table against hand-built bytes,
// hives handed back in saved order, failed user and system hives, long names and
// paths, damaged files refused before any hive is restored; the local registry
// controller over the stand-in's registry: the 95/98 enumeration, a hive that
// cannot be saved, and a round trip that swaps a hive in at the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hostio/netrecords.h"
#include "hostio/pcreg.h"
#include "hostio/regrecords.h"
#include "hostio/runtime.h"
#include "pcvloc_fixture.h"
#include "windisk/regfile.h"
#include "windisk/regloc.h"
#include "windows/winreg.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hostio::RegFData;
using hostio::RegFileInfo;

// ---- the execution: what it is told ----

struct Told {
  std::vector<std::string> errors;  // 'EnEf', formatted
  std::vector<std::string> lines;   // 'EnLf'
};
// One record serves the whole process, because the handlers below are plain functions with no
// object of their own to write to. SetUp replaces it, and tests that loop over cases replace it
// again so that messages of one case do not count in the next.
Told& T() {
  static Told t;
  return t;
}
// The message comes as a format with two argument words; the other words of the array are zero.
// Formatting it here lets the tests compare whole sentences, numbers included, instead of formats.
intptr_t exError(ModuleData*, intptr_t, const TString* format, intptr_t a, intptr_t b) {
  TString text;
  const intptr_t words[kMsgWords] = {a, b};
  text.SPrintf(*format, words);
  T().errors.push_back(text.ToUtf8());
  return 0;
}
intptr_t exLine(ModuleData*, intptr_t, const TString* text) {
  T().lines.push_back(text->ToUtf8());
  return 0;
}
intptr_t exQuiet(ModuleData*) { return 0; }
// The class is built on the first call and kept in a static, so each test's execution object is
// made from the same class.
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnEf"_fc, Hnd<exError>);
    ModDefine(c, "EnLf"_fc, Hnd<exLine>);
    ModDefine(c, "EnPb"_fc, Hnd<exQuiet>);
    return c;
  }();
  return cls;
}

// ---- a scripted controller ----

struct Hive {
  // The tests use 0 for a user's hive, 1 for a user's class hive and 2 for a system hive. The kind
  // decides how a failure is treated: a user hive is reported and skipped, a system hive ends the
  // run.
  uint32_t kind;
  std::u16string name, path;
  Bytes bytes;
  int32_t fail = 0;  // the save's result
};
// One hive as the item handed it over: 'RDRt' makes the entry and 'RDDa' fills in its bytes.
struct Restored {
  uint32_t kind;
  std::u16string name, path;
  Bytes bytes;
};
// The script and the record of the controller. In a backup 'REnm' names a hive, 'RFFi' asks for it
// and 'RFPo' delivers it to the item; in a restore 'RSOS' comes first, then 'RDRt', 'RDDa' and
// 'RDCl' for a hive.
struct Ctl {
  std::vector<Hive> hives;
  // Index of the hive to name next, so the hive being saved is the one at next - 1. Starting a
  // session does not rewind it; a second backup needs a new Ctl.
  size_t next = 0;
  RegFData request;
  bool open = false;
  // Points into hives, so that vector must not change while a hive is being served.
  const Bytes* serving = nullptr;
  size_t served = 0;
  ModuleData* item = nullptr;
  // Stays -1 until 'RSOS' arrives, which is how a test can tell that a restore was refused before
  // anything was handed on.
  int32_t nt = -1;
  std::u16string savedWinDir, restoreTo;
  std::vector<Restored> restored;
  uint32_t restoreFlags = 0;  // result flags each restored hive gets
  int ended = 0;              // 'RFet' 0 / 'RDmp' 0
  intptr_t exitAtPoll = 0;    // 'RFPo' leaves the task with this code
};
Ctl& C() {
  static Ctl c;
  return c;
}
// A null item closes the session and is counted; a test expects one such call even when the backup
// was cut short.
intptr_t ctlFetch(ModuleData*, ModuleData* item) {
  if (!item) ++C().ended;
  C().item = item;
  return 0;
}
intptr_t ctlOS(ModuleData*, int32_t* nt, TPCFolderLoc* folder) {
  *nt = 1;
  TPCString p(u"C:\\WINNT");
  folder->SetPath(&p);
  return 0;
}
intptr_t ctlEnum(ModuleData*, RegFileInfo* info) {
  info->Reset();
  // The end of the list is told in m_result while the call itself still returns 0, so a caller has
  // to look at both.
  if (C().next >= C().hives.size()) {
    info->m_result = hostio::kEnumEnd;
    return 0;
  }
  const Hive& h = C().hives[C().next++];
  info->m_hiveKind = h.kind;
  info->m_aSubkey = h.name.c_str();
  TPCString p(h.path.c_str());
  info->m_aOrigFileLoc.SetPath(&p);
  return 0;
}
intptr_t ctlFchFile(ModuleData*, const RegFData* d) {
  // One request may be open at a time; a second one before the poll has answered is refused.
  if (C().open) return -1;
  // The request is copied because the answer goes out later, from the poll, which also writes the
  // result into this copy.
  C().request = *d;
  C().open = true;
  return 0;
}
// Answers an open request in one go: 'RRdB' with the result and size, 'RRdA' with the number of
// bytes ready, then 'RRdE'. A failed hive gets the first and the last with its error in m_result,
// and no data between them.
intptr_t ctlPoll(ModuleData*) {
  if (C().exitAtPoll) Thread()->TaskExit("RTsk"_fc, C().exitAtPoll);
  if (!C().open) return 0;
  // Cleared before anything is sent, so a later poll without a new request returns 0 and delivers
  // nothing twice.
  C().open = false;
  // The hive named last is the one being asked for. At least one hive must have been named before,
  // or the index would wrap below zero.
  const Hive& h = C().hives[C().next - 1];
  RegFData& d = C().request;
  d.m_result = h.fail;
  RegFileInfo info;
  if (!h.fail) {
    info.m_size = uint32_t(h.bytes.size());
    info.m_hiveKind = h.kind;
  }
  // An error from the item stops the delivery here; neither data nor 'RRdE' follows.
  if (intptr_t r = C().item->send("RRdB"_fc, &d, &info)) return r;
  if (!h.fail) {
    // The source must be set before 'RRdA' goes out, since 'RFDa' copies from it. An empty hive is
    // announced too, with a count of 0.
    C().serving = &h.bytes;
    C().served = 0;
    C().item->send("RRdA"_fc, &d, uint32_t(h.bytes.size()));
  }
  return C().item->send("RRdE"_fc, &d);
}
intptr_t ctlData(ModuleData*, uint8_t* buffer, uint32_t* count) {
  // The count is the room in the buffer on the way in and the bytes given on the way out. With a
  // hive of 6 bytes and room for 4, successive calls give 4, 2 and 0.
  const size_t n = std::min(size_t(*count), C().serving->size() - C().served);
  if (n) std::memcpy(buffer, C().serving->data() + C().served, n);
  C().served += n;
  *count = uint32_t(n);
  return 0;
}
intptr_t ctlDump(ModuleData*, ModuleData* item) {
  if (!item) ++C().ended;
  C().item = item;
  return 0;
}
intptr_t ctlSetOS(ModuleData*, int32_t nt, const TPCFolderLoc* winDir, const TPCFolderLoc* to) {
  C().nt = nt;
  C().savedWinDir = Path(winDir->Path());
  C().restoreTo = Path(to->Path());
  return 0;
}
intptr_t ctlRetrieve(ModuleData*, RegFData* d, RegFileInfo* info) {
  // The size is carried in both records, and they have to agree.
  EXPECT_EQ(d->m_size, info->m_size);
  C().restored.push_back({d->m_hiveKind, Path(d->m_aSubkey), Path(d->m_aOrigFileloc.Path()), {}});
  return 0;
}
intptr_t ctlWrite(ModuleData*, RegFData*, const uint8_t* data, uint32_t n) {
  // The bytes are replaced, not appended, so the comparison in the tests expects a hive to come in
  // one piece. An entry from 'RDRt' must exist already, as back() needs one.
  C().restored.back().bytes.assign(data, data + n);
  return 0;
}
intptr_t ctlClose(ModuleData*, RegFData* d) {
  // The scripted flags take the place of a real outcome, and the item hears of them through 'RDFR'
  // before this call returns. Its answer becomes the result of the close.
  d->m_flags = C().restoreFlags;
  return C().item->send("RDFR"_fc, d);
}
ClassData* ControllerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "RFet"_fc, Hnd<ctlFetch>);
    ModDefine(c, "RGOS"_fc, Hnd<ctlOS>);
    ModDefine(c, "REnm"_fc, Hnd<ctlEnum>);
    ModDefine(c, "RFFi"_fc, Hnd<ctlFchFile>);
    ModDefine(c, "RFPo"_fc, Hnd<ctlPoll>);
    ModDefine(c, "RFDa"_fc, Hnd<ctlData>);
    ModDefine(c, "RDmp"_fc, Hnd<ctlDump>);
    ModDefine(c, "RSOS"_fc, Hnd<ctlSetOS>);
    ModDefine(c, "RDRt"_fc, Hnd<ctlRetrieve>);
    ModDefine(c, "RDDa"_fc, Hnd<ctlWrite>);
    ModDefine(c, "RDCl"_fc, Hnd<ctlClose>);
    ModDefine(c, "RDFl"_fc, nullptr);
    return c;
  }();
  return cls;
}

// ---- bytes ----

void Put16(Bytes* b, size_t at, const std::u16string& s) {
  // Writes little-endian units without a closing zero; the callers pass zero-filled buffers, which
  // supply it.
  for (size_t i = 0; i < s.size(); ++i) PutLE16(b->data() + at + 2 * i, s[i]);
}
// Builds one table entry by hand, with literal offsets so that it checks the layout independently:
// two text fields of 520 bytes, which is 260 units with the zero, then the chunk number at 1040
// and the kind at 1044.
Bytes Item(const std::u16string& name, const std::u16string& path, uint32_t chunk, uint32_t kind) {
  Bytes b(kRegItemSize);
  Put16(&b, 0, name);
  Put16(&b, 520, path);
  PutLE32(b.data() + 1040, chunk);
  PutLE32(b.data() + 1044, kind);
  return b;
}
// A text field's bytes after its zero are not defined: they are cleared for comparing.
Bytes ClearAfterZeros(Bytes table) {
  for (size_t item = 0; item + kRegItemSize <= table.size(); item += kRegItemSize)
    for (size_t field : {size_t(0), size_t(520)}) {
      // For the name SYSTEM the scan stops 12 bytes into the field, and bytes 12 to 519 are
      // cleared. A field with no zero in it is scanned to its end and left as it is.
      size_t at = item + field;
      while (at < item + field + 520 && GetLE16(table.data() + at)) at += 2;
      std::fill(table.begin() + at, table.begin() + item + field + 520, 0);
    }
  return table;
}

// Runs the state file's item against a controller, the scripted one here and the local one in the
// derived fixture. Each run uses a new item, so a restore knows nothing but what the file holds.
class RegFileTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    T() = Told();
    C() = Ctl();
    execution = NewOf(ExecutionClass());
    // The execution is entered under a name because neither Backup nor Restore hands it to the
    // item.
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
    controller = NewOf(ControllerClass());
    linuxPath = base_ + "/KestReg.dat";
    file = TFileLoc(TString::FromUtf8(linuxPath));
  }
  void TearDown() override {
    controller->send("Dspo"_fc);
    // The entry is taken out before the object is disposed of, so that it does not name an object
    // that is gone.
    Undefine("TFrt"_fc, "DExc"_fc);
    execution->send("Dspo"_fc);
    VLocTest::TearDown();
  }
  // The caller owns the item and ends it with 'Dspo'.
  ModuleData* NewItem() {
    ModuleData* x = FromWord<ModuleData*>(SpineLookup(kRegFileSig)->send("New "_fc));
    EXPECT_EQ(x->send("Setu"_fc), 0);
    return x;
  }
  int Backup(ModuleData* ctl) {
    ModuleData* x = NewItem();
    const int r = int(x->send("RFBa"_fc, ctl, &file));
    x->send("Dspo"_fc);
    return r;
  }
  // The folder given in to is passed on as the place to restore to, and restart is set to 1 when a
  // hive waits for the next start.
  int Restore(ModuleData* ctl, int32_t* restart, int32_t op = kRegOpRestore, const char16_t* to = u"T:") {
    ModuleData* x = NewItem();
    TPCString p(to);
    TPCFolderLoc folder;
    folder.SetPath(&p);
    const int r = int(x->send("RFRe"_fc, op, ctl, &file, &folder, restart));
    x->send("Dspo"_fc);
    return r;
  }
  // A chunk of the state file, or empty.
  Bytes Chunk(uint32_t type, int32_t id) {
    TFile f;
    EXPECT_EQ(f.Open(&file, kFileRead), 0);
    ChunkManager cm;
    EXPECT_EQ(cm.CHOpenRef(&f), 0);
    TMemory* m = nullptr;
    if (cm.CHGetChunk(type, id, &m)) return {};
    const auto* p = static_cast<const uint8_t*>(m->MemPtr());
    // The bytes are copied out because the chunk manager and the file go out of scope on return.
    return Bytes(p, p + m->GetSize());
  }
  Bytes Element(int32_t n) {
    Bytes table = Chunk(kRegTableChunk, kRegTableId);
    // An element space works on a TMemory, so the chunk's bytes are copied into one first. An
    // element that is not there gives an empty result.
    TMemory m;
    m.SetSize(table.size());
    std::memcpy(m.MemPtr(), table.data(), table.size());
    ElementSpace space(&m);
    uint32_t size = 0;
    const auto* p = static_cast<const uint8_t*>(space.LmGet(n, &size));
    return p ? Bytes(p, p + size) : Bytes{};
  }
  // Changes element 1 of the table chunk and saves the file.
  void EditHeader(const std::function<void(ElementSpace&)>& edit) {
    TFile f;
    ASSERT_EQ(f.Open(&file, kFileReadWrite), 0);
    ChunkManager cm;
    ASSERT_EQ(cm.CHOpenRef(&f), 0);
    TMemory* m = nullptr;
    ASSERT_EQ(cm.CHGetChunk(kRegTableChunk, kRegTableId, &m), 0);
    ElementSpace space(m);
    edit(space);
    // The edited memory has to be stored back in its chunk and the chunk manager saved before the
    // change is in the file. The assertions leave this helper only; they do not end the test that
    // called it.
    ASSERT_EQ(cm.CHStoreChunk(m), 0);
    ASSERT_EQ(cm.CHSave(), 0);
  }

  ModuleData* execution = nullptr;
  ModuleData* controller = nullptr;
  std::string linuxPath;
  TFileLoc file;
};

// The zero in the middle would cut the hive short if its length were taken from a terminator and
// not from the count.
const Bytes kSystemBytes = {'s', 'y', 's', 0, 1, 2};
const Bytes kUserBytes = {'u', 's', 'r'};

TEST_F(RegFileTest, TheFileMatchesItsLayoutAndHivesComeBackInOrder) {
  // The third hive is empty on purpose: it must still get a table entry and be handed back in its
  // place.
  C().hives = {{2, u"SYSTEM", u"C:\\WINNT\\system32\\config\\system", kSystemBytes},
               {0, u"S-1-5-21-7", u"C:\\Docs\\u\\NTUSER.DAT", kUserBytes},
               {2, u"SOFTWARE", u"C:\\WINNT\\system32\\config\\software", {}}};
  ASSERT_EQ(Backup(controller), 0);
  EXPECT_EQ(C().ended, 1);
  EXPECT_TRUE(T().errors.empty());

  const Bytes header = {0x2E, 0x73, 0x73, 0x52, 0x00, 0x01, 0x00, 0x01,  // 'Rss.', 256, 256
                        2, 0, 0, 0,   1, 0, 0, 0,                        // Windows folder element, NT
                        3, 0, 0, 0,   3, 0, 0, 0};                       // item table element, 3 items
  Bytes want = header;
  // The header is 64 bytes long. The 24 bytes above are spelled out, and the remaining 40 must be
  // zero.
  want.resize(64);
  EXPECT_EQ(Element(1), want);
  const std::u16string winnt = u"C:\\WINNT";
  // Eight characters and the closing zero make an element of 18 bytes.
  Bytes dir(winnt.size() * 2 + 2);
  Put16(&dir, 0, winnt);
  EXPECT_EQ(Element(2), dir);
  Bytes table;
  for (const Bytes& b : {Item(u"SYSTEM", u"C:\\WINNT\\system32\\config\\system", 1, 2),
                         Item(u"S-1-5-21-7", u"C:\\Docs\\u\\NTUSER.DAT", 2, 0),
                         Item(u"SOFTWARE", u"C:\\WINNT\\system32\\config\\software", 3, 2)})
    table.insert(table.end(), b.begin(), b.end());
  // Only the table read from the file needs clearing; the expected one was built in zeroed memory.
  EXPECT_EQ(ClearAfterZeros(Element(3)), table);
  EXPECT_EQ(Chunk(kRegHiveChunk, 1), kSystemBytes);
  EXPECT_EQ(Chunk(kRegHiveChunk, 2), kUserBytes);
  EXPECT_EQ(Chunk(kRegHiveChunk, 3), Bytes{});

  // Restored in the saved order; a hive put in place for the next start sets the flag.
  for (uint32_t flags : {0u, hostio::kItemAtNextBoot}) {
    SCOPED_TRACE(flags);
    // The controller's record is kept between the two rounds, so the hives of the first would be
    // counted again.
    C().restored.clear();
    C().restoreFlags = flags;
    int32_t restart = 0;
    ASSERT_EQ(Restore(controller, &restart, kRegOpRestore, u"T:\\other"), 0);
    EXPECT_EQ(restart, flags ? 1 : 0);
    EXPECT_EQ(C().nt, 1);
    EXPECT_EQ(C().savedWinDir, winnt);
    EXPECT_EQ(C().restoreTo, u"T:\\other");
    ASSERT_EQ(C().restored.size(), 3u);
    EXPECT_EQ(C().restored[0].name, u"SYSTEM");
    EXPECT_EQ(C().restored[0].path, u"C:\\WINNT\\system32\\config\\system");
    EXPECT_EQ(C().restored[0].kind, 2u);
    EXPECT_EQ(C().restored[0].bytes, kSystemBytes);
    EXPECT_EQ(C().restored[1].name, u"S-1-5-21-7");
    EXPECT_EQ(C().restored[1].kind, 0u);
    EXPECT_EQ(C().restored[1].bytes, kUserBytes);
    EXPECT_EQ(C().restored[2].name, u"SOFTWARE");
  }
  EXPECT_TRUE(T().errors.empty());
}

TEST_F(RegFileTest, FailedHives) {
  // These two lengths sit on either side of the limit: a field holds 260 units, so 259 characters
  // and the zero just fit, while 260 leave no room for the zero. The path further down reaches 260
  // with 3 characters of drive and 257 of filler.
  const std::u16string name259(259, u'k'), name260(260, u'k');
  struct Case {
    const char* what;
    std::vector<Hive> hives;
    int result;
    // How many hives a restore of the new file hands on. It is not looked at when the backup
    // itself fails.
    size_t items;
    std::vector<std::string> errors;
  } cases[] = {
      {"a user hive that cannot be saved is reported once and left out",
       {{2, u"SYSTEM", u"C:\\s", kSystemBytes}, {0, u"S-1-5-21-9", u"C:\\u", {}, -1017}, {0, u"S-1-5-21-7", u"C:\\v", kUserBytes}},
       0, 2,
       {"The registry of user S-1-5-21-9 could not be saved (error -1017); it is not in the backup."}},
      {"a system hive that cannot be saved ends the backup",
       {{0, u"S-1-5-21-7", u"C:\\v", kUserBytes}, {2, u"SYSTEM", u"C:\\s", {}, -1017}},
       -1017, 0, {"The registry could not be saved (error -1017)."}},
      {"a name of 259 characters fits", {{2, name259, u"C:\\s", kSystemBytes}}, 0, 1, {}},
      {"a name of 260 characters fails", {{2, name260, u"C:\\s", kSystemBytes}}, -3010, 0,
       {"The registry could not be saved (error -3010)."}},
      {"a path of 260 characters fails", {{2, u"SYSTEM", u"C:\\" + name260.substr(3), kSystemBytes}}, -3011, 0,
       {"The registry could not be saved (error -3011)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Ctl also puts next back to 0; without that the second case would begin past its first
    // hives.
    C() = Ctl();
    T() = Told();
    C().hives = c.hives;
    EXPECT_EQ(Backup(controller), c.result);
    EXPECT_EQ(T().errors, c.errors);
    if (c.result) continue;  // the caller deletes a failed file
    int32_t restart = 0;
    ASSERT_EQ(Restore(controller, &restart), 0);
    EXPECT_EQ(C().restored.size(), c.items);
  }
}

TEST_F(RegFileTest, RestoredHivesThatFail) {
  // The user hive comes first so that the system hive's message proves the restore went on after
  // the user's failure.
  C().hives = {{0, u"S-1-5-21-7", u"C:\\v", kUserBytes}, {2, u"SYSTEM", u"C:\\s", kSystemBytes}};
  ASSERT_EQ(Backup(controller), 0);
  // Dropped for a gap or a wrong size: a user hive is reported, a system hive ends the restore.
  for (uint32_t flags : {4u, 8u}) {
    SCOPED_TRACE(flags);
    C().restored.clear();
    T() = Told();
    C().restoreFlags = flags;
    int32_t restart = 0;
    EXPECT_EQ(Restore(controller, &restart), -1123);
    EXPECT_EQ(T().errors, (std::vector<std::string>{"The registry of user S-1-5-21-7 could not be restored (error -1123).",
                                                    "The registry could not be restored (error -1123)."}));
  }
}

TEST_F(RegFileTest, ABackupCutShortIsReportedAndTheControllerEnded) {
  C().hives = {{2, u"SYSTEM", u"C:\\s", kSystemBytes}};
  // The exit happens in the poll, after a hive was asked for and before any of it was delivered.
  // The backup must then return this code and still close the session with the controller.
  C().exitAtPoll = -9;
  EXPECT_EQ(Backup(controller), -9);
  EXPECT_EQ(C().ended, 1);
  EXPECT_EQ(T().errors, (std::vector<std::string>{"The registry operation was interrupted."}));
}

TEST_F(RegFileTest, AMissingFileIsNoError) {
  // SetUp only names the state file and does not create it. The operation code makes no difference
  // to the result, just to the wording: a restore or a copy.
  for (int32_t op : {kRegOpRestore, 4}) {
    T() = Told();
    int32_t restart = 0;
    EXPECT_EQ(Restore(controller, &restart, op), 0);
    EXPECT_TRUE(C().restored.empty());
    EXPECT_TRUE(T().errors.empty());
    ASSERT_EQ(T().lines.size(), 1u);
    EXPECT_EQ(T().lines[0], op == kRegOpRestore
                                ? "The restored files hold no registry information; the registry is not restored."
                                : "The copied files hold no registry information; the registry is not copied.");
  }
}

TEST_F(RegFileTest, ADamagedFileIsRefusedBeforeAnyHive) {
  C().hives = {{2, u"SYSTEM", u"C:\\s", kSystemBytes}, {0, u"S-1-5-21-7", u"C:\\v", kUserBytes}};
  ASSERT_EQ(Backup(controller), 0);
  std::ifstream in(linuxPath, std::ios::binary);
  // The whole good file is kept in memory, because each case damages the file on disk and the next
  // must start from an undamaged one.
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the damage is done.
  auto restore = [&] { std::ofstream(linuxPath, std::ios::binary | std::ios::trunc) << good; };
  // Each case breaks one thing: a byte of the tag, a header one byte under 64, the last 40 bytes
  // of the file, a table with room for one entry while the header counts two, and a name that
  // fills its field.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    int result;
  } cases[] = {
      {"another tag", [&] { EditHeader([](ElementSpace& s) { static_cast<uint8_t*>(s.LmGet(1))[3] = 'X'; }); },
       kErrPersistWrongTag},
      {"a 63-byte header", [&] { EditHeader([](ElementSpace& s) { s.LmSet(1, 63); }); }, -1},
      {"a cut chunk", [&] { ASSERT_EQ(truncate(linuxPath.c_str(), off_t(good.size() - 40)), 0); }, kErrCorrupt},
      {"an item table shorter than its count",
       [&] { EditHeader([](ElementSpace& s) { s.LmSet(3, kRegItemSize); }); }, -1},
      {"a name without its zero",
       [&] {
         EditHeader([](ElementSpace& s) {
           // This is the second entry. The first is still good, so a reader that checked entries
           // while restoring them would already have handed one on.
           auto* item = static_cast<uint8_t*>(s.LmGet(3)) + kRegItemSize;
           for (size_t at = 0; at < 520; at += 2) PutLE16(item + at, u'x');
         });
       },
       kErrCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    c.spoil();
    C().restored.clear();
    // Reset for each case, so that the check below shows whether this restore reached 'RSOS'.
    C().nt = -1;
    T() = Told();
    int32_t restart = 0;
    EXPECT_EQ(Restore(controller, &restart), c.result);
    EXPECT_EQ(C().nt, -1);  // nothing handed on
    EXPECT_TRUE(C().restored.empty());
    ASSERT_EQ(T().errors.size(), 1u);
    EXPECT_EQ(T().errors[0], "The registry could not be restored (error " + std::to_string(c.result) + ").");
  }
}

// ---- the local controller over the stand-in's registry ----

struct Accounts {
  // Stands in for the system's account list with a single account, root. At level 0 the buffer is
  // an array of name pointers, which is what batch is; other levels get an error.
  static inline char16_t root[] = u"root";
  static inline char16_t* batch[1] = {root};
  static DWORD Users(const char16_t*, DWORD level, DWORD, void** buffer, DWORD, DWORD* read, DWORD* total,
                     DWORD* resume) {
    if (level != 0) return 124;
    *buffer = batch;
    *read = *total = 1;
    *resume = 0;
    return 0;
  }
  // The buffer handed out above is static, so there is nothing to release.
  static DWORD Free(void*) { return 0; }
};
int installs = 0;
// Takes the place of the helper's installation: the tests count the calls and nothing is
// installed.
int CountInstall() { return ++installs; }

class RegLocTest : public RegFileTest {
 protected:
  void SetUp() override {
    RegFileTest::SetUp();
    WinRegistryReload();
    WinSetFolders(u"T:\\WINNT", u"T:\\WINNT\\system32", u"T:\\tmp");
    for (const char* d : {"WINNT", "WINNT/system32", "WINNT/system32/config", "tmp", "Docs", "Docs/root"})
      ASSERT_EQ(mkdir((vol_ + "/" + d).c_str(), 0755), 0);
    // The table of linked functions is shared by the whole process and handed out as const. The
    // old pointers are kept so that TearDown can put them back for later tests.
    auto& rt = const_cast<hostio::TRunTimeLinking&>(hostio::RunTimeLinking());
    savedUsers = rt.NetUserEnum;
    savedFree = rt.NetApiBufferFree;
    rt.NetUserEnum = reinterpret_cast<hostio::HIOProc>(&Accounts::Users);
    rt.NetApiBufferFree = reinterpret_cast<hostio::HIOProc>(&Accounts::Free);
    installs = 0;
    RegLocSetHelperInstall(CountInstall);
    // Made last, so that the folders, the account list and the install hook are already in place
    // when 'Setu' runs.
    local = NewOf(SpineLookup(kRegLocSig));
    ASSERT_EQ(local->send("Setu"_fc), 0);
  }
  void TearDown() override {
    local->send("Dspo"_fc);
    RegLocSetHelperInstall(nullptr);
    auto& rt = const_cast<hostio::TRunTimeLinking&>(hostio::RunTimeLinking());
    rt.NetUserEnum = savedUsers;
    rt.NetApiBufferFree = savedFree;
    WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
    RegFileTest::TearDown();
    WinRegistryReload();
  }
  static void SetText(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and includes the closing zero: "after" takes 5 * 2 + 2 = 12.
    ASSERT_EQ(WinRegSetValue(root, path, name, REG_SZ, text.c_str(), DWORD(text.size() * 2 + 2)), 0);
  }
  static std::u16string Read(HKEY root, const char16_t* path, const char16_t* name) {
    TPCString p(path), n(name), text;
    hostio::TPCReg top(root), key;
    EXPECT_EQ(key.Open(&top, &p, KEY_READ), 0);
    EXPECT_EQ(key.Query(&n, &text, 256), 0);
    return Path(text);
  }
  // What the controller names, in order, up to its end.
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> out;
    // The execution is passed where an item would go; this helper asks for names alone and fetches
    // no hive.
    EXPECT_EQ(local->send("RFet"_fc, execution), 0);
    // The limit keeps a controller that does not report its end from hanging the test.
    for (int i = 0; i < 20; ++i) {
      RegFileInfo info;
      EXPECT_EQ(local->send("REnm"_fc, &info), 0);
      if (info.m_result) {
        EXPECT_EQ(info.m_result, hostio::kEnumEnd);
        break;
      }
      out.push_back(Path(info.m_aSubkey) + u"=" + Path(info.m_aOrigFileLoc.Path()));
    }
    local->send("RFet"_fc, nullptr);
    return out;
  }
  bool TempHoldsWorkFiles() {
    // Work files are recognised by REG in their names, and grep exits with 0 when it finds one.
    const std::string cmd = "ls '" + vol_ + "/tmp' | grep -q REG";
    return system(cmd.c_str()) == 0;
  }

  ModuleData* local = nullptr;
  hostio::HIOProc savedUsers = nullptr, savedFree = nullptr;
};

TEST_F(RegLocTest, Windows9xGivesItsTwoFiles) {
  // This has to come before the enumeration, as the controller's choice of hives depends on it. On
  // this system no helper is installed either.
  SetNT(false);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"HKEY_LOCAL_MACHINE=T:\\WINNT\\system.dat",
                                                  u"HKEY_USERS=T:\\WINNT\\user.dat"}));
  EXPECT_EQ(installs, 0);
}

TEST_F(RegLocTest, BackupAndRestoreThroughTheLocalRegistry) {
  // The hive list gives device paths for the system hives, while the profile list gives a drive
  // path for the account's folder; the controller has to find the files from both.
  const char16_t* list = u"SYSTEM\\CurrentControlSet\\Control\\HiveList";
  SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\MACHINE\\SOFTWARE",
          u"\\Device\\HarddiskVolume1\\WINNT\\System32\\Config\\SOFTWARE");
  SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\USER\\.DEFAULT",
          u"\\Device\\HarddiskVolume1\\WINNT\\System32\\Config\\DEFAULT");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-22-1-0",
          u"ProfileImagePath", u"T:\\Docs\\root");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V", u"before");
  // The hive files hold plain text, which is enough here: the backup is checked for carrying these
  // bytes unchanged.
  Put("WINNT/system32/config/software", "running hive");
  Put("WINNT/system32/config/default", "default user");
  // The account's own hive is missing; its class hive is there.
  ASSERT_EQ(system(("mkdir -p '" + vol_ + "/Docs/root/Local Settings/Application Data/Microsoft/Windows'").c_str()), 0);
  Put("Docs/root/Local Settings/Application Data/Microsoft/Windows/UsrClass.Dat", "classes");

  ASSERT_EQ(Backup(local), 0);
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(T().errors, (std::vector<std::string>{
                            "The registry of user S-1-22-1-0 could not be saved (error -1101); it is not in the backup."}));
  EXPECT_FALSE(TempHoldsWorkFiles());
  const Bytes header = Element(1);
  ASSERT_EQ(header.size(), 64u);
  // Four hives are tried: SOFTWARE, the account's own, its class hive and .DEFAULT. The account's
  // own fails, so three are counted.
  EXPECT_EQ(GetLE32(header.data() + kRegHdrCount), 3u);
  // The element number is read from the header and the chunk number below from the entry, so this
  // test follows the file's own references.
  const Bytes table = Element(int32_t(GetLE32(header.data() + kRegHdrTable)));
  ASSERT_EQ(table.size(), 3 * kRegItemSize);
  std::vector<std::pair<std::u16string, uint32_t>> items;
  for (size_t i = 0; i < 3; ++i) {
    std::u16string name;
    for (size_t at = i * kRegItemSize; GetLE16(table.data() + at); at += 2) name.push_back(GetLE16(table.data() + at));
    items.push_back({name, GetLE32(table.data() + i * kRegItemSize + kRegItemKind)});
  }
  EXPECT_EQ(items, (std::vector<std::pair<std::u16string, uint32_t>>{
                       {u"SOFTWARE", 2}, {u"S-1-22-1-0_Classes", 1}, {u".DEFAULT", 0}}));
  EXPECT_EQ(Chunk(kRegHiveChunk, int32_t(GetLE32(table.data() + 2 * kRegItemSize + kRegItemChunk))),
            Bytes({'d', 'e', 'f', 'a', 'u', 'l', 't', ' ', 'u', 's', 'e', 'r'}));

  // Changed after the backup: the system hive waits for the next start.
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V", u"after");
  T() = Told();
  int32_t restart = 0;
  ASSERT_EQ(Restore(local, &restart), 0);
  EXPECT_TRUE(T().errors.empty());
  EXPECT_EQ(restart, 1);
  // The running registry must still show the later value; the saved one takes over at the
  // simulated start.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V"), u"after");
  WinSimulateReboot();
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V"), u"before");
}

TEST_F(RegLocTest, RestoreDataWithAGapOrAWrongSizeIsDropped) {
  // In the first case 3 bytes arrive at offset 1 with nothing before them, a gap, which gives flag
  // 4. In the second 3 bytes arrive at offset 0 where 4 were announced, which gives flag 8.
  struct Case {
    uint32_t offset, announced, flags;
  } cases[] = {{1, 3, 4}, {0, 4, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ModuleData* x = NewItem();
    EXPECT_EQ(local->send("RDmp"_fc, x), 0);
    TPCString sys(u"T:\\WINNT"), to(u"T:\\other");
    TPCFolderLoc s, t;
    s.SetPath(&sys);
    t.SetPath(&to);
    EXPECT_EQ(local->send("RSOS"_fc, 1, &s, &t), 0);
    RegFData d;
    d.m_hiveKind = hostio::kHiveUser;
    d.m_size = c.announced;
    d.m_aSubkey = u"S-1-5-21-7";
    TPCString p(u"T:\\Docs\\u\\NTUSER.DAT");
    d.m_aOrigFileloc.SetPath(&p);
    RegFileInfo info;
    EXPECT_EQ(local->send("RDRt"_fc, &d, &info), 0);
    // This field carries the offset of the data within the hive.
    d.m_reserved = c.offset;
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(local->send("RDDa"_fc, &d, bytes, uint32_t(3)), 0);
    // The close call itself succeeds; the failure is told in m_flags alone.
    EXPECT_EQ(local->send("RDCl"_fc, &d), 0);
    EXPECT_EQ(d.m_flags, c.flags);
    // The session is ended before the item given to it is disposed of.
    EXPECT_EQ(local->send("RDmp"_fc, nullptr), 0);
    x->send("Dspo"_fc);
    EXPECT_FALSE(TempHoldsWorkFiles());
    // Dropped data must not leave even the destination folder behind.
    EXPECT_FALSE(Exists("other"));
  }
}

}  // namespace

namespace {

TEST_F(RegLocTest, AHiveCutShortLeavesNoWorkFile) {
  ModuleData* x = NewItem();
  ASSERT_EQ(local->send("RDmp"_fc, x), 0);
  RegFData d;
  // Three bytes are announced and two are sent below, and no 'RDCl' follows, as when a restore
  // stops in the middle of a hive.
  d.m_size = 3;
  RegFileInfo info;
  ASSERT_EQ(local->send("RDRt"_fc, &d, &info), 0);
  const uint8_t bytes[2] = {1, 2};
  ASSERT_EQ(local->send("RDDa"_fc, &d, bytes, uint32_t(2)), 0);
  EXPECT_TRUE(TempHoldsWorkFiles());
  // Ending the session has to remove the work file of a hive that is still open, since no close
  // will come to do it.
  EXPECT_EQ(local->send("RDmp"_fc, nullptr), 0);
  EXPECT_FALSE(TempHoldsWorkFiles());
  x->send("Dspo"_fc);
}

}  // namespace
