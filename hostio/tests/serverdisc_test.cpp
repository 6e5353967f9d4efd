// Share-based disconnect over an in-memory server table: warnings, deadlines,
// removing and giving back shares, the Macintosh file service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "hostio/folderloc.h"
#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"
#include "logsink.h"
#include "windows/winsvc.h"
#include "windows/winsys.h"

using namespace hostio;

namespace {

// Copies by length, so the result compares with plain UTF-16 literals.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// This server's shares, sessions and open files as the tests set them, and
// what the procedure did to them.
struct ServerTable {
  struct Session {
    std::u16string client;
    uint32_t opens;
  };
  static inline std::vector<std::u16string> shares;  // live share names
  static inline std::vector<Session> sessions;
  static inline std::vector<std::u16string> warned;    // computers sent a message
  static inline std::u16string lastMessage;
  static inline uint32_t openFiles = 0;
  static inline std::u16string refuseAdd;  // this share cannot be added back
  // Records handed out by Record and not yet given to Free. TearDown expects 0, which catches a
  // leak above it and a double release below.
  static inline int liveRecords = 0;
  // Memory behind the pointer SessionEnum returns. The table owns it, so Free must leave it alone.
  static inline std::vector<SessionInfo1> batch;
  static inline std::vector<std::u16string> clientNames;

  // Leaves liveRecords as it is, because clearing the table does not release records a dictionary
  // may still hold.
  static void Clear() {
    shares.clear();
    sessions.clear();
    warned.clear();
    lastMessage.clear();
    openFiles = 0;
    refuseAdd.clear();
  }
  // A record as the server hands out for share name (freed through Free).
  static intptr_t Record(const char16_t* name) {
    // Zero-initialised, so fields other than the name read as zero or null.
    auto* r = new ShareInfo502{};
    r->netname = new char16_t[std::char_traits<char16_t>::length(name) + 1];
    std::char_traits<char16_t>::copy(r->netname, name, std::char_traits<char16_t>::length(name) + 1);
    ++liveRecords;
    return reinterpret_cast<intptr_t>(r);
  }

  // The functions from here on are called through HIOProc casts. The compiler cannot check the
  // arguments, so each parameter list has to match what the caller passes.
  static DWORD SessionEnum(const char16_t*, const char16_t*, const char16_t*, DWORD level, void** buf,
                           DWORD, DWORD* read, DWORD* total, DWORD* resume) {
    if (level != 1) return 124;
    clientNames.clear();
    // All names are stored before any pointer is taken below; a later push_back could move the
    // strings and leave clientName dangling.
    for (const Session& s : sessions) clientNames.push_back(s.client);
    batch.assign(sessions.size(), SessionInfo1{});
    for (size_t i = 0; i < sessions.size(); ++i) {
      batch[i].clientName = clientNames[i].data();
      batch[i].openFiles = sessions[i].opens;
    }
    *buf = batch.data();
    *read = *total = DWORD(batch.size());
    *resume = 0;
    return 0;
  }
  static DWORD MessageSend(const char16_t*, const char16_t* to, const char16_t*, const void* text,
                           DWORD bytes) {
    // Noted before the result is decided, so a computer whose send fails still counts as warned.
    warned.push_back(to);
    // The size arrives in bytes and the text is UTF-16, hence half as many units.
    lastMessage.assign(static_cast<const char16_t*>(text), bytes / 2);
    return to == std::u16string(u"GONE") ? 2273 : 0;  // a failed send is ignored
  }
  static DWORD FileEnum(const char16_t*, const char16_t*, const char16_t*, DWORD, void** buf, DWORD,
                        DWORD* read, DWORD* total, DWORD*) {
    *buf = nullptr;
    *read = *total = openFiles;
    // Only the counts are filled in; no file records come with them.
    return 0;
  }
  static DWORD ShareDel(const char16_t*, const char16_t* name, DWORD) {
    auto it = std::find(shares.begin(), shares.end(), name);
    if (it == shares.end()) return 2310;  // no such share
    shares.erase(it);
    return 0;
  }
  static DWORD ShareAdd(const char16_t*, DWORD level, void* record, uint32_t*) {
    std::u16string name = static_cast<ShareInfo502*>(record)->netname;
    if (level != 502 || name == refuseAdd) return 5;
    // A share that is still live cannot be added twice; a cancel before any forcing meets this
    // answer.
    if (std::find(shares.begin(), shares.end(), name) != shares.end()) return 2118;
    shares.push_back(name);
    return 0;
  }
  static DWORD Free(void* p) {
    // The session batch is static storage and is not deleted; other pointers are taken to come
    // from Record.
    if (p == batch.data()) return 0;
    auto* r = static_cast<ShareInfo502*>(p);
    delete[] r->netname;
    delete r;
    --liveRecords;
    return 0;
  }
};

// The Macintosh file service: running until stopped.
class MacFile : public WinService {
 public:
  bool running = true;
  int stops = 0, starts = 0;
  bool Control(DWORD control, SERVICE_STATUS* st, DWORD* error) override {
    if (control != SERVICE_CONTROL_STOP) {
      *error = 1052;
      return false;
    }
    // Stops at once and reports through Query, so the caller sees SERVICE_STOPPED without a
    // pending state.
    ++stops;
    running = false;
    return Query(st, error);
  }
  bool Query(SERVICE_STATUS* st, DWORD*) override {
    *st = SERVICE_STATUS{};
    st->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    return true;
  }
  bool Start(DWORD*) override {
    ++starts;
    running = true;
    return true;
  }
};

// The tests move time by storing here, so no test has to wait for a deadline. Atomic, so that a
// reader on another thread is allowed.
std::atomic<uint64_t> gNow{0};
uint64_t TestClock() { return gNow.load(); }

class ServerDiscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    // Refreshes the host facts for NT before the entry points are replaced.
    TRunTimeLinking facts;
    // The tests write into the live table that RunTimeLinking hands out as const, so the calls end
    // up in ServerTable.
    auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
    // The table outlives the test, so the real entries are kept for TearDown to put back.
    savedNet_ = rt.nt;
    savedSend_ = rt.NetMessageBufferSend;
    savedFree_ = rt.NetApiBufferFree;
    rt.nt.NetSessionEnum = reinterpret_cast<HIOProc>(&ServerTable::SessionEnum);
    rt.nt.NetFileEnum = reinterpret_cast<HIOProc>(&ServerTable::FileEnum);
    rt.nt.NetShareDel = reinterpret_cast<HIOProc>(&ServerTable::ShareDel);
    rt.nt.NetShareAdd = reinterpret_cast<HIOProc>(&ServerTable::ShareAdd);
    rt.NetMessageBufferSend = reinterpret_cast<HIOProc>(&ServerTable::MessageSend);
    rt.NetApiBufferFree = reinterpret_cast<HIOProc>(&ServerTable::Free);
    ServerTable::Clear();
    ServerTable::liveRecords = 0;
    WinServiceInstall(u"MacFile", &mac_);
    gNow = 0;
    WinSetClock(TestClock);
    logsink::Install();
  }
  void TearDown() override {
    logsink::Remove();
    WinSetClock(nullptr);
    WinServiceInstall(u"MacFile", nullptr);
    auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
    rt.nt = savedNet_;
    rt.NetMessageBufferSend = savedSend_;
    rt.NetApiBufferFree = savedFree_;
    // Records still held by a test go back to the server table.
    for (int i = 0; i < shares_.GetCount(); ++i) ServerTable::Free(reinterpret_cast<void*>(shares_.GetIndKey(i)));
    // Counts the records a test's own calls released together with those just freed from shares_.
    EXPECT_EQ(ServerTable::liveRecords, 0);
  }
  // The shares name, live on the server and held in the dictionary.
  void Share(std::initializer_list<const char16_t*> names) {
    for (const char16_t* n : names) {
      ServerTable::shares.push_back(n);
      intptr_t r = ServerTable::Record(n);
      // The record's address is both key and data, which keeps every record a separate entry in
      // the order it was shared.
      shares_.Define(r, r);
    }
  }
  TPCString Me() {
    TPCString me;
    UGetComputerName(&me);
    return me;
  }
  TRunTimeLinking::NetSet savedNet_;
  HIOProc savedSend_, savedFree_;
  MacFile mac_;
  TPCDict shares_;
  TWinDisk disk_;
  TPCString text_{u"Please close your files"};
};

TEST_F(ServerDiscTest, OneWarningPerConnectedComputerAndNoneToThisOne) {
  TPCString me = Me();
  me.MakeLower();  // names compare without case
  // PC1 is warned once although it has two sessions that differ only in case. This computer and
  // PC2, which has no open files, are skipped, so PC1, PC3 and GONE remain.
  ServerTable::sessions = {{u"PC1", 2}, {u"pc1", 5}, {U(me), 4}, {u"PC2", 0}, {u"PC3", 1}, {u"GONE", 1}};
  EXPECT_EQ(disk_.ServerStartDisc(30, &text_), 0);
  EXPECT_EQ(ServerTable::warned, (std::vector<std::u16string>{u"PC1", u"PC3", u"GONE"}));
  EXPECT_EQ(ServerTable::lastMessage, U(text_));
  ASSERT_NE(disk_.DiscInfo(), nullptr);
  // The delay is passed in seconds and kept in milliseconds.
  EXPECT_EQ(disk_.DiscInfo()->m_delay, 30000u);
  EXPECT_EQ(disk_.DiscInfo()->m_macStopped, 0u);
  // A second start replaces the first and warns again.
  ServerTable::warned.clear();
  EXPECT_EQ(disk_.ServerStartDisc(5, &text_), 0);
  EXPECT_EQ(ServerTable::warned.size(), 3u);
  EXPECT_EQ(disk_.DiscInfo()->m_delay, 5000u);
}

TEST_F(ServerDiscTest, NoOpenFilesRemovesTheSharesAndStopsTheServiceThenCancelRestores) {
  Share({u"Data", u"Top", u"Sub"});
  // Live on the server but not in the dictionary, so the disconnect must leave it alone.
  ServerTable::shares.push_back(u"Other");
  ASSERT_EQ(disk_.ServerStartDisc(60, &text_), 0);
  TPCFolderLoc folder;
  TPCString path(u"T:\\Data");
  folder.SetPath(&path);

  ServerTable::openFiles = 2;
  EXPECT_EQ(disk_.ServerUserCount(&folder, &shares_), 2);
  EXPECT_EQ(ServerTable::shares.size(), 4u);  // nothing removed while files are open
  EXPECT_TRUE(mac_.running);

  ServerTable::openFiles = 0;
  // A count of zero is more than a reading: the same call removes the listed shares and stops the
  // file service.
  EXPECT_EQ(disk_.ServerUserCount(&folder, &shares_), 0);
  EXPECT_EQ(ServerTable::shares, (std::vector<std::u16string>{u"Other"}));
  EXPECT_FALSE(mac_.running);
  // Remembers that this disconnect stopped the service, which separates this cancel from one that
  // has nothing to restart.
  EXPECT_EQ(disk_.DiscInfo()->m_macStopped, 1u);
  EXPECT_EQ(shares_.GetCount(), 3);  // the records stay for the cancel

  // Forcing again stops nothing more; the repeated deletes fail, logged.
  logsink::Install();
  // The result is still 0 although every delete now fails with no such share.
  EXPECT_EQ(disk_.ServerForceDisc(&shares_), 0);
  EXPECT_EQ(mac_.stops, 1);
  int failedDeletes = 0;
  for (const LogLine& l : logsink::Lines())
    failedDeletes += l.text.rfind("TWinDisk::ServerForceDisc: UNetShareDel failed, ", 0) == 0;
  EXPECT_EQ(failedDeletes, 3);

  EXPECT_EQ(disk_.ServerCancelDisc(&shares_), 0);
  std::vector<std::u16string> back = ServerTable::shares;
  // Sorted because the order in which shares come back is not part of what is tested.
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (std::vector<std::u16string>{u"Data", u"Other", u"Sub", u"Top"}));
  EXPECT_TRUE(mac_.running);
  EXPECT_EQ(mac_.starts, 1);
  // Each share added back has its record freed and its entry dropped, so the dictionary ends
  // empty.
  EXPECT_EQ(shares_.GetCount(), 0);
  EXPECT_EQ(ServerTable::liveRecords, 0);
  EXPECT_EQ(disk_.DiscInfo(), nullptr);
}

TEST_F(ServerDiscTest, CancelBeforeForcingStartsNothingAndKeepsTheShares) {
  Share({u"Data"});
  mac_.running = true;
  ASSERT_EQ(disk_.ServerStartDisc(60, &text_), 0);
  // ShareAdd answers 2118 for a share that is still live; the cancel takes that as success and
  // frees the record.
  EXPECT_EQ(disk_.ServerCancelDisc(&shares_), 0);  // the share never left
  EXPECT_EQ(ServerTable::shares, (std::vector<std::u16string>{u"Data"}));
  EXPECT_EQ(mac_.starts, 0);
  EXPECT_EQ(ServerTable::liveRecords, 0);
}

TEST_F(ServerDiscTest, AShareThatCannotBeAddedBackIsReportedAndKept) {
  Share({u"Data", u"Top"});
  ASSERT_EQ(disk_.ServerStartDisc(60, &text_), 0);
  ASSERT_EQ(disk_.ServerForceDisc(&shares_), 0);
  ServerTable::refuseAdd = u"Top";
  logsink::Install();
  // The fake refuses Top with 5, and the cancel returns that in its mapped form after still
  // restoring Data.
  EXPECT_EQ(disk_.ServerCancelDisc(&shares_), MapWindowsError(5));
  EXPECT_EQ(ServerTable::shares, (std::vector<std::u16string>{u"Data"}));
  // Only the entry that failed stays, so it moves to index 0 and can be retried.
  ASSERT_EQ(shares_.GetCount(), 1);
  TPCString name;
  disk_.ServerShareNotifyName(&shares_, 0, &name);
  EXPECT_EQ(U(name), u"Top");
  bool logged = false;
  for (const LogLine& l : logsink::Lines())
    logged = logged || l.text.rfind("TWinDisk::ServerCancelDisc: UNetShareAdd failed, Top, winerr 5", 0) == 0;
  EXPECT_TRUE(logged);
  // A later cancel tries it again.
  ServerTable::refuseAdd.clear();
  EXPECT_EQ(disk_.ServerCancelDisc(&shares_), 0);
  EXPECT_EQ(ServerTable::shares.size(), 2u);
  EXPECT_EQ(shares_.GetCount(), 0);
}

TEST_F(ServerDiscTest, DeadlineCountsElapsedTimeAcrossTheTickWrap) {
  // The low 32 bits of the second start are 4096 ms before the wrap and those of the third 1000
  // ms. After 9000 ms the second tick count reads 4904, yet the unsigned difference is still 9000
  // and leaves 1000.
  struct Case {
    uint64_t start;
  } cases[] = {{5000}, {0xFFFFF000u}, {0x1FFFFFC18ull}};  // plain; the tick count wraps during the wait
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ServerTable::Clear();
    Share({u"Data"});
    gNow = c.start;
    ASSERT_EQ(disk_.ServerStartDisc(10, &text_), 0);
    uint32_t left = 1;
    gNow = c.start + 9000;
    EXPECT_EQ(disk_.ServerDelay(&left, &shares_), 0);
    EXPECT_EQ(left, 1000u);
    EXPECT_EQ(ServerTable::shares.size(), 1u);
    // The deadline is inclusive: at exactly 10 seconds nothing is left, and ServerDelay itself
    // removes the shares.
    gNow = c.start + 10000;
    EXPECT_EQ(disk_.ServerDelay(&left, &shares_), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(ServerTable::shares.empty());
    // Empties shares_ and frees its record, so the next case begins with a single share again.
    EXPECT_EQ(disk_.ServerCancelDisc(&shares_), 0);
    mac_.starts = mac_.stops = 0;
  }
}

TEST_F(ServerDiscTest, ShareNamesByIndex) {
  Share({u"Data", u"Top"});
  // Begins non-empty so that the cleared name for an index past the end can be seen.
  TPCString name(u"x");
  EXPECT_EQ(disk_.ServerShareNotifyName(&shares_, 1, &name), 0);
  EXPECT_EQ(U(name), u"Top");
  EXPECT_EQ(disk_.ServerShareNotifyName(&shares_, 2, &name), 0);
  EXPECT_EQ(U(name), u"");
  // 95/98 records begin with the name in ANSI.
  WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
  TRunTimeLinking facts;
  ShareInfo50 r95{};
  // Seven bytes are the six letters and the closing zero.
  std::char_traits<char>::copy(r95.netname, "PUBLIC", 7);
  TPCDict d95;
  // The record is on the stack, so it goes into a dictionary of its own; TearDown would try to
  // delete anything left in shares_.
  d95.Define(reinterpret_cast<intptr_t>(&r95), reinterpret_cast<intptr_t>(&r95));
  EXPECT_EQ(disk_.ServerShareNotifyName(&d95, 0, &name), 0);
  EXPECT_EQ(U(name), u"PUBLIC");
  // TearDown does not restore the version, so the test has to go back to NT itself.
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  TRunTimeLinking back;
}

TEST_F(ServerDiscTest, ACopyOrResetVolumeHoldsNoDisconnect) {
  ASSERT_EQ(disk_.ServerStartDisc(1, &text_), 0);
  // The copy starts without the pending disconnect, which stays with disk_ until Reset drops it.
  TWinDisk copy(disk_);
  EXPECT_EQ(copy.DiscInfo(), nullptr);
  disk_.Reset();
  EXPECT_EQ(disk_.DiscInfo(), nullptr);
}

}  // namespace
