// The Mac client tracker over a fake of the client: a responder whose stations open
// a fake connection, whose transactions answer the volume service's commands
// from a small model of a Mac's volumes and folders (big-endian records, as the
// client sends them). The provider and its records are the real ones.
#include "hfsdisk/tests/mactrack_fixture.h"

namespace {

TEST_F(MacTrackTest, AClientTrackerMakesTheRecordsAndRefusesTheTwinOnce) {
  FourVolumes();
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  const MacVData hd = Get(recs["Macintosh HD"]);
  EXPECT_EQ(hd.flags, kMacVolOnline | kMacVolSeen | kMacVolStartup | kMacVolCollectable);
  EXPECT_EQ(hd.volRef, 0x8001u);
  EXPECT_EQ(hd.identity, 1u ^ 0x10u);
  EXPECT_EQ(hd.freeBytes, 51200u);
  EXPECT_EQ(hd.usedBytes, 2048u);
  EXPECT_EQ(hd.glyphKind, 2u);
  EXPECT_EQ(hd.kind, 2u);
  EXPECT_EQ(hd.created, 3000000000u);
  EXPECT_EQ(hd.volName.Str(), u"Macintosh HD");
  const MacVData archive = Get(recs["Archive"]);
  EXPECT_EQ(archive.flags & (kMacVolLocked | kMacVolStartup), kMacVolLocked);
  EXPECT_EQ(archive.kind, 1u);
  EXPECT_EQ(W().alerts, 1);
  ASSERT_EQ(W().alertTexts.size(), 1u);
  EXPECT_NE(W().alertTexts[0].find("Studio Mac"), std::string::npos);
  // The second volume list of the same tracker alerts no more.
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(W().alerts, 1);
  t->send("Dspo"_fc);
  EXPECT_EQ(W().reserved, 0);
  // Parameters: 'VGet' names the volume in its first word.
  bool sawGet = false;
  for (const auto& a : W().args) sawGet = sawGet || GetLE32(a.data()) == 0x8001;
  EXPECT_TRUE(sawGet);
}

TEST_F(MacTrackTest, VolumeListsByType) {
  FourVolumes();
  W().alerts = 0;
  struct Case {
    int32_t type;
    std::set<std::string> want;
  } cases[] = {{2, {"Macintosh HD"}}, {1, {"Macintosh HD", "Twin"}}};
  for (const Case& c : cases) {
    RNList list;
    ASSERT_EQ(MacProOf(ctl)->tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), c.type, -1), 0);
    std::set<std::string> got;
    for (int32_t i = 0; i < list.Count(); ++i) got.insert(Get(list.Enum(i)).name.ToUtf8());
    EXPECT_EQ(got, c.want) << c.type;
  }
  EXPECT_EQ(W().alerts, 0);  // alert mode -1
  const auto recs = Records();
  RNList chosen;
  chosen.Add(recs.at("Macintosh HD"));
  ctl->send("VpSY"_fc, station, 3);
  ctl->send("VSLt"_fc, station, &chosen);
  RNList list;
  ASSERT_EQ(MacProOf(ctl)->tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), 0, -1), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Enum(0), recs.at("Macintosh HD"));
  EXPECT_EQ(W().reserved, 0);
}

TEST_F(MacTrackTest, ARefreshFollowsTheClientsList) {
  FourVolumes();
  W().vols.pop_back();  // no twin
  W().vols.push_back(FakeVol{0x8005, 1, "Named", 5, 3000000500u});
  ModuleData* t = Tracker();
  auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  W().scriptNamed.insert(recs["Named"]);
  const int gets = W().calls["VGet"_fc];
  // Within a minute nothing is asked.
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(W().calls["VLst"_fc], 1);
  // Unchanged stamps fetch no information; a changed one does.
  W().nowMs += kMacListMs;
  W().vols[1].stamp = 2;
  W().vols[1].name = "Archive 2";
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(W().calls["VGet"_fc], gets + 1);
  EXPECT_EQ(Get(recs["Archive"]).name.Str(), u"Archive 2");
  // Dropped volumes go offline; the collectable one is forgotten, the named one stays.
  W().vols.erase(W().vols.begin() + 2, W().vols.end());
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(Get(recs["Twin"]).flags & kMacVolDeleted, kMacVolDeleted);
  const MacVData named = Get(recs["Named"]);
  EXPECT_EQ(named.flags & (kMacVolDeleted | kMacVolOnline), 0u);
  EXPECT_EQ(named.volRef, 0u);
  // A list of 0 bytes: every volume is gone.
  W().vols.clear();
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(Get(recs["Macintosh HD"]).flags & kMacVolOnline, 0u);
  t->send("Dspo"_fc);
}

TEST_F(MacTrackTest, AReplyOverTheBufferIsCutThere) {
  FourVolumes();
  ModuleData* t = Tracker();
  W().listBytes = 40000;
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), -1);  // 32768 is no whole number of items
  EXPECT_EQ(MacTrackOf(t)->received, kMacReceiveRoom);
  W().listBytes = 24;  // two items of zeros
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  t->send("Dspo"_fc);
}

TEST_F(MacVolumeTest, AnOpenedVolumeIsFoundAndAnswersQueries) {
  ModuleData* v = Open(hd);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(W().calls["VFnd"_fc], 1);
  EXPECT_EQ(MacTrackOf(v)->volRef, 0x8001u);
  uint64_t free = 0;
  EXPECT_EQ(v->send("Gfre"_fc, &free), 0);
  EXPECT_EQ(free, 51200u);
  TString name;
  EXPECT_EQ(v->send("Gnam"_fc, &name), 0);
  EXPECT_EQ(name.Str(), u"Macintosh HD");
  TString path;
  EXPECT_EQ(v->send("VGPN"_fc, 101, 0, &path, 0), 0);
  EXPECT_EQ(path.Str(), u"Macintosh HD:Docs:Letters:");
  EXPECT_EQ(v->send("VGPN"_fc, 101, 0, &path, 1), 0);
  EXPECT_EQ(path.Str(), u"Macintosh HD:Docs: Letters: ");
  EXPECT_EQ(v->send("VGPN"_fc, 200, 0, &path, 0), kMacPathLoop);
  EXPECT_EQ(path.Str(), u"");
  EXPECT_EQ(v->send("Vgrp"_fc, &path), 0);
  EXPECT_EQ(path.Str(), u"Macintosh HD:");
  W().shortReplies = true;
  HfsDiskInfo info;
  EXPECT_EQ(v->send("VGIn"_fc, &info), kMacShortReply);
  VMacDirInfo dir;
  EXPECT_EQ(v->send("VDGI"_fc, 100, 0, &dir), kMacShortReply);
  W().shortReplies = false;
  ctl->send("PInC"_fc, hd);
  EXPECT_EQ(Get(hd).flags & kMacVolOnline, 0u);  // closing marks it offline
  EXPECT_EQ(W().reserved, 0);
}

TEST_F(MacVolumeTest, ASecondTransactionIsRefusedAndReservesNothing) {
  ModuleData* v = Open(hd);
  ASSERT_NE(v, nullptr);
  const TString svc(kMacVolService);
  ASSERT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), 0);
  EXPECT_EQ(W().reserved, 1);
  EXPECT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), kMacBusy);
  EXPECT_EQ(W().reserved, 1);
  v->send("vDTr"_fc, 1);
  EXPECT_EQ(W().reserved, 0);
  ctl->send("PInC"_fc, hd);
}

TEST_F(MacVolumeTest, SubVolumesAndParents) {
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, 100));
  ASSERT_GT(sub, 0);
  MacVData s = Get(sub);
  EXPECT_EQ(s.topFolder, 100);
  EXPECT_EQ(s.flags & kMacVolSub, kMacVolSub);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), hd);
  EXPECT_EQ(s.name.Str(), u"Docs");  // the open took the folder's name
  EXPECT_EQ(s.volName.Str(), u"Macintosh HD");
  EXPECT_EQ(s.created, 3100000000u);
  EXPECT_EQ(s.glyphKind, kMacSubGlyph);
  // A folder that cannot be opened leaves no record.
  const size_t before = Records().size();
  EXPECT_EQ(ctl->send("VpSC"_fc, hd, 999), 0);
  EXPECT_EQ(Records().size(), before);
  // The folder of a sub-volume gone: without a picker the open fails, unalerted.
  W().folders.erase(100);
  W().alerts = 0;
  intptr_t r = 0;
  EXPECT_EQ(Open(sub, 0, &r), nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(W().alerts, 0);
  // A volume the client no longer has: -1102, alerted once with mode 0.
  W().vols.erase(W().vols.begin());
  EXPECT_EQ(Open(hd, 0, &r), nullptr);
  EXPECT_EQ(r, kMacNoVolume);
  EXPECT_EQ(W().alerts, 1);
  // An orphan sub-volume offline gets a parent record made from it.
  MacVData orphan = Get(sub);
  orphan.identity = 77;
  orphan.volRef = 0;
  orphan.volName = u"Elsewhere";
  const auto o = int32_t(ctl->send("VpCr"_fc, &orphan, kMacSubType, 0));
  ctl->send("VpSR"_fc, o, station);
  const auto parent = int32_t(ctl->send("VpMP"_fc, o));
  ASSERT_GT(parent, 0);
  EXPECT_EQ(Get(parent).name.Str(), u"Elsewhere");
  EXPECT_EQ(Get(parent).topFolder, kMacRootFolder);
  EXPECT_EQ(ctl->send("VpSP"_fc, o), parent);
  EXPECT_EQ(W().reserved, 0);
}

TEST(MacSuffix, NamesFitThirtyOneCharacters) {
  struct Case {
    std::u16string name;
    int32_t n;
    std::u16string want;
  } cases[] = {
      {u"Notes", 2, u"Notes_2"},
      {std::u16string(31, u'a'), 2, std::u16string(29, u'a') + u"_2"},
      {std::u16string(30, u'b'), 12, std::u16string(28, u'b') + u"_12"},
      {std::u16string(28, u'c'), 5, std::u16string(28, u'c') + u"_5"},
  };
  for (const Case& c : cases) {
    TString name(c.name);
    MacAddSuffix(&name, u'_', c.n);
    EXPECT_EQ(name.Str(), c.want) << TString(c.name).ToUtf8();
    EXPECT_LE(name.Length(), 31u);
  }
}

}  // namespace
