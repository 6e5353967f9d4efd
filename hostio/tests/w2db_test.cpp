// System databases through the stand-in backup libraries: the order of the
// files, their bytes, log truncation only for a complete backup, the places
// restored files go, the hand-off files of an offline restore and the live
// restore, and what a missing library answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fakedb.h"
#include "hostio/regrecords.h"
#include "hostio/w2db.h"
#include "voltemp.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// A zero-separated list ended by an empty entry.
std::u16string List(std::initializer_list<std::u16string> entries) {
  std::u16string out;
  // The zero is added as a one-character string so that it counts in the length. The closing empty
  // entry is only the terminator behind the string's data: entries a and b give length 4, and no
  // entries give length 0.
  for (const std::u16string& e : entries) out += e + std::u16string(1, u'\0');
  return out;
}

// The state of a stand-in library, kept loaded in *module.
FakeDb* State(const char* library, HMODULE* module) {
  *module = LoadLibraryA(library);
  // A library without this export yields null, which SetUp's assertion reports.
  auto fn = reinterpret_cast<FakeDbStateFn>(GetProcAddress(*module, "FakeDbState"));
  return fn ? fn() : nullptr;
}

TPCFolderLoc Folder(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

// One file as the backup delivered it. The path, kind and kindChar are kept beside the bytes
// because RestoreFiles has to hand them back to the restore calls.
struct Read {
  std::u16string path;
  uint32_t kind;
  char16_t kindChar;
  std::string bytes;
};

class W2dbTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    WinDrive share;
    // The same folder is mapped a second time under a share name, because the libraries list their
    // files as \\SRV\T$ paths. Without it those paths would not lead to the files put on T:.
    share.root = u"\\\\SRV\\T$";
    share.folder = vol_;
    ASSERT_TRUE(WinMapDrive(share));
    WinSetFolders(u"T:\\WINNT", u"T:\\WINNT\\system32", u"T:\\");
    // The order matters: mkdir makes one level only, so ntds has to come before ntds/logs.
    for (const char* d : {"WINNT", "ntds", "ntds/logs", "certdb", "certsrv", "other"})
      ASSERT_EQ(mkdir((vol_ + "/" + d).c_str(), 0755), 0);
    Put("ntds/ntds.dit", "DATABASE");
    Put("ntds/logs/edb0001f.log", "LOG1F");
    Put("ntds/logs/edb00020.log", "LOG20");
    Put("ntds/edb.pat", "PATCH");
    Put("certdb/cert.edb", "CERTDB");
    Put("certsrv/dyn.crl", "CRL");
    ds_ = State("ntdsbcli.dll", &modules_[0]);
    cert_ = State("certadm.dll", &modules_[1]);
    com_ = State("ole32.dll", &modules_[2]);
    // Has to hold before the states are reset below, since those assignments write through the
    // pointers.
    ASSERT_TRUE(ds_ && cert_ && com_);
    *ds_ = FakeDb();
    *cert_ = FakeDb();
    *com_ = FakeDb();
    // The first character is a mark and not part of the path; it comes back from the enumeration
    // as m_kindChar, here 0x40.
    ds_->names = List({u"\x40\\\\SRV\\T$\\ntds\\ntds.dit"});
    // The last two entries have a doubled backslash before the file name. The expected paths in
    // the tests have a single one, so the enumeration has to tidy them.
    ds_->logs = List({u"\x41\\\\SRV\\T$\\ntds\\logs\\edb0001f.log",
                      u"\x41\\\\SRV\\T$\\ntds\\logs\\\\edb00020.log", u"%\\\\SRV\\T$\\ntds\\\\edb.pat"});
    cert_->names = List({u"\x40\\\\SRV\\T$\\certdb\\cert.edb"});
    cert_->logs = List({});
    // Dynamic files are listed without a leading mark, so their kindChar is expected to be 0.
    cert_->dynamic = List({u"\\\\SRV\\T$\\certsrv\\dyn.crl"});
    cert_->locations = List({u"DT:\\certdb\\cert.edb", u"\x82T:\\certlog"});
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed halfway, so a module may still be null here.
    for (HMODULE m : modules_)
      if (m) FreeLibrary(m);
    WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
    VolumeTest::TearDown();
  }
  // The caller's order: start, then each entry opened, read whole and closed.
  static std::vector<Read> Backup(Win2DbParms* job) {
    std::vector<Read> out;
    EXPECT_EQ(W2dbBackupStart(job), 0);
    for (int n = 0;; ++n) {
      Win2DbFileInfo entry;
      int r = W2dbEnumDatabaseFiles(job, n, &entry);
      if (r == -1024) break;
      // ASSERT_EQ cannot be used in a function that returns a value. The failure is only recorded
      // here, and the break below keeps the open-ended loop from going on.
      EXPECT_EQ(r, 0);
      if (r) break;
      Win2DbFData item;
      item.m_fileKind = entry.m_fileKind;
      item.m_kindChar = entry.m_kindChar;
      item.m_filePath = entry.m_filePath;
      EXPECT_EQ(W2dbBackupOpen(job, &item, &entry), 0);
      std::string bytes;
      for (;;) {
        // The buffer is smaller than the test files, so a file needs several reads: DATABASE has 8
        // bytes and takes at least three. n3 goes in as the room available and comes back as the
        // bytes delivered, with 0 for the end.
        unsigned char buf[3];
        unsigned n3 = sizeof buf;
        EXPECT_EQ(W2dbBackupRead(job, buf, &n3), 0);
        if (n3 == 0) break;
        bytes.append(reinterpret_cast<char*>(buf), n3);
      }
      EXPECT_EQ(entry.m_size, bytes.size());
      EXPECT_EQ(W2dbBackupClose(job), 0);
      out.push_back({U(entry.m_filePath), entry.m_fileKind, entry.m_kindChar, bytes});
    }
    return out;
  }
  static std::u16string Profile(const TPCFileLoc& file, const char16_t* key) {
    char16_t buf[300];
    // The default text tells a missing key from one that is present but empty. The returned count
    // leaves out the terminator, so it is the length of the value.
    DWORD n = GetPrivateProfileStringW(u"Kestrum", key, u"<none>", buf, 300, file.Path().Data());
    return std::u16string(buf, n);
  }
  FakeDb *ds_ = nullptr, *cert_ = nullptr, *com_ = nullptr;
  HMODULE modules_[3] = {};
};

TEST_F(W2dbTest, ActiveDirectoryFilesInOrderWithTheirBytes) {
  std::vector<Read> want = {
      {u"T:\\WINNT\\KstExpTk.dat", kDbExpiryToken, 0, "TOKEN"},
      {u"\\\\SRV\\T$\\ntds\\ntds.dit", kDbDatabase, 0x40, "DATABASE"},
      {u"\\\\SRV\\T$\\ntds\\logs\\edb0001f.log", kDbLog, 0x41, "LOG1F"},
      {u"\\\\SRV\\T$\\ntds\\logs\\edb00020.log", kDbLog, 0x41, "LOG20"},
      // The patch file is read where it lies and named beside the logs.
      {u"\\\\SRV\\T$\\ntds\\logs\\edb.pat", kDbLog, u'%', "PATCH"},
  };
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  // SetUp puts no file at the token's path, so the bytes TOKEN have to come from the library and
  // not from the volume.
  std::vector<Read> got = Backup(&job);
  // Has to stop the test on a mismatch, because the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].kindChar, want[i].kindChar);
    EXPECT_EQ(got[i].bytes, want[i].bytes);
  }
  // The same n again gives the same entry.
  Win2DbFileInfo a, b;
  // Entry 2 is asked for after the walk has already run to its end, so the answer must depend on n
  // and not on a running position.
  ASSERT_EQ(W2dbEnumDatabaseFiles(&job, 2, &a), 0);
  ASSERT_EQ(W2dbEnumDatabaseFiles(&job, 2, &b), 0);
  EXPECT_EQ(U(a.m_filePath), U(b.m_filePath));
  // The five entries are 0 to 4; a number well past the end gives the same end code as the first
  // one after the last.
  EXPECT_EQ(W2dbEnumDatabaseFiles(&job, 9, &a), -1024);
  EXPECT_EQ(W2dbBackupStop(&job, 1), 0);
  EXPECT_EQ(ds_->handedOut - 1, ds_->freed);  // every list, nothing twice; the token stays
}

TEST_F(W2dbTest, LogsAreTruncatedOnlyForACompleteBackup) {
  for (int complete : {0, 1}) {
    *ds_ = FakeDb{};
    ds_->names = List({u"\x40\\\\SRV\\T$\\ntds\\ntds.dit"});
    ds_->logs = List({});
    {
      // The inner scope destroys the job before the count below. By then the token is freed as
      // well, so both counters are equal, while the test above still has its job alive and finds
      // one list fewer freed.
      Win2DbParms job;
      job.kind = kDbActiveDirectory;
      // The records are not needed, but the call is: it walks the enumeration to its end, which
      // truncation depends on.
      Backup(&job);
      EXPECT_EQ(W2dbBackupStop(&job, complete), 0);
      EXPECT_EQ(ds_->ended, 1);
      EXPECT_EQ(ds_->truncated, complete);
    }
    EXPECT_EQ(ds_->handedOut, ds_->freed);
  }
  // Said complete without every file listed: the logs stay.
  *ds_ = FakeDb{};
  ds_->names = List({u"\x40\\\\SRV\\T$\\ntds\\ntds.dit"});
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  ASSERT_EQ(W2dbBackupStart(&job), 0);
  Win2DbFileInfo first;
  // Only entry 0 is asked for and the end code is never reached, so the flag passed to the stop
  // below must not be enough to truncate.
  ASSERT_EQ(W2dbEnumDatabaseFiles(&job, 0, &first), 0);
  EXPECT_EQ(W2dbBackupStop(&job, 1), 0);
  EXPECT_EQ(ds_->truncated, 0);
  EXPECT_EQ(ds_->ended, 1);
}

TEST_F(W2dbTest, CertificateServicesLocationsFirstDynamicFilesLast) {
  Win2DbParms job;
  job.kind = kDbCertificates;
  std::vector<Read> got = Backup(&job);
  // One locations entry, one database and one dynamic file; the empty log list adds nothing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, u"T:\\WINNT\\KstDbLoc.dat");
  EXPECT_EQ(got[0].kind, kDbLocations);
  std::u16string loc = cert_->locations;
  // The locations come back as raw UTF-16, zeros included. The two entries take 20 and 12 units
  // with their zeros, so 64 bytes are expected, without a further closing zero.
  EXPECT_EQ(got[0].bytes, std::string(reinterpret_cast<const char*>(loc.data()), loc.size() * 2));
  EXPECT_EQ(got[1].bytes, "CERTDB");
  EXPECT_EQ(got[2].path, u"\\\\SRV\\T$\\certsrv\\dyn.crl");
  EXPECT_EQ(got[2].kind, kDbDynamic);
  EXPECT_EQ(got[2].kindChar, 0);
  EXPECT_EQ(got[2].bytes, "CRL");
  EXPECT_EQ(W2dbBackupStop(&job, 1), 0);
}

TEST_F(W2dbTest, ComRegistrationDatabaseThroughTheCatalog) {
  Win2DbParms job;
  job.kind = kDbComRegistration;
  std::vector<Read> got = Backup(&job);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, u"T:\\WINNT\\KstRegDb.dat");
  EXPECT_EQ(got[0].kind, kDbComPlus);
  EXPECT_EQ(got[0].bytes, "COM+ REGDB");
  EXPECT_EQ(W2dbBackupStop(&job, 1), 0);
}

TEST_F(W2dbTest, NoDatabasesBefore2000OrOn98) {
  struct Case {
    DWORD platform, major;
  } cases[] = {{VER_PLATFORM_WIN32_NT, 4}, {VER_PLATFORM_WIN32_WINDOWS, 4}};
  for (const Case& c : cases) {
    WinSetVersion(c.platform, c.major, 0, 1381);
    TRunTimeLinking facts;
    for (uint32_t kind : {kDbActiveDirectory, kDbCertificates}) {
      Win2DbParms job;
      job.kind = kind;
      EXPECT_EQ(W2dbBackupStart(&job), -1012);
      // Starts at a value that is neither 0 nor 1, so the check below proves that the status call
      // writes 0 even when it fails.
      int online = 5;
      EXPECT_EQ(W2dbStatus(&job, &online), -1012);
      EXPECT_EQ(online, 0);
    }
  }
  SetNT(true);
}

TEST_F(W2dbTest, WhereARecordedPathBelongs) {
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  // Set by hand, as no restore is started here; the token's place is worked out from this folder.
  job.targetSystemFolder = Folder(u"T:\\WINNT");
  struct Case {
    uint32_t fileKind;
    const char16_t* path;
    int result;
    // Null where the path is refused; the returned location is then not looked at.
    const char16_t* want;
  } cases[] = {
      {kDbDatabase, u"\\\\SRV\\C$\\WINNT\\NTDS\\ntds.dit", 0, u"C:\\WINNT\\NTDS\\ntds.dit"},
      {kDbLog, u"\\\\SRV\\C$\\WINNT\\NTDS\\\\edb00001.log", 0, u"C:\\WINNT\\NTDS\\edb00001.log"},
      {kDbDatabase, u"C:\\x.dit", -1101, nullptr},
      {kDbDatabase, u"\\\\SRV\\share\\x.dit", -1101, nullptr},
      {kDbDynamic, u"\\\\SRV\\C$\\WINNT\\..\\..\\x", -1101, nullptr},
      {kDbExpiryToken, u"X:\\OLD\\KstExpTk.dat", 0, u"T:\\WINNT\\KstExpTk.dat"},
      {kDbComPlus, u"KstRegDb.dat", -1101, nullptr},
      {kDbLocations, u"X:\\OLD\\..", -1101, nullptr},
  };
  for (const Case& c : cases) {
    Win2DbFData item;
    item.m_fileKind = c.fileKind;
    item.m_filePath = c.path;
    TPCFileLoc file;
    EXPECT_EQ(W2dbGetOrigFileLoc(&job, &item, &file), c.result) << item.m_filePath.Length();
    if (c.want) {
      EXPECT_EQ(U(file.Path()), c.want);
    }
  }
}

class W2dbRestoreTest : public W2dbTest {
 protected:
  // Places each file of the backup as the caller would.
  void RestoreFiles(Win2DbParms* job, const std::vector<Read>& files, std::vector<std::u16string>* where) {
    for (const Read& r : files) {
      Win2DbFData item;
      item.m_fileKind = r.kind;
      item.m_kindChar = r.kindChar;
      item.m_filePath = r.path.c_str();
      TPCFileLoc target;
      ASSERT_EQ(W2dbGetRestoreFileLoc(job, &item, &target), 0) << r.bytes;
      TPCFile f;
      ASSERT_EQ(f.Create(&target, 2), 0);
      unsigned n = unsigned(r.bytes.size());
      ASSERT_EQ(f.Write(&n, reinterpret_cast<const unsigned char*>(r.bytes.data())), 0);
      // Closed before it is reported, so the done call finds the file complete.
      f.Close();
      ASSERT_EQ(W2dbRestoreFileDone(job, &item), 0);
      // Directory files carry this flag in a live restore too, since the live test also passes
      // through here.
      EXPECT_EQ(item.m_flags, job->kind == kDbActiveDirectory ? kItemAtNextBoot : 0u);
      if (where) where->push_back(U(target.Path()));
    }
  }
  std::vector<Read> BackedUp(uint32_t kind) {
    Win2DbParms job;
    job.kind = kind;
    std::vector<Read> files = Backup(&job);
    // The returned records own their text and bytes, so they stay valid after the job is stopped
    // and destroyed.
    W2dbBackupStop(&job, 1);
    return files;
  }
};

// The info file is ANSI text: a path in code page 1252 is kept byte for byte;
// one with a character outside it is refused and not recorded.
TEST_F(W2dbRestoreTest, InfoFileKeepsOnlyWhatItsCodePageHolds) {
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  TPCFolderLoc system = Folder(u"T:\\WINNT"), root = Folder(u"T:\\other");
  ASSERT_EQ(W2dbRestoreStart(&job, &system, &root), 0);
  struct Case {
    const char16_t* path;
    int result;
  } cases[] = {
      {u"\\\\SRV\\T$\\caf\u00e9\\ntds.dit", 0},
      {u"\\\\SRV\\T$\\\u65e5\\edb.chk", -1101},
  };
  for (const Case& c : cases) {
    Win2DbFData item;
    item.m_fileKind = kDbDatabase;
    item.m_filePath = c.path;
    TPCFileLoc target;
    // Succeeds for both paths, as the holding place is built from the file name alone. The
    // character that does not fit sits in the folder part, which matters only when the original
    // path is recorded by the done call.
    ASSERT_EQ(W2dbGetRestoreFileLoc(&job, &item, &target), 0);
    EXPECT_EQ(W2dbRestoreFileDone(&job, &item), c.result) << U(target.Path()).size();
  }
  // The accented letter is the single byte E9 in code page 1252. The refused path leaves no line
  // behind.
  EXPECT_EQ(Get("other/WINNT/ActDirBk/KstActDr.ini"), "[Kestrum]\r\nFile0000=T:\\caf\xe9\\ntds.dit\r\n");
}

TEST_F(W2dbRestoreTest, OfflineRestoreWritesTheHandOffFiles) {
  std::vector<Read> files = BackedUp(kDbActiveDirectory);
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  // With a root other than the system's own drive the restore is offline: T:\WINNT is carried over
  // below the root, and the files wait in T:\other\WINNT\ActDirBk. The live tests pass T: as the
  // root instead.
  TPCFolderLoc system = Folder(u"T:\\WINNT"), root = Folder(u"T:\\other");
  ASSERT_EQ(W2dbRestoreStart(&job, &system, &root), 0);
  EXPECT_EQ(job.live, 0u);
  std::vector<std::u16string> where;
  RestoreFiles(&job, files, &where);
  EXPECT_EQ(where[0], u"T:\\other\\WINNT\\ActDirBk\\KstExpTk.dat");
  EXPECT_EQ(where[1], u"T:\\other\\WINNT\\ActDirBk\\ntds.dit");
  // Tried after five good files; the missing File0005 below shows that a refused path takes no
  // number.
  for (const char16_t* bad : {u"\\\\SRV\\T$\\ntds\\..", u"nofolder"}) {
    Win2DbFData item;
    item.m_fileKind = kDbDatabase;
    item.m_filePath = bad;
    TPCFileLoc target;
    EXPECT_EQ(W2dbGetRestoreFileLoc(&job, &item, &target), -1101);
  }
  ASSERT_EQ(W2dbRestoreDone(&job, 0), 0);
  EXPECT_EQ(Get("other/WINNT/ActDirBk/ntds.dit"), "DATABASE");
  EXPECT_EQ(U(job.infoFile.Path()), u"T:\\other\\WINNT\\ActDirBk\\KstActDr.ini");
  EXPECT_EQ(Profile(job.infoFile, u"File0000"), u"T:\\WINNT\\KstExpTk.dat");
  EXPECT_EQ(Profile(job.infoFile, u"File0001"), u"T:\\ntds\\ntds.dit");
  EXPECT_EQ(Profile(job.infoFile, u"File0004"), u"T:\\ntds\\logs\\edb.pat");
  EXPECT_EQ(Profile(job.infoFile, u"File0005"), u"<none>");
  // The folders in the targets' form, which the helper service checks them against.
  EXPECT_EQ(Profile(job.infoFile, u"DbLocation"), u"T:\\ntds");
  EXPECT_EQ(Profile(job.infoFile, u"LogLocation"), u"T:\\ntds\\logs");
  // The numbers are hexadecimal in the file names and decimal here: edb0001f.log gives 31 and
  // edb00020.log gives 32.
  EXPECT_EQ(Profile(job.infoFile, u"LowLog"), u"31");
  EXPECT_EQ(Profile(job.infoFile, u"HighLog"), u"32");
  // An aborted offline restore takes its info file away.
  Win2DbParms again;
  again.kind = kDbActiveDirectory;
  // This job restores nothing, so the info file that must be gone at the end is the one the first
  // job left in the same place.
  ASSERT_EQ(W2dbRestoreStart(&again, &system, &root), 0);
  EXPECT_EQ(W2dbRestoreDone(&again, 1), 0);
  EXPECT_FALSE(Exists("other/WINNT/ActDirBk/KstActDr.ini"));
}

TEST_F(W2dbRestoreTest, LogNumbersFromFileNames) {
  // This test never asks for a restore location, so it makes the folder that holds the info file
  // itself.
  ASSERT_EQ(system(("mkdir -p '" + vol_ + "/other/WINNT/ActDirBk'").c_str()), 0);
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  TPCFolderLoc system = Folder(u"T:\\WINNT"), root = Folder(u"T:\\other");
  ASSERT_EQ(W2dbRestoreStart(&job, &system, &root), 0);
  struct Case {
    const char16_t* name;
    uint32_t low, high;
  } cases[] = {{u"edbtemp1.log", 0, 0}, {u"edb0001f.log", 31, 31}, {u"EDB0000A.LOG", 10, 31},
               {u"edb00100.log", 10, 256}, {u"edb1.log", 10, 256}};
  for (const Case& c : cases) {
    Win2DbFData item;
    item.m_fileKind = kDbLog;
    item.m_filePath = (std::u16string(u"\\\\SRV\\T$\\ntds\\logs\\") + c.name).c_str();
    ASSERT_EQ(W2dbRestoreFileDone(&job, &item), 0);
    EXPECT_EQ(job.lowestLog, c.low) << item.m_filePath.Length();
    EXPECT_EQ(job.highestLog, c.high);
  }
}

TEST_F(W2dbRestoreTest, TheSwapMarkerForbidsALiveRestore) {
  // A directory that is online would rule out the live restore by itself and hide the marker's
  // effect.
  ds_->online = 0;
  // The round without the marker has to come first, because the file stays on the volume once it
  // is put there.
  for (bool marker : {false, true}) {
    if (marker) Put("WINNT/KstRgRst.ini", "");
    for (uint32_t kind : {kDbActiveDirectory, kDbCertificates}) {
      // Cleared for each job, so the count below covers this start alone.
      cert_->controls.clear();
      cert_->online = 1;
      Win2DbParms job;
      job.kind = kind;
      TPCFolderLoc system = Folder(u"T:\\WINNT"), root = Folder(u"T:");
      ASSERT_EQ(W2dbRestoreStart(&job, &system, &root), 0);
      EXPECT_EQ(job.live, marker ? 0u : 1u) << kind;
      // Only a live certificate restore sends the service a control request; with the marker
      // present the running service is left alone.
      EXPECT_EQ(cert_->controls.size(), kind == kDbCertificates && !marker ? 1u : 0u);
      EXPECT_EQ(W2dbRestoreDone(&job, 1), 0);
      EXPECT_EQ(cert_->online, 1);  // a stopped service is started again
    }
  }
}

TEST_F(W2dbRestoreTest, LiveRestoreRegistersWithTheDatabase) {
  std::vector<Read> files = BackedUp(kDbActiveDirectory);
  // Set after the backup and before the start, which decides on a live restore.
  ds_->online = 0;
  Win2DbParms job;
  job.kind = kDbActiveDirectory;
  TPCFolderLoc system = Folder(u"T:\\WINNT"), root = Folder(u"T:");
  ASSERT_EQ(W2dbRestoreStart(&job, &system, &root), 0);
  ASSERT_EQ(job.live, 1u);
  std::vector<std::u16string> where;
  RestoreFiles(&job, files, &where);
  EXPECT_EQ(where[0], u"T:\\WINNT\\KstExpTk.dat");
  EXPECT_EQ(where[1], u"T:\\ntds\\ntds.dit");
  ASSERT_EQ(W2dbRestoreDone(&job, 0), 0);
  EXPECT_EQ(ds_->restoreToken, "TOKEN");
  // The library is given the share names from the backup, although the files themselves were
  // placed by drive letter.
  EXPECT_EQ(ds_->database, u"\\\\SRV\\T$\\ntds\\ntds.dit");
  EXPECT_EQ(ds_->checkpoint, u"\\\\SRV\\T$\\ntds\\logs");
  EXPECT_EQ(ds_->lowLog, 31u);
  EXPECT_EQ(ds_->highLog, 32u);
  EXPECT_EQ(ds_->registered, 1);
  EXPECT_EQ(ds_->completed, 1);
  EXPECT_EQ(ds_->restoreEnded, 1);
  // An online directory is never restored live.
  ds_->online = 1;
  EXPECT_EQ(W2dbRestore(&job), -1);
}

TEST_F(W2dbRestoreTest, LiveComRegistrationRestore) {
  std::vector<Read> files = BackedUp(kDbComRegistration);
  Win2DbParms job;
  job.kind = kDbComRegistration;
  TPCFolderLoc system = Folder(u"T:\\WINNT"), root = Folder(u"T:");
  ASSERT_EQ(W2dbRestoreStart(&job, &system, &root), 0);
  ASSERT_EQ(job.live, 1u);
  Win2DbFData item;
  item.m_fileKind = kDbComPlus;
  item.m_filePath = files[0].path.c_str();
  TPCFileLoc target;
  ASSERT_EQ(W2dbGetRestoreFileLoc(&job, &item, &target), 0);
  // Written by host path to the place the recorded path names, because the done call below hands
  // the content to the catalog.
  Put("WINNT/KstRegDb.dat", files[0].bytes);
  ASSERT_EQ(W2dbRestoreFileDone(&job, &item), 0);
  EXPECT_EQ(item.m_flags, kItemAtNextBoot);
  // Already filled before W2dbRestoreDone: this database is restored as soon as its file is
  // reported.
  EXPECT_EQ(com_->comRestored, "COM+ REGDB");
  EXPECT_EQ(W2dbRestoreDone(&job, 0), 0);
}

}  // namespace
