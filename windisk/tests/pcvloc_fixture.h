// Local volume objects over drive T:, a fresh temporary folder: a provider
// stand-in answering 'VpFc' from the test's records, and the debug-log lines of
// area 'Vols' kept for the test.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hostio/backupio.h"
#include "hostio/tests/voltemp.h"
#include "spine/debuglog.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"
#include "windisk/pcvloc.h"
#include "windisk/pcvlocint.h"
#include "windisk/pcvolrec.h"

using hostio::PcFsVolInfo;
using hostio::PcFsVolNodeScan;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;

inline std::map<int32_t, DbvData>& Records() {
  static std::map<int32_t, DbvData> r;
  return r;
}
inline intptr_t provFetch(ModuleData*, int32_t rec, DbvData* out) {
  auto it = Records().find(rec);
  if (it == Records().end()) return -1101;
  *out = it->second;
  return 0;
}
inline ClassData* ProviderClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VpFc"_fc, Hnd<provFetch>);
    return c;
  }();
  return cls;
}

inline std::vector<std::string>& Logged() {
  static std::vector<std::string> l;
  return l;
}
inline void KeepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}

inline std::u16string Path(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }
// The stored stream of a file as a backup reads it with the stream choice (1: every
// stream, no filter).
inline std::vector<unsigned char> BackupStreamOf(const std::u16string& path, int choice = 1) {
  using Bytes = std::vector<unsigned char>;
  hostio::TPCFile file;
  TPCString p(path.c_str());
  TPCFileLoc loc;
  loc.SetPath(&p);
  file.Set(&loc);
  EXPECT_EQ(file.BackupReadOpen(0x1), 0);
  hostio::StreamParseData parser;
  hostio::BackupReadData read;
  Bytes buffer(4096), out;
  read.buffer = buffer.data();
  read.bufferSize = 4096;
  read.choice = choice;
  for (;;) {
    Bytes piece(3000);
    read.output = piece.data();
    read.outputRoom = 3000;
    EXPECT_EQ(file.BackupRead(&read, &parser), 0);
    if (!read.deliveredThisCall) break;
    out.insert(out.end(), piece.begin(), piece.begin() + read.deliveredThisCall);
  }
  file.BackupReadClose(nullptr);
  return out;
}

inline int32_t VLocStatus(ModuleData* v) { return VLocOf(v)->status; }

class VLocTest : public VolumeTest {
 protected:
  ModuleData* server = nullptr;
  ModuleData* provider = nullptr;
  intptr_t poolKey = "tVLp"_fc;
  uint32_t serial = 0;

  void SetUp() override {
    VolumeTest::SetUp();
    EnsureKernel();
    HostTextsInstall();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    provider = NewOf(ProviderClass());
    Records().clear();
    Logged().clear();
    DebugLogSet(0x605, "TRot"_fc);
    DebugLogSetWriter(KeepLine);
    TPCString root(u"T:\\");
    hostio::TWinDisk disk;
    disk.SetRootPath(root);
    ASSERT_EQ(disk.GetSerialNo(&serial), 0);
  }
  void TearDown() override {
    DebugLogSetWriter(nullptr);
    provider->send("Dspo"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    VolumeTest::TearDown();
  }

  // A local volume record of T: with the given root folder.
  DbvData Record(const char16_t* folder) {
    DbvData d;
    d.stationKind = 2;
    d.serial = serial;
    d.volume.SetRootPath(TPCString(u"T:\\"));
    TPCString f(folder);
    d.folder.SetPath(&f);
    return d;
  }
  // A set-up volume object for the record, or null.
  ModuleData* Open(const DbvData& d) {
    const int32_t rec = int32_t(Records().size()) + 1;
    Records()[rec] = d;
    ModuleData* v = NewOf(gVLocClass);
    if (v->send("Setu"_fc, provider, rec, poolKey, 0) != 0) {
      Close(v);
      return nullptr;
    }
    return v;
  }
  void Close(ModuleData* v) {
    v->send("PDsP"_fc);
    v->send("Dspo"_fc);
  }
  // Maps T: again with a pinned serial number.
  void Remap(uint32_t pinned) {
    WinDrive d;
    d.root = u"T:";
    d.folder = vol_;
    d.serial = pinned;
    ASSERT_TRUE(WinMapDrive(d));
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(mkdir((vol_ + "/" + rel).c_str(), 0755), 0); }
  // Sets the last-write time of rel (a path below the volume's folder) to a file time.
  void SetModified(const std::string& rel, uint64_t filetime) {
    struct timespec t[2];
    t[0].tv_nsec = UTIME_OMIT;
    t[1].tv_sec = time_t(filetime / 10000000 - 11644473600ull);
    t[1].tv_nsec = long(filetime % 10000000 * 100);
    ASSERT_EQ(utimensat(AT_FDCWD, (vol_ + "/" + rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
};
