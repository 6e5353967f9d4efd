// The remote Mac volume's fetch against a fake of the client: the requests sent and
// the images handed to a stand-in source stage are checked against hand-built bytes;
// the client's misbehaviours fail the file they touch.
#include <map>
#include <string>

#include "hfsdisk/macvrem.h"
#include "hfsdisk/macxen.h"
#include "hfsdisk/tests/macvfetch_fixture.h"
#include "spine/kernel.h"

namespace {

TEST_F(MacVFetchTest, TheRequestIsTheFileRecordWithItsFolderAndPosition) {
  Files()["a"] = FakeFile{"hello", "RS"};
  MacFetchItem rec = Ask(0, "a");
  rec.mac.mode = 0x81a4;
  ASSERT_EQ(Fetch({rec}), 0);
  EXPECT_EQ(W().calls["FFet"_fc], 1);
  const std::vector<Sent> asked = SentOf("FSpc"_fc);
  ASSERT_EQ(asked.size(), 1u);
  // key 1; mode 0x81a4; lengths 2 and 5; position 0; folder 2 (the root); name "a".
  const Bytes want = Padded(Hex({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0xa4, 0, 0, 0, 0, 0, 2, 0, 0,
                                 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 1, 'a'}),
                            68);
  EXPECT_EQ(asked[0].body, want);
}

TEST_F(MacVFetchTest, AFileArrivesAsDataResourceInformationAndEndStreams) {
  Files()["a"] = FakeFile{"hello", "RS"};
  ASSERT_EQ(Fetch({Ask(3, "a")}), 0);
  const Got& g = S.got[3];
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(g.begunAt, 0u);
  EXPECT_EQ(g.infoName, "a");
  // By hand: 60 + 5 + 98 + 2 + 96 + 60 + 60 bytes.
  const Bytes want = Cat({Padded(Hex({0x2e, 0x69, 0x73, 0x64, 0, 1, 0, 1}), 40), Padded(Hex({1, 0, 0, 0, 0, 0, 0, 0, 5}), 20),
                          Str("hello"), RsrcHeader(2), Str("RS"), InfoPart(DefaultInfo()), EndBlock()});
  ASSERT_EQ(g.image.size(), 381u);
  EXPECT_EQ(g.image, want);
}

TEST_F(MacVFetchTest, FourFilesAreAskedAheadAndEachArrivesWhole) {
  std::vector<MacFetchItem> recs;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "f" + std::to_string(i);
    Files()[name] = FakeFile{std::string(size_t(i) * 13, char('a' + i)), std::string(size_t(i), 'r')};
    recs.push_back(Ask(i, name));
  }
  // Frames are read only at a poll: the fifth request finds four outstanding.
  ASSERT_EQ(v->send("VFet"_fc, stage), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(v->send("VFFi"_fc, &recs[size_t(i)]), 0);
  const int pushes = W().pushes;
  EXPECT_EQ(v->send("VFFi"_fc, &recs[4]), -1);
  EXPECT_EQ(W().pushes, pushes + 1);
  v->send("VFet"_fc, nullptr);
  S = Stage{};
  S.volume = v;
  ASSERT_EQ(Fetch(recs), 0);
  EXPECT_EQ(S.ends, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(S.got[i].image, Image(Files()["f" + std::to_string(i)])) << i;
}

TEST_F(MacVFetchTest, ADataForkOnlyRequestDeliversNoResourceBytes) {
  Files()["a"] = FakeFile{"hello", "RESOURCE"};
  ASSERT_EQ(Fetch({Ask(0, "a", 0, 0x10)}), 0);
  EXPECT_EQ(S.got[0].result, 0);
  EXPECT_EQ(S.got[0].image, Cat({DataHeader(5), Str("hello"), EndBlock()}));
}

// A restart position in the image asks the client for a place in its forks.
TEST_F(MacVFetchTest, ARestartInTheImageResumesFromTheMatchingForkPosition) {
  const FakeFile f{"0123456789", "RSRC"};
  const Bytes whole = Image(f);
  struct Case {
    uint64_t at;
    uint32_t asked;  // the client position sent
  } cases[] = {
      {30, 0},                 // inside the data stream header
      {63, 3},                 // inside the data fork
      {70, 10},                // the data fork's end
      {70 + 40, 10},           // inside the resource stream header
      {70 + 98 + 1, 11},       // inside the resource fork
      {70 + 98 + 4 + 100, 14}, // inside the trailer
  };
  int item = 0;
  for (const Case& c : cases) {
    Files()["a"] = f;
    S = Stage{};
    S.volume = v;
    W().sent.clear();
    ASSERT_EQ(Fetch({Ask(item, "a", c.at)}), 0) << c.at;
    const std::vector<Sent> asked = SentOf("FSpc"_fc);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Get32(asked[0].body, 28), c.asked) << c.at;
    const Got& g = S.got[item];
    EXPECT_EQ(g.result, 0) << c.at;
    EXPECT_EQ(g.begunAt, c.at);
    EXPECT_EQ(g.image, Bytes(whole.begin() + long(c.at), whole.end())) << c.at;
    ++item;
  }
}

// What the client does wrong fails the file it touches, never a stored image at odds
// with its headers.
TEST_F(MacVFetchTest, RepliesThatBreakTheDeclaredLengthsFailTheFile) {
  FakeFile extra{"hello", "RS"};
  extra.extra = 3;
  FakeFile endShort{"hello", "RS"};
  endShort.endShort = true;
  FakeFile shrinks{"hello world", "RS"};
  shrinks.shrinkTo = 4;
  FakeFile gone;
  gone.missing = -43;
  FakeFile forkWrong{"hello", "RS"};
  forkWrong.forkWrong = true;
  Files()["forkWrong"] = forkWrong;
  Files()["extra"] = extra;
  Files()["short"] = endShort;
  Files()["shrinks"] = shrinks;
  Files()["gone"] = gone;
  Files()["fine"] = FakeFile{"ok", ""};
  ASSERT_EQ(Fetch({Ask(0, "extra"), Ask(1, "short"), Ask(2, "shrinks"), Ask(3, "gone"), Ask(4, "fine"),
                   Ask(5, "forkWrong")}), 0);
  EXPECT_EQ(S.got[0].result, -511);
  // Nothing past the resource fork's declared length was handed on, and no trailer.
  EXPECT_EQ(S.got[0].image, Cat({DataHeader(5), Str("hello"), RsrcHeader(2), Str("RS")}));
  EXPECT_EQ(S.got[1].result, -511);
  EXPECT_EQ(S.got[1].image, Cat({DataHeader(5), Str("hello"), RsrcHeader(2), Str("RS")}));
  // The shrunk file: what was read, never padded, and the client's -36 mapped.
  EXPECT_EQ(S.got[2].result, -1110);
  EXPECT_EQ(S.got[2].image, Cat({DataHeader(11), Str("hell")}));
  EXPECT_EQ(S.got[3].result, MapMacError(-43));
  EXPECT_TRUE(S.got[3].image.empty());
  EXPECT_EQ(S.got[4].result, 0);
  EXPECT_EQ(S.got[4].image, Image(Files()["fine"]));
  // A begin naming the resource fork at the data fork's start: no resource stream
  // header goes out before the data fork's bytes.
  EXPECT_EQ(S.got[5].result, -511);
  EXPECT_TRUE(S.got[5].image.empty());
}

TEST_F(MacVFetchTest, AResumeWithoutTheCatalogsInformationFailsTheFile) {
  Files()["a"] = FakeFile{"0123456789", "RSRC"};
  MacFetchItem without = Ask(0, "a", 63);
  without.hasInfo = 0;
  MacFetchItem late = Ask(1, "a", 60 + 10 + 98 + 4 + 96 + 60 + 10);  // inside the end block
  late.hasInfo = 0;
  ASSERT_EQ(Fetch({without, late}), 0);
  EXPECT_EQ(S.got[0].result, -511);
  // Past the information stream nothing of it is owed: the resume stands.
  EXPECT_EQ(S.got[1].result, 0);
  const Bytes end = EndBlock();
  EXPECT_EQ(S.got[1].image, Bytes(end.begin() + 10, end.end()));
}

TEST_F(MacVFetchTest, BytesTheSourceLeavesUnreadFailTheFile) {
  Files()["a"] = FakeFile{std::string(100, 'd'), "RS"};
  S.budget = 70;  // of the first frame's 100 announced bytes (header and 40)
  FrameBytes() = 40;
  ASSERT_EQ(Fetch({Ask(0, "a")}), 0);
  EXPECT_EQ(S.got[0].result, -511);
}

TEST_F(MacVFetchTest, AReplyForAFileNotAskedForStopsTheFetch) {
  FakeFile f{"hello", "RS"};
  f.wrongKey = true;
  Files()["a"] = f;
  const int stops = W().stops;
  EXPECT_EQ(Fetch({Ask(0, "a")}), -511);
  EXPECT_EQ(W().stops, stops + 1);
  EXPECT_EQ(S.ends, 0);
  EXPECT_TRUE(S.got[0].image.empty());
}

TEST_F(MacVFetchTest, ShortRecordsAndUnknownTagsStopTheFetch) {
  for (uint32_t tag : {"RdBg"_fc, "RdEd"_fc, "Zzzz"_fc}) {
    Files()["a"] = FakeFile{"x", ""};
    W().model = [tag](TranData& t, uint32_t tg, const Bytes&) {
      if (tg == "FSpc"_fc) Reply(t, tag, "short", 5);
    };
    S = Stage{};
    S.volume = v;
    EXPECT_EQ(Fetch({Ask(0, "a")}), -511);
    EXPECT_EQ(S.ends, 0);
  }
}

TEST_F(MacVFetchTest, StampsCarryTheDateTheFolderAndTheName) {
  ASSERT_EQ(v->send("VFet"_fc, stage), 0);
  const TString name(u"a");
  EXPECT_EQ(v->send("VSFi"_fc, uint64_t(100), &name, uint32_t(0xB0000000)), 0);
  EXPECT_EQ(v->send("VSDy"_fc, uint64_t(100), uint32_t(0xB0000001)), 0);
  EXPECT_EQ(v->send("VSVo"_fc, uint32_t(0xB0000002)), 0);
  const std::vector<Sent> f = SentOf("StpF"_fc), d = SentOf("StpD"_fc), vo = SentOf("StpV"_fc);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].body, Padded(Hex({0xb0, 0, 0, 0, 0, 0, 0, 100, 1, 'a'}), 40));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].body, Padded(Hex({0xb0, 0, 0, 1, 0, 0, 0, 100}), 40));
  EXPECT_EQ(d[1].body, Padded(Hex({0xb0, 0, 0, 2, 0, 0, 0, 2}), 40));  // the volume's top folder
  ASSERT_EQ(vo.size(), 1u);
  EXPECT_EQ(vo[0].body, Padded(Hex({0xb0, 0, 0, 2, 0, 0, 0, 2}), 40));
}

TEST_F(MacVFetchTest, AVolumeThatIsNotThereCannotBeFetched) {
  const uint32_t ref = MacTrackOf(v)->volRef;
  MacTrackOf(v)->volRef = 0;
  EXPECT_EQ(v->send("VFet"_fc, stage), kMacNoVolume);
  EXPECT_EQ(v->send("VFet"_fc, nullptr), 0);
  MacTrackOf(v)->volRef = ref;
}

TEST_F(MacVFetchTest, TheVolumesSourceStageIsTheMacOne) {
  ClassData* cls = SpineLookup(kMacXenSig);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(v->send("VEnC"_fc), ToWord(cls));
}

}  // namespace
