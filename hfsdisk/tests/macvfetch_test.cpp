// The remote Mac volume's fetch against a fake of the client: the requests sent and
// the images handed to a stand-in source stage are checked against hand-built bytes;
// the client's misbehaviours fail the file they touch.
#include <map>
#include <string>

#include "hfsdisk/macvrem.h"
#include "hfsdisk/macxen.h"
#include "hfsdisk/tests/macfetch_stage.h"
#include "hfsdisk/tests/mactrack_fixture.h"
#include "spine/kernel.h"

namespace {

// ---- The client's model: files by name ----

struct FakeFile {
  std::string data, rsrc;
  uint32_t id = 0x77, type = 0x54455854, creator = 0x74747874;  // 'TEXT', 'ttxt'
  uint16_t flags = 0x0100, v = 5, h = 6;
  // Misbehaviours.
  size_t shrinkTo = std::string::npos;  // the data fork ends here while read: -36
  size_t extra = 0;                     // raw bytes sent past the resource fork
  bool endShort = false;                // 'RdEd' with 0 one byte short of the lengths
  bool wrongKey = false;                // the answer names a key never asked for
  int32_t missing = 0;                  // 'RdEd' alone with this result
};
std::map<std::string, FakeFile>& Files() {
  static std::map<std::string, FakeFile> f;
  return f;
}
// Frame size of the fake's stream data.
size_t& FrameBytes() {
  static size_t n = 4;
  return n;
}

void SendRaw(TranData& t, const std::string& s, size_t from, size_t to) {
  do {
    const size_t n = std::min(FrameBytes(), to - from);
    Reply(t, 0, s.data() + from, n);
    from += n;
  } while (from < to);
}

// The client's answer to 'FSpc' as PROTOCOL.md describes it.
void FetchModel(TranData& t, uint32_t tag, const Bytes& body) {
  if (tag == "Stop"_fc) return End(t, 0);
  if (tag != "FSpc"_fc) return;
  MacFileData req;
  std::memcpy(&req, body.data(), sizeof req);
  req.Marshall();
  const std::string name(reinterpret_cast<char*>(req.name + 1), req.name[0]);
  MacFileData rec = req;
  auto it = Files().find(name);
  auto send = [&](uint32_t tg, MacFileData r) {
    r.Marshall();
    Reply(t, tg, &r, sizeof r);
  };
  if (it == Files().end() || it->second.missing) {
    rec.result = uint16_t(it == Files().end() ? -43 : it->second.missing);
    rec.position = 0;
    return send("RdEd"_fc, rec);
  }
  const FakeFile& f = it->second;
  if (f.wrongKey) rec.fileKey += 100;
  const uint32_t d = uint32_t(f.data.size()), r = uint32_t(f.rsrc.size());
  rec.dataLength = d;
  rec.rsrcLength = r;
  const uint32_t p = req.position;
  if (p == 0) {
    RFFileBegin b{};
    b.data = rec;
    b.data.Marshall();
    MacFileInfo& i = b.info;
    i.finderFlags = f.flags;
    i.nodeId = f.id;
    i.location[0] = f.v;
    i.location[1] = f.h;
    i.rsrcSize = r;
    i.dataSize = d;
    i.type = f.type;
    i.creator = f.creator;
    i.extFinder[9] = 0x08;  // extended flags, as the record carries them
    i.name[0] = uint8_t(name.size());
    std::memcpy(i.name + 1, name.data(), name.size());
    i.Marshall();
    Reply(t, "RdBg"_fc, &b, sizeof b);
  } else {
    rec.bytes[0] = p < d ? 0 : 1;
    send("RdRs"_fc, rec);
  }
  if (p < d || p == 0) {
    const size_t end = std::min(f.shrinkTo, f.data.size());
    SendRaw(t, f.data, p, end);
    if (end < f.data.size()) {
      rec.result = uint16_t(-36);
      rec.position = uint32_t(end);
      return send("RdEd"_fc, rec);
    }
    rec.bytes[0] = 1;
    rec.position = d;
    send("FSpc"_fc, rec);
  }
  const uint32_t from = std::max(p, d) - d;
  const std::string rs = f.rsrc + std::string(f.extra, 'X');
  if (from < rs.size() || p <= d) SendRaw(t, rs, from, rs.size());
  rec.bytes[0] = 1;
  rec.result = 0;
  rec.position = d + r - (f.endShort ? 1 : 0);
  send("RdEd"_fc, rec);
}

// The information stream of a FakeFile's defaults: id 0x77, 'TEXT', 'ttxt', flags
// 0x0100, location (5, 6), extended flags 0x08.
Bytes DefaultInfo() {
  Bytes info = Padded(Hex({'A', 'F', 'P', 0, 0, 0, 1, 0, 0, 0, 0, 0x77, 0, 0, 0, 0, 'T', 'E', 'X', 'T', 't', 't', 'x',
                           't', 0x01, 0x00, 0, 5, 0, 6, 0, 0}),
                      60);
  info[32 + 9] = 0x08;
  return info;
}

Bytes Image(const FakeFile& f) {
  return Cat({DataHeader(f.data.size()), Str(f.data), RsrcHeader(f.rsrc.size()), Str(f.rsrc), InfoPart(DefaultInfo()), EndBlock()});
}

class MacVFetchTest : public MacVolumeTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* stage = nullptr;
  void SetUp() override {
    MacVolumeTest::SetUp();
    Files().clear();
    FrameBytes() = 4;
    S = Stage{};
    v = Open(hd);
    ASSERT_NE(v, nullptr);
    stage = NewOf(StageClass());
    S.volume = v;
    W().model = FetchModel;
    W().sent.clear();
  }
  void TearDown() override {
    if (v) {
      v->send("VFet"_fc, nullptr);
      ctl->send("PInC"_fc, hd);
    }
    stage->send("Dspo"_fc);
    EXPECT_EQ(W().reserved, 0);
    MacVolumeTest::TearDown();
  }
  static MacFetchItem Ask(int32_t item, const std::string& name, uint64_t position = 0, uint32_t flags = 0,
                          uint64_t folder = 1) {
    MacFetchItem r;
    r.item = item;
    r.position = position;
    r.flags = flags;
    r.folderId = folder;
    r.mac.name = TString::FromUtf8(name);
    auto it = Files().find(name);
    if (it != Files().end()) {
      r.mac.dataLength = it->second.data.size();
      r.mac.rsrcLength = it->second.rsrc.size();
    }
    // The catalog's information stream, which a resumed file's image takes.
    const Bytes info = DefaultInfo();
    std::memcpy(r.info, info.data(), info.size());
    r.hasInfo = 1;
    return r;
  }
  // Asks for each record, polling while four are outstanding, then waits for all.
  intptr_t Fetch(std::vector<MacFetchItem> records) {
    if (const intptr_t r = v->send("VFet"_fc, stage)) return r;
    for (MacFetchItem& rec : records) {
      intptr_t r;
      while ((r = v->send("VFFi"_fc, &rec)) != 0) {
        if (r != -1) return r;
        const intptr_t p = v->send("VFPo"_fc);
        if (p != 1 && p != 0) return p;
      }
    }
    intptr_t p;
    while ((p = v->send("VFPo"_fc)) == 1) {
    }
    return p;
  }
  std::vector<Sent> SentOf(uint32_t tag) {
    std::vector<Sent> out;
    for (const Sent& s : W().sent)
      if (s.tag == tag) out.push_back(s);
    return out;
  }
};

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
  Files()["extra"] = extra;
  Files()["short"] = endShort;
  Files()["shrinks"] = shrinks;
  Files()["gone"] = gone;
  Files()["fine"] = FakeFile{"ok", ""};
  ASSERT_EQ(Fetch({Ask(0, "extra"), Ask(1, "short"), Ask(2, "shrinks"), Ask(3, "gone"), Ask(4, "fine")}), 0);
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
