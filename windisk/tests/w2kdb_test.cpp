// The system database item over a scripted controller: the database folder and
// its state file against hand-built bytes, a backup restored file by file, a
// leftover folder of the name, a path too long for an entry, offline services,
// a backup without the database, damaged state files and failed files.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostio/fsnode.h"
#include "hostio/regrecords.h"
#include "pcvloc_fixture.h"
#include "windisk/w2kdb.h"

namespace {

using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::Win2DbFData;
using hostio::Win2DbFileInfo;
using Bytes = std::vector<uint8_t>;

// ---- the execution: what it is told ----

struct Told {
  uint32_t sel;
  std::string text;
};
std::vector<Told>& ToldList() {
  static std::vector<Told> t;
  return t;
}
// Shared by the two handlers below. A handler is not told which message it serves, so each passes
// its own selector as the last argument.
intptr_t exTell(ModuleData*, intptr_t, const TString* format, intptr_t a, intptr_t b, intptr_t c, uint32_t sel) {
  TString text;
  const intptr_t words[kMsgWords] = {a, b, c};
  text.SPrintf(*format, words);
  ToldList().push_back({sel, text.ToUtf8()});
  return 0;
}
intptr_t exError(ModuleData* s, intptr_t cls, const TString* f, intptr_t a, intptr_t b, intptr_t c) {
  return exTell(s, cls, f, a, b, c, "EnEf"_fc);
}
intptr_t exLog(ModuleData* s, intptr_t cls, const TString* f, intptr_t a, intptr_t b, intptr_t c) {
  return exTell(s, cls, f, a, b, c, "EnLf"_fc);
}
intptr_t exQuiet(ModuleData*) { return 0; }
// Unlike errors and log lines, EnPb is answered without being recorded, so it does not count in
// ToldList().
ClassData* ExecClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnEf"_fc, Hnd<exError>);
    ModDefine(c, "EnLf"_fc, Hnd<exLog>);
    ModDefine(c, "EnPb"_fc, Hnd<exQuiet>);
    return c;
  }();
  return cls;
}

// ---- a scripted controller ----

struct DbFile {
  std::u16string path;
  uint32_t kind;
  uint16_t kindChar;
  std::string bytes;
};
// What the item sent for one file of a restore. The size is the one announced by WDRt and bytes is
// what really arrived, kept apart so that a test can compare them; closed is set by WDCl.
struct Received {
  std::u16string path;
  uint32_t kind;
  uint64_t size;
  std::string bytes;
  bool closed = false;
};
// Both the orders for the controller and the record of what it was asked. The indexes failFile,
// lostFile, resultAt and requested use -1 for none. SetUp replaces the whole object, so a test
// sets just what differs from a plain success.
struct Script {
  int fetchAnswer = 0;             // 'WFet' with an item
  std::u16string windows = u"T:\\WINNT";
  std::vector<DbFile> files;
  int failFile = -1, failCode = 0;  // a file whose read fails
  int lostFile = -1;                 // a file whose controller counts a byte it never handed on
  // Restore.
  std::u16string savedWindows, restoreTo;
  std::vector<Received> got;
  int resultAt = -1, resultCode = 0;  // a file answered with this result
  uint32_t flagsAll = 0;              // flags of every file's result
  std::vector<std::string> calls;
  std::vector<int32_t> completes;
  // The request being served.
  ModuleData* item = nullptr;
  // The controller's own copy of the request, whose m_transferred and m_result change as the file
  // is served.
  Win2DbFData fd;
  size_t served = 0;
  int requested = -1;
};
Script& Sc() {
  static Script s;
  return s;
}
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// A null item ends the fetch and is recorded as WFet0. The item is kept even when fetchAnswer is a
// failure.
intptr_t ctFetch(ModuleData*, ModuleData* item) {
  Sc().calls.push_back(item ? "WFet" : "WFet0");
  if (!item) return 0;
  Sc().item = item;
  return Sc().fetchAnswer;
}
intptr_t ctOS(ModuleData*, TPCFolderLoc* out) {
  TPCString p(Sc().windows.c_str());
  return out->SetPath(&p);
}
// The index starts at 0, and kW2dbEnd at the first index past the list tells the item to stop.
// With no files that is the answer to the first call.
intptr_t ctEnum(ModuleData*, uint32_t index, Win2DbFileInfo* info) {
  if (index >= Sc().files.size()) return kW2dbEnd;
  const DbFile& f = Sc().files[index];
  info->m_result = 0;
  info->m_size = f.bytes.size();
  info->m_fileKind = f.kind;
  info->m_kindChar = f.kindChar;
  info->m_filePath = TPCString(f.path.c_str());
  return 0;
}
// Takes one request at a time and answers -1 while one is open. It just notes the file; the bytes
// move in ctPoll. A path not in the list is accepted too, but leaves requested at -1, so the next
// poll does nothing.
intptr_t ctFetchFile(ModuleData*, const Win2DbFData* fd) {
  if (Sc().requested >= 0) return -1;
  Sc().fd = *fd;
  for (size_t i = 0; i < Sc().files.size(); ++i)
    if (Sc().files[i].path == U(fd->m_filePath)) Sc().requested = int(i);
  return 0;
}
// Serves the whole open request in one call: WRdB starts the file, WRdA announces all its bytes,
// WRdE ends it, and the first answer other than 0 skips the rest. An empty file still goes through
// all three, with a count of 0.
intptr_t ctPoll(ModuleData*) {
  if (Sc().requested < 0) return 0;
  const DbFile& f = Sc().files[size_t(Sc().requested)];
  Win2DbFileInfo info;
  info.m_size = f.bytes.size();
  info.m_filePath = TPCString(f.path.c_str());
  Sc().served = 0;
  Sc().fd.m_transferred = 0;
  int r = int(Sc().item->send("WRdB"_fc, &Sc().fd, &info));
  if (r == 0) {
    r = int(Sc().item->send("WRdA"_fc, &Sc().fd, uint32_t(f.bytes.size()), uint32_t(0)));
    if (r == 0) r = int(Sc().item->send("WRdE"_fc, &Sc().fd));
  }
  // Cleared last, because ctData finds the file through it while the item handles WRdA. It is
  // cleared after a failure too, so that a new request can be made.
  Sc().requested = -1;
  return r;
}
// count holds the room in the buffer on entry and the bytes given on return. For a file of 4 bytes
// and room for 3, the calls give 3, then 1, then 0.
intptr_t ctData(ModuleData*, unsigned char* buffer, uint32_t* count) {
  const DbFile& f = Sc().files[size_t(Sc().requested)];
  // The failure is both answered and left in the request's m_result, and no bytes are given.
  if (Sc().requested == Sc().failFile) {
    Sc().fd.m_result = Sc().failCode;
    *count = 0;
    return Sc().failCode;
  }
  const size_t n = std::min<size_t>(*count, f.bytes.size() - Sc().served);
  std::memcpy(buffer, f.bytes.data() + Sc().served, n);
  Sc().served += n;
  Sc().fd.m_transferred += n;  // as the controllers count what they hand on
  // Makes the count run ahead of the data: 4 bytes handed over in one piece are counted as 5. An
  // empty piece adds nothing.
  if (Sc().requested == Sc().lostFile && n) ++Sc().fd.m_transferred;
  *count = uint32_t(n);
  return 0;
}
// Starts a restore with an item and ends it with null. The null call leaves the item in place and
// is seen in the calls as WDmp0.
intptr_t ctDump(ModuleData*, ModuleData* item) {
  Sc().calls.push_back(item ? "WDmp" : "WDmp0");
  if (item) Sc().item = item;
  return 0;
}
intptr_t ctSetOS(ModuleData*, const TPCFolderLoc* saved, const TPCFolderLoc* to) {
  Sc().savedWindows = U(saved->Path());
  Sc().restoreTo = to ? U(to->Path()) : u"";
  return 0;
}
// Opens a new record, which ctWrite and ctClose then find as the last one. So WDRt has to come
// before the data of each file.
intptr_t ctRetrieve(ModuleData*, const Win2DbFData* fd, const Win2DbFileInfo* info) {
  EXPECT_EQ(fd->m_size, info->m_size);
  Sc().got.push_back({U(fd->m_filePath), fd->m_fileKind, fd->m_size, {}});
  return 0;
}
intptr_t ctWrite(ModuleData*, const Win2DbFData* fd, const unsigned char* data, uint32_t n) {
  Received& r = Sc().got.back();
  // The count is that of the bytes before this piece: 0 for the first, and after a piece of 100
  // bytes it must be 100. A lost or repeated piece shows up here.
  EXPECT_EQ(fd->m_transferred, r.bytes.size());
  r.bytes.append(reinterpret_cast<const char*>(data), n);
  return 0;
}
// The result goes back to the item through WDFR, while the message itself answers 0. It is a copy
// of the caller's record, so a failure set here reaches the item by that message alone.
intptr_t ctClose(ModuleData*, Win2DbFData* fd) {
  Sc().got.back().closed = true;
  Win2DbFData result = *fd;
  result.m_flags = Sc().flagsAll;
  // The current file is the last one in got, so its index is the size less one. With resultAt at
  // -1 no file matches, since got holds at least one here.
  if (int(Sc().got.size()) - 1 == Sc().resultAt) result.m_result = Sc().resultCode;
  Sc().item->send("WDFR"_fc, &result);
  return 0;
}
intptr_t ctFlush(ModuleData*) {
  Sc().calls.push_back("WDFl");
  return 0;
}
intptr_t ctComplete(ModuleData*, int32_t value) {
  Sc().completes.push_back(value);
  return 0;
}
ClassData* ControllerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "WFet"_fc, Hnd<ctFetch>);
    ModDefine(c, "WGOS"_fc, Hnd<ctOS>);
    ModDefine(c, "WEnm"_fc, Hnd<ctEnum>);
    ModDefine(c, "WFFi"_fc, Hnd<ctFetchFile>);
    ModDefine(c, "WFPo"_fc, Hnd<ctPoll>);
    ModDefine(c, "WFDa"_fc, Hnd<ctData>);
    ModDefine(c, "WDmp"_fc, Hnd<ctDump>);
    ModDefine(c, "WSOS"_fc, Hnd<ctSetOS>);
    ModDefine(c, "WDRt"_fc, Hnd<ctRetrieve>);
    ModDefine(c, "WDDa"_fc, Hnd<ctWrite>);
    ModDefine(c, "WDCl"_fc, Hnd<ctClose>);
    ModDefine(c, "WDFl"_fc, Hnd<ctFlush>);
    ModDefine(c, "WRCm"_fc, Hnd<ctComplete>);
    return c;
  }();
  return cls;
}

// The i / 253 term keeps the pattern from repeating every 256 bytes, so a block put in the wrong
// place is noticed. With seed 3, byte 0 is 3 and byte 256 is 1792 + 1 + 3 = 1796, which is 4 as a
// byte; without the term both would be 3.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 253 + seed);
  return s;
}

// Appends UTF-16 with the low byte first and a two-byte zero at the end: u"T" gives 54 00 00 00.
void Le16(Bytes* b, const std::u16string& s) {
  for (char16_t c : s) b->push_back(uint8_t(c)), b->push_back(uint8_t(c >> 8));
  b->push_back(0), b->push_back(0);
}
// Low byte first, so 5 gives 05 00 00 00 whatever the byte order of the machine.
void Le32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

class Win2DbTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    // The script is global, so a fresh one is needed here or the files and failures of the last
    // test would still apply.
    Sc() = Script();
    ToldList().clear();
    execution = NewOf(ExecClass());
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
    controller = NewOf(ControllerClass());
    ASSERT_EQ(mkdir((vol_ + "/dest").c_str(), 0755), 0);
  }
  void TearDown() override {
    controller->send("Dspo"_fc);
    Undefine("TFrt"_fc, "DExc"_fc);
    execution->send("Dspo"_fc);
    VLocTest::TearDown();
  }
  static TPCFolderLoc Folder(const char16_t* path) {
    TPCFolderLoc f;
    TPCString p(path);
    f.SetPath(&p);
    return f;
  }
  ModuleData* Item() {
    ModuleData* item = FromWord<ModuleData*>(SpineLookup(kWin2DbSig)->send("New "_fc));
    EXPECT_EQ(item->send("Setu"_fc), 0);
    return item;
  }
  intptr_t Backup(int kind) {
    ModuleData* item = Item();
    const TPCFolderLoc dest = Folder(u"T:\\dest");
    const intptr_t r = item->send("WdBa"_fc, kind, controller, &dest);
    item->send("Dspo"_fc);
    return r;
  }
  // Takes up what Backup left in T:\dest. The controller is the fixture's own, so its record still
  // holds the calls of the backup unless the test clears them.
  intptr_t Restore(int kind, int32_t* restart, int noRecord = 0) {
    ModuleData* item = Item();
    const TPCFolderLoc from = Folder(u"T:\\dest"), to = Folder(u"T:\\");
    const intptr_t r = item->send("WdRe"_fc, kind, 3, controller, &from, &to, restart, noRecord);
    item->send("Dspo"_fc);
    return r;
  }
  // The state file's element table, as the chunk file holds it.
  std::unique_ptr<TMemory> Table(const std::string& rel) {
    TFile f;
    const TFileLoc loc(TString::FromUtf8(vol_ + "/" + rel));
    EXPECT_EQ(f.Open(&loc, kFileRead), 0);
    ChunkManager cm;
    EXPECT_EQ(cm.CHOpenRef(&f), 0);
    TMemory* m = nullptr;
    EXPECT_EQ(cm.CHGetChunk(kW2dbChunkType, kW2dbChunkId, &m), 0);
    // Detaching takes the chunk out of the manager's hands, so that it outlives cm and belongs to
    // the returned pointer. A chunk that was not found gives a null pointer.
    if (m) cm.CHDetachChunk(m);
    return std::unique_ptr<TMemory>(m);
  }
  // Copies the bytes out. An element that is missing gives an empty vector, the same as one of
  // length 0.
  static Bytes Element(TMemory* m, int32_t n) {
    ElementSpace es(m);
    uint32_t size = 0;
    const auto* p = static_cast<const uint8_t*>(es.LmGet(n, &size));
    return p ? Bytes(p, p + size) : Bytes();
  }
  // Rewrites the state file's element table with fn applied.
  void Damage(const std::string& rel, void (*fn)(TMemory*)) {
    TFile f;
    const TFileLoc loc(TString::FromUtf8(vol_ + "/" + rel));
    ASSERT_EQ(f.Open(&loc, kFileReadWrite), 0);
    ChunkManager cm;
    ASSERT_EQ(cm.CHOpenRef(&f), 0);
    TMemory* m = nullptr;
    ASSERT_EQ(cm.CHGetChunk(kW2dbChunkType, kW2dbChunkId, &m), 0);
    fn(m);
    ASSERT_EQ(cm.CHStoreChunk(m), 0);
    ASSERT_EQ(cm.CHSave(), 0);
  }
  bool ToldHas(uint32_t sel, const std::string& part) const {
    for (const Told& t : ToldList())
      if (t.sel == sel && t.text.find(part) != std::string::npos) return true;
    return false;
  }

  ModuleData* execution = nullptr;
  ModuleData* controller = nullptr;
};

TEST_F(Win2DbTest, ComBackupMakesTheFolderAndAStateFileOfTheseBytes) {
  Sc().files = {{u"T:\\WINNT\\KstRegDb.dat", hostio::kDbComPlus, 0, "COM+ catalog"}};
  ASSERT_EQ(Backup(4), 0);
  EXPECT_EQ(Get("dest/KstComRg/KstRegDb.dat"), "COM+ catalog");
  // The fetch is closed with a null item after the last file, and a backup sends none of the
  // recorded restore messages.
  EXPECT_EQ(Sc().calls, (std::vector<std::string>{"WFet", "WFet0"}));
  auto table = Table("dest/KstComRg/KstComRg.dat");
  ASSERT_TRUE(table);
  ElementSpace es(table.get());
  ASSERT_EQ(es.LmCount(), 3);
  Bytes header = {0x2E, 0x73, 0x44, 0x41, 0x00, 0x01, 0x00, 0x01,  // 'ADs.', 256, 256
                  0x02, 0x00, 0x00, 0x00,                          // the Windows folder: element 2
                  0x03, 0x00, 0x00, 0x00,                          // the file table: element 3
                  0x01, 0x00, 0x00, 0x00};                         // one file
  // The fields above fill the first 20 bytes; the rest of the header has to be zero up to
  // kW2dbHeaderSize.
  header.resize(kW2dbHeaderSize, 0);
  EXPECT_EQ(Element(table.get(), 1), header);
  Bytes windows;
  Le16(&windows, u"T:\\WINNT");
  EXPECT_EQ(Element(table.get(), 2), windows);
  Bytes entry;
  Le32(&entry, 5);
  Le32(&entry, 0);
  // The path begins at byte 8 of the entry, after two 32-bit words. What follows its terminator
  // must be zero, so that no stray memory gets into the file.
  Le16(&entry, u"T:\\WINNT\\KstRegDb.dat");
  entry.resize(kW2dbEntrySize, 0);
  EXPECT_EQ(Element(table.get(), 3), entry);
  EXPECT_TRUE(ToldList().empty());
}

TEST_F(Win2DbTest, ABackupComesBackFileByFileInItsOrder) {
  // A short file, a long one and an empty one. 150001 is odd, so the long one cannot be a whole
  // number of pieces of any even size. The empty log still has to be announced and closed.
  Sc().files = {{u"\\\\SRV\\T$\\WINNT\\KstExpTk.dat", hostio::kDbExpiryToken, 0, "TOKEN"},
                {u"\\\\SRV\\T$\\ntds\\ntds.dit", hostio::kDbDatabase, 0x40, Pattern(150001, 3)},
                {u"\\\\SRV\\T$\\ntds\\edb00001.log", hostio::kDbLog, 0x41, ""}};
  ASSERT_EQ(Backup(1), 0);
  EXPECT_EQ(Get("dest/KstActDr/ntds.dit"), Sc().files[1].bytes);
  int32_t restart = 0;
  // Drops the calls of the backup, so the list compared below is that of the restore alone.
  Sc().calls.clear();
  Sc().flagsAll = hostio::kItemAtNextBoot;
  ASSERT_EQ(Restore(1, &restart), 0);
  EXPECT_EQ(Sc().savedWindows, u"T:\\WINNT");
  EXPECT_EQ(Sc().restoreTo, u"T:");
  ASSERT_EQ(Sc().got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Sc().got[i].path, Sc().files[i].path);
    EXPECT_EQ(Sc().got[i].kind, Sc().files[i].kind);
    EXPECT_EQ(Sc().got[i].size, Sc().files[i].bytes.size());
    EXPECT_EQ(Sc().got[i].bytes, Sc().files[i].bytes);
    EXPECT_TRUE(Sc().got[i].closed);
  }
  // WDFl comes once, after the last file and before the item is taken back.
  EXPECT_EQ(Sc().calls, (std::vector<std::string>{"WDmp", "WDFl", "WDmp0"}));
  EXPECT_EQ(Sc().completes, (std::vector<int32_t>{0}));
  // The flag kItemAtNextBoot in the files' results is what turns restart from 0 to 1 here.
  EXPECT_EQ(restart, 1);
  EXPECT_TRUE(ToldList().empty());
}

TEST_F(Win2DbTest, ALeftoverOfTheNameIsReplacedNotSuffixed) {
  ASSERT_EQ(mkdir((vol_ + "/dest/KstComRg").c_str(), 0755), 0);
  // A file that is not in the new backup, so finding it afterwards would mean the old folder was
  // reused.
  Put("dest/KstComRg/stale", "old");
  Sc().files = {{u"T:\\WINNT\\KstRegDb.dat", hostio::kDbComPlus, 0, "new"}};
  ASSERT_EQ(Backup(4), 0);
  EXPECT_FALSE(Exists("dest/KstComRg/stale"));
  EXPECT_FALSE(Exists("dest/KstComRg-1"));
  EXPECT_EQ(Get("dest/KstComRg/KstRegDb.dat"), "new");
}

TEST_F(Win2DbTest, APathLongerThanAnEntryFailsTheBackup) {
  std::u16string path = u"T:\\";
  // path.size() is 3 at this point, so 709 letters are added and the path is 712 units long, 1426
  // bytes with its terminator. The file need not exist, as its byte comes from the script.
  path += std::u16string(712 - path.size(), u'a');
  Sc().files = {{path, hostio::kDbDatabase, 0x40, "x"}};
  EXPECT_EQ(Backup(2), hostio::kHioPathTooLong);
  EXPECT_TRUE(ToldHas("EnEf"_fc, "Certificate Services"));
  EXPECT_FALSE(Exists("dest/KstCertS"));
}

TEST_F(Win2DbTest, OfflineServicesAreNamedButNotCom) {
  struct Case {
    int kind;
    const char* told;  // nullptr: nothing told
  };
  for (const Case& c : {Case{1, "Active Directory is offline"}, Case{2, "Certificate Services is offline"},
                        Case{4, nullptr}}) {
    SCOPED_TRACE(c.kind);
    // Each round starts with an empty list, otherwise the line of the round before would be
    // counted again.
    ToldList().clear();
    Sc().fetchAnswer = kW2dbOffline;
    EXPECT_EQ(Backup(c.kind), kW2dbOffline);
    if (c.told) {
      ASSERT_EQ(ToldList().size(), 1u);
      EXPECT_NE(ToldList()[0].text.find(c.told), std::string::npos) << ToldList()[0].text;
    } else {
      EXPECT_TRUE(ToldList().empty());
    }
    // The refusal comes before any file, and no folder of the kind's name may be left behind.
    EXPECT_FALSE(Exists(std::string("dest/") + (c.kind == 1 ? "KstActDr" : c.kind == 2 ? "KstCertS" : "KstComRg")));
  }
}

TEST_F(Win2DbTest, AFileThatFailsToReadFailsTheBackupAndLeavesNoFolder) {
  Sc().files = {{u"T:\\a.dit", hostio::kDbDatabase, 0x40, "aaaa"}, {u"T:\\b.log", hostio::kDbLog, 0x41, "bbbb"}};
  // The second file fails, so a.dit has already been read in full when the whole folder has to go.
  Sc().failFile = 1;
  Sc().failCode = -1110;
  EXPECT_EQ(Backup(1), -1110);
  EXPECT_TRUE(ToldHas("EnEf"_fc, "b.log"));
  EXPECT_FALSE(Exists("dest/KstActDr"));
  // The fetch is closed after a failure as well, so the controller is not left with the item.
  EXPECT_EQ(Sc().calls.back(), "WFet0");
}

// A file that reaches the item shorter than the controller read it fails the backup.
TEST_F(Win2DbTest, AFileThatArrivesShortFailsTheBackupAndLeavesNoFolder) {
  Sc().files = {{u"T:\\a.dit", hostio::kDbDatabase, 0x40, "aaaa"}, {u"T:\\b.log", hostio::kDbLog, 0x41, "bbbb"}};
  Sc().lostFile = 1;
  EXPECT_EQ(Backup(1), kW2dbBadFile);
  EXPECT_TRUE(ToldHas("EnEf"_fc, "b.log"));
  EXPECT_FALSE(Exists("dest/KstActDr"));
}

TEST_F(Win2DbTest, ABackupWithoutTheDatabaseRestoresNothingWithOneLine) {
  int32_t restart = 0;
  // A missing database is no failure: the answer is 0, and a single log line tells of it.
  EXPECT_EQ(Restore(2, &restart), 0);
  ASSERT_EQ(ToldList().size(), 1u);
  EXPECT_EQ(ToldList()[0].sel, "EnLf"_fc);
  // With noRecord set to 1 the log line is left out as well, so the count stays at 1.
  EXPECT_EQ(Restore(2, &restart, 1), 0);
  EXPECT_EQ(ToldList().size(), 1u);
  EXPECT_TRUE(Sc().got.empty());
  // A folder without its state file is as absent.
  ASSERT_EQ(mkdir((vol_ + "/dest/KstCertS").c_str(), 0755), 0);
  EXPECT_EQ(Restore(2, &restart), 0);
  EXPECT_EQ(ToldList().size(), 2u);
  EXPECT_TRUE(Sc().got.empty());
}

// Three ways to spoil the table: the last byte of the header's four-byte tag becomes X, the header
// is one byte too short, and element 2, the Windows folder the header refers to, is removed.
void OtherTag(TMemory* m) { static_cast<uint8_t*>(ElementSpace(m).LmGet(1))[3] = 'X'; }
void ShortHeader(TMemory* m) { ElementSpace(m).LmSet(1, kW2dbHeaderSize - 1); }
void NoWindows(TMemory* m) { ElementSpace(m).LmRemove(2); }

TEST_F(Win2DbTest, ADamagedStateFileIsRefusedAndNothingIsRestored) {
  Sc().files = {{u"T:\\WINNT\\KstRegDb.dat", hostio::kDbComPlus, 0, "COM+"}};
  ASSERT_EQ(Backup(4), 0);
  const std::string state = "dest/KstComRg/KstComRg.dat";
  const std::string good = Get(state);
  for (void (*fn)(TMemory*) : {OtherTag, ShortHeader, NoWindows}) {
    // Puts back the intact file first, so each round tests one kind of damage and not the sum of
    // them.
    Put(state, good);
    Damage(state, fn);
    Sc().got.clear();
    Sc().completes.clear();
    ToldList().clear();
    int32_t restart = 0;
    EXPECT_EQ(Restore(4, &restart), -1);
    EXPECT_TRUE(Sc().got.empty());
    // The controller is told of the end even when no file was sent, with -1 for a failure.
    EXPECT_EQ(Sc().completes, (std::vector<int32_t>{-1}));
    EXPECT_TRUE(ToldHas("EnEf"_fc, "could not be restored"));
  }
  // A cut file is refused by its checks.
  Put(state, good.substr(0, good.size() - 40));
  Sc().completes.clear();
  int32_t restart = 0;
  EXPECT_NE(Restore(4, &restart), 0);
  EXPECT_TRUE(Sc().got.empty());
}

TEST_F(Win2DbTest, AFileTheControllerFailsEndsTheRestore) {
  Sc().files = {{u"T:\\a.dit", hostio::kDbDatabase, 0x40, "aaaa"}, {u"T:\\b.log", hostio::kDbLog, 0x41, "bbbb"}};
  ASSERT_EQ(Backup(1), 0);
  // The first file's messages are all answered with 0, so the failure arrives through WDFR alone,
  // and the item has to look there before it goes on.
  Sc().resultAt = 0;
  Sc().resultCode = -2350;
  int32_t restart = 0;
  EXPECT_EQ(Restore(1, &restart), -2350);
  // The second file was not even announced, and restart keeps the 0 it was given.
  EXPECT_EQ(Sc().got.size(), 1u);
  EXPECT_EQ(Sc().completes, (std::vector<int32_t>{-1}));
  EXPECT_TRUE(ToldHas("EnEf"_fc, "a.dit"));
  EXPECT_EQ(restart, 0);
}

}  // namespace
