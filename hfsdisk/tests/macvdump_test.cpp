// The remote Mac volume's restores and compares against a fake of the client: each
// message sent is checked against hand-built bytes; the client's answers come from a
// small model.
#include <map>

#include "hfsdisk/macfsitem.h"
#include "hfsdisk/macvdump.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/mactrack_fixture.h"
#include "hfsdisk/tests/macdump_parts.h"
#include "hfsdisk/tests/macvrem_sink.h"
#include "hostio/streamparse.h"
#include "spine/kernel.h"

namespace {

// ---- The client's model ----

struct Model {
  std::map<std::string, int16_t> result;  // a file's Mac result at its answer, by name
  std::map<std::string, uint8_t> differs;  // byte 11 of a compare's answer
  Bytes last;                           // the last file record told
  int entries = 0, acked = 0, maxUnacked = 0;
  bool answerEarly = false;  // answer a file at its begin
};
// Test bodies set results here before they dump and read the counts afterwards; SetUp replaces the
// contents for each test.
Model& M() {
  static Model m;
  return m;
}

// Plays the client for the messages the volume sends. State passes from one message to the next
// through last: 'DFCl' brings Finder information and no name, so its answer is made from the file
// record of the latest begin or 'DFDa'.
void DumpModel(TranData& t, uint32_t tag, const Bytes& body) {
  Model& m = M();
  auto answer = [&] {
    MacFileData f;
    std::memcpy(&f, m.last.data(), sizeof f);
    f.Marshall();
    const std::string name(reinterpret_cast<const char*>(f.name + 1), f.name[0]);
    f.result = uint16_t(m.result[name]);
    // The array starts at offset 8 of the record, so index 3 is byte 11, which the sink sees as
    // byte11; an unlisted name gives 0, no difference.
    f.bytes[3] = m.differs[name];
    const Bytes b = Of(f);
    Reply(t, "DFRt"_fc, b.data(), b.size());
  };
  auto dir = [&](uint16_t result, uint16_t made, uint32_t id) {
    const Bytes b = Of(RFDirResult{result, made, id});
    Reply(t, "DFDr"_fc, b.data(), b.size());
  };
  switch (tag) {
    case "FRtv"_fc:
      m.last.assign(body.begin(), body.begin() + 68);
      if (m.answerEarly) answer();
      break;
    case "FCmp"_fc: {
      m.last = body;
      RFDumpInfo info{};
      info.word = Get32(body, 4);
      // Differs from the TEXT type in the stream's own Finder information, so a compare test can
      // tell which of the two reached the sink.
      info.info.type = "APPL"_fc;
      const Bytes b = Of(info);
      Reply(t, "DFIn"_fc, b.data(), b.size());
      break;
    }
    case "DFDa"_fc:
      m.last = body;
      break;
    case kFakeStreamData:
      if (t.command == "FstC"_fc) {
        const int before = m.entries;
        m.entries += int(body.size() / 8);
        m.maxUnacked = std::max(m.maxUnacked, m.entries - m.acked);
        // Integer division finds the multiples of 800 crossed by this message. From 1600 to 2125
        // entries k would start at 3 and end at 2, so nothing is acknowledged; reaching 2400 sends
        // one reply.
        for (int k = before / 800 + 1; k <= m.entries / 800; ++k) {
          m.acked += 800;
          Reply(t, "LoHs"_fc, nullptr, 0);
        }
      }
      break;
    case "DFCl"_fc:
      answer();
      break;
    case "DFnd"_fc:
    case "DFDN"_fc:
    case "DFDR"_fc:
      dir(0, tag == "DFDN"_fc, 500);
      break;
    case "DFDU"_fc:
      dir(0, 1, 501);
      break;
    case "DFDC"_fc:
    case "DFDS"_fc:
      dir(uint16_t(-48), 0, 0);
      break;
    case "DDIn"_fc: {
      MacDirInfo d{};
      d.attributes = macwire::kAttrFolder;
      d.nodeId = Get32(body, 4);
      d.name[0] = 4;
      std::memcpy(d.name + 1, "Docs", 4);
      const Bytes b = Of(d);
      Reply(t, "NInf"_fc, b.data(), b.size());
      break;
    }
    case "DFDu"_fc: {
      const uint8_t code[2] = {0xFF, 0xD5};  // -43
      Reply(t, "DuRt"_fc, code, 2);
      break;
    }
    case "Stop"_fc:
      End(t, 0);
      break;
  }
}


class MacVDumpTest : public MacVolumeTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* sink = nullptr;
  void SetUp() override {
    MacVolumeTest::SetUp();
    H() = Heard{};
    A() = Answers{};
    M() = Model{};
    v = Open(hd);
    ASSERT_NE(v, nullptr);
    sink = NewOf(DumpSinkClass());
    H().volume = v;
    W().model = DumpModel;
    W().sent.clear();
  }
  void TearDown() override {
    // Done while the sink still exists; disposing it first would leave the volume set to a sink
    // that is gone.
    if (v) v->send("VDmp"_fc, nullptr, 0);
    sink->send("Dspo"_fc);
    if (v) ctl->send("PInC"_fc, hd);
    EXPECT_EQ(W().reserved, 0);
    MacVolumeTest::TearDown();
  }
  std::vector<Sent> SentOf(uint32_t tag) {
    std::vector<Sent> out;
    for (const Sent& s : W().sent)
      if (s.tag == tag) out.push_back(s);
    return out;
  }
  // One file through 'VDRt' (or 'VDEq'), 'VDDa' in pieces of at most step bytes, 'VDCl'.
  void Send(MacFsItem f, const Bytes& image, bool compare, size_t step = 1 << 30, const MacFsNode* info = nullptr) {
    MacFsNode none;
    f.position = 0;
    if (compare)
      ASSERT_EQ(v->send("VDEq"_fc, &f), 0);
    else
      ASSERT_EQ(v->send("VDRt"_fc, &f, info ? info : &none), 0);
    // An empty image makes no 'VDDa' call at all; otherwise the position of each call is the
    // offset of its first byte in the image, and the default step passes an image of up to 1 GiB
    // in one call.
    for (size_t at = 0; at < image.size(); at += step) {
      f.position = uint64_t(at);
      const int32_t n = int32_t(std::min(step, image.size() - at));
      ASSERT_EQ(v->send("VDDa"_fc, &f, image.data() + at, n), 0);
    }
    f.position = uint64_t(image.size());
    ASSERT_EQ(v->send("VDCl"_fc, &f), 0);
  }
};

// ---- The hash ----

TEST(MacDumpHash, KnownPieces) {
  const uint8_t a[] = {'a', 'b'};
  // A length of 0 gives 0. The fast compare tests work out their expected hashes with this same
  // function, so these fixed values are what pins its arithmetic.
  EXPECT_EQ(MacDumpHash(a, 0), 0u);
  EXPECT_EQ(MacDumpHash(a, 1), 0x00308061u);
  EXPECT_EQ(MacDumpHash(a, 2), 0x00280050u);
}

// ---- Restore ----

TEST_F(MacVDumpTest, ARestoreSendsTheBeginEachForkAndTheFinderInformationAtTheClose) {
  // The third argument is the mode and picks the client's command: 0 gives 'FWrt', 1 'FCmp' and -1
  // 'FstC'.
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  EXPECT_EQ(Trans().begin()->second.service, u"RfsDump1");
  EXPECT_EQ(Trans().begin()->second.command, "FWrt"_fc);
  const Bytes data = Fill(40000, 1), rsrc = Fill(300, 9);
  MacFsNode info;
  info.node.file.data.created = 0x01020304;
  Send(FileRec(7, u"Letter"), FileImage(data, rsrc).bytes, false, 1000, &info);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);

  // 'FRtv': the file data (key +4, folder +32, name +36), then the information.
  const std::vector<Sent> begin = SentOf("FRtv"_fc);
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(begin[0].body.size(), 204u);
  EXPECT_EQ(Get32(begin[0].body, 4), 1u);  // the volume's key
  EXPECT_EQ(Get32(begin[0].body, 32), 100u);
  EXPECT_EQ(begin[0].body[36], 6);
  EXPECT_EQ(std::string(begin[0].body.begin() + 37, begin[0].body.begin() + 43), "Letter");
  EXPECT_EQ(begin[0].body[14], 0);
  EXPECT_EQ(Get32(begin[0].body, 68 + 8), 0x01020304u);

  // Each 'DFDa' names the fork (+8), R (+20), D (+24) and the position in the forks (+28);
  // the bytes that follow it are that fork's from there, in pieces of at most 32 KB.
  Bytes forks[2];
  // The expected position runs on across both forks, so the resource fork's first 'DFDa' must say
  // 40000 and not 0. The fork number is the latest record's, to which the stream bytes after it
  // belong.
  uint32_t fork = 0, expectAt = 0;
  int dfda = 0;
  for (const Sent& s : W().sent) {
    if (s.tag == "DFDa"_fc) {
      ++dfda;
      ASSERT_EQ(s.body.size(), 68u);
      fork = s.body[8];
      EXPECT_EQ(Get32(s.body, 24), 40000u);
      // The resource fork's size is still 0 in the data fork's records and is told once that fork
      // is being sent.
      EXPECT_EQ(Get32(s.body, 20), fork == 0 ? 0u : 300u);
      EXPECT_EQ(Get32(s.body, 28), expectAt);
    } else if (s.tag == kFakeStreamData) {
      EXPECT_LE(s.body.size(), 32768u);
      forks[fork].insert(forks[fork].end(), s.body.begin(), s.body.end());
      expectAt += uint32_t(s.body.size());
    }
  }
  EXPECT_EQ(forks[0], data);
  EXPECT_EQ(forks[1], rsrc);
  EXPECT_GE(dfda, 41);  // a piece of input of 1000 bytes at a time
  // 'DFCl': the information with the stream's Finder fields: flags +4, location +28,
  // type +44, creator +48, the extended flags byte +81.
  const std::vector<Sent> close = SentOf("DFCl"_fc);
  ASSERT_EQ(close.size(), 1u);
  const Bytes& c = close[0].body;
  ASSERT_EQ(c.size(), 136u);
  EXPECT_EQ(Get16(c, 4), 0x0100);
  EXPECT_EQ(Get16(c, 28), 40);
  EXPECT_EQ(Get16(c, 30), 80);
  EXPECT_EQ(Get32(c, 44), "TEXT"_fc);
  EXPECT_EQ(Get32(c, 48), "ttxt"_fc);
  EXPECT_EQ(c[81], 0x80);
  // The creation time given at the begin must still be there after the stream's Finder fields are
  // merged in.
  EXPECT_EQ(Get32(c, 8), 0x01020304u);
  ASSERT_EQ(A().files.size(), 1u);
  EXPECT_EQ(A().files[0].result, 0);
  EXPECT_EQ(A().files[0].fileKey, 1u);
  EXPECT_EQ(v->send("VDFh"_fc, 1), 0);
}

TEST_F(MacVDumpTest, ALongNameIsMarkedCutAndAStreamWithoutEndBlockIsNoSuccess) {
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  // These are 41 characters, while the record has 32 bytes for the name from +36 on: a count and
  // 31 characters.
  Send(FileRec(1, u"A name of the file that is longer than 31"), FileImage(Fill(10, 0), {}).bytes, false);
  Send(FileRec(2, u"cut"), FileImage(Fill(10, 0), {}, false).bytes, false);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);
  const std::vector<Sent> begin = SentOf("FRtv"_fc);
  ASSERT_EQ(begin.size(), 2u);
  EXPECT_EQ(begin[0].body[14], 1);
  EXPECT_EQ(begin[0].body[15], 1);
  EXPECT_EQ(begin[1].body[14], 0);
  ASSERT_EQ(A().files.size(), 2u);
  EXPECT_EQ(A().files[0].result, 0);
  // The model answers 0 for this file as well; the volume has to replace that success because the
  // stream ended without its end block.
  EXPECT_EQ(A().files[1].result, kMacDumpNoEndBlock);
}

TEST_F(MacVDumpTest, AFatalResultAnswersEveryLaterFileWithoutSending) {
  M().result["a"] = -44;  // a locked volume
  M().answerEarly = true;
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  MacFsItem f = FileRec(1, u"a");
  MacFsNode info;
  // Returns 0 though the client fails the file: the model answers at the begin, and the failure
  // shows in the sink and in the calls that follow.
  ASSERT_EQ(v->send("VDRt"_fc, &f, &info), 0);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);
  ASSERT_EQ(A().files.size(), 1u);
  EXPECT_EQ(A().files[0].result, -1103);
  W().sent.clear();
  f = FileRec(2, u"b");
  EXPECT_EQ(v->send("VDRt"_fc, &f, &info), -1103);
  EXPECT_EQ(v->send("VDDa"_fc, &f, "x", 1), -1103);
  EXPECT_EQ(v->send("VuFi"_fc, &f, &info), -1103);
  EXPECT_TRUE(W().sent.empty());
}

// ---- The parser's position ----

TEST_F(MacVDumpTest, ADataCallBehindTheParserParsesAgainAndOneAheadIsRefused) {
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  const Bytes data = Fill(5000, 3);
  const Image im = FileImage(data, {});
  MacFsItem f = FileRec(4, u"again");
  MacFsNode info;
  ASSERT_EQ(v->send("VDRt"_fc, &f, &info), 0);
  f.position = 0;
  ASSERT_EQ(v->send("VDDa"_fc, &f, im.bytes.data(), 3060), 0);  // the header and 3000 bytes
  // Ahead of what was parsed: -1.
  f.position = 4000;
  // Position 4000 lies past the 3060 bytes parsed, and the bytes between were never seen, so the
  // call fails; as the final result shows, the file can still go on.
  EXPECT_EQ(v->send("VDDa"_fc, &f, im.bytes.data() + 4000, 10), kMacDumpPastParsed);
  // Back to byte 1000 of the data fork: its bytes go again from there.
  W().sent.clear();
  f.position = uint64_t(im.dataAt + 1000);
  // The position is below 3060, so the parser goes back and sends 4000 bytes of the data fork,
  // positions 1000 to 4999, although 2000 of them were parsed before.
  ASSERT_EQ(v->send("VDDa"_fc, &f, im.bytes.data() + im.dataAt + 1000, int32_t(im.bytes.size() - im.dataAt - 1000)), 0);
  const std::vector<Sent> dfda = SentOf("DFDa"_fc);
  ASSERT_FALSE(dfda.empty());
  EXPECT_EQ(Get32(dfda[0].body, 28), 1000u);
  EXPECT_EQ(Get32(dfda[0].body, 24), 5000u);
  const std::vector<Sent> bytes = SentOf(kFakeStreamData);
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].body, Bytes(data.begin() + 1000, data.end()));
  f.position = uint64_t(im.bytes.size());
  ASSERT_EQ(v->send("VDCl"_fc, &f), 0);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);
  ASSERT_EQ(A().files.size(), 1u);
  EXPECT_EQ(A().files[0].result, 0);
}

TEST_F(MacVDumpTest, ARawStreamFailsTheData) {
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  const Image im = FileImage(Fill(10, 0), {}, true, hostio::kRecordRaw);
  MacFsItem f = FileRec(5, u"raw");
  MacFsNode info;
  ASSERT_EQ(v->send("VDRt"_fc, &f, &info), 0);
  // The begin succeeds, as the record kind is not known until the stream's bytes arrive; the data
  // call fails before a 'DFDa' goes out.
  EXPECT_EQ(v->send("VDDa"_fc, &f, im.bytes.data(), int32_t(im.bytes.size())), kMacDumpRawStream);
  EXPECT_TRUE(SentOf("DFDa"_fc).empty());
}

// ---- Compare ----

TEST_F(MacVDumpTest, ACompareSendsTheDataAndReportsTheClientsInformationAndDifference) {
  M().differs["Icon"] = 2;  // the resource fork differs
  ASSERT_EQ(v->send("VDmp"_fc, sink, 1), 0);
  EXPECT_EQ(Trans().begin()->second.command, "FCmp"_fc);
  const Bytes rsrc = Fill(300, 5);
  Send(FileRec(9, u"Icon"), FileImage(Fill(100, 1), rsrc).bytes, true);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);
  ASSERT_EQ(SentOf("FCmp"_fc).size(), 1u);
  EXPECT_EQ(SentOf("FCmp"_fc)[0].body.size(), 68u);
  size_t plain = 0;
  for (const Sent& s : SentOf(kFakeStreamData)) plain += s.body.size();
  // 100 data and 300 resource bytes: the plain compare sends the forks' contents, not hashes.
  EXPECT_EQ(plain, 400u);
  ASSERT_EQ(A().infos.size(), 1u);
  EXPECT_EQ(A().infos[0].second, 9);
  EXPECT_EQ(A().infos[0].first.data.type, "APPL"_fc);
  ASSERT_EQ(A().files.size(), 1u);
  EXPECT_EQ(A().files[0].byte11, 2u);
}

TEST_F(MacVDumpTest, AFastCompareSendsEightBytesPerFourKilobytesAndAShortResourceForkAs256And44) {
  ASSERT_EQ(v->send("VDmp"_fc, sink, -1), 0);
  EXPECT_EQ(Trans().begin()->second.command, "FstC"_fc);
  const Bytes data = Fill(9000, 2), rsrc = Fill(300, 4);
  Send(FileRec(3, u"Fast"), FileImage(data, rsrc).bytes, true);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);
  std::vector<Bytes> messages;
  for (const Sent& s : W().sent)
    if (s.tag == kFakeStreamData) messages.push_back(s.body);
  // One message for each fork, 24 and 16 bytes long, as a fork's entries do not share a message
  // with the other's.
  ASSERT_EQ(messages.size(), 2u);
  // Data fork: 4096, 4096, 808; resource fork: 256, 44. Each entry {length, hash} big-endian.
  const std::vector<std::pair<const uint8_t*, uint32_t>> want[2] = {
      {{data.data(), 4096}, {data.data() + 4096, 4096}, {data.data() + 8192, 808}},
      {{rsrc.data(), 256}, {rsrc.data() + 256, 44}}};
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(messages[m].size(), 8 * want[m].size());
    for (size_t i = 0; i < want[m].size(); ++i) {
      EXPECT_EQ(Get32(messages[m], 8 * i), want[m][i].second);
      EXPECT_EQ(Get32(messages[m], 8 * i + 4), MacDumpHash(want[m][i].first, want[m][i].second));
    }
  }
  // With byte 12 set the resource fork is one piece.
  W().sent.clear();
  MacFsItem f = FileRec(4, u"Whole");
  // Byte 12 changes how the 300 bytes are cut: one entry of 300 in place of 256 and 44. The data
  // fork is empty, so it sends no message.
  f.file.byte12 = 1;
  Send(f, FileImage({}, rsrc).bytes, true);
  const std::vector<Sent> one = SentOf(kFakeStreamData);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].body.size(), 8u);
  EXPECT_EQ(Get32(one[0].body, 0), 300u);
  EXPECT_EQ(Get32(one[0].body, 4), MacDumpHash(rsrc.data(), 300));
}

TEST_F(MacVDumpTest, AFastCompareKeepsAtMost3800EntriesUnacknowledged) {
  ASSERT_EQ(v->send("VDmp"_fc, sink, -1), 0);
  // 4500 pieces of 4096 bytes, one entry each. The model acknowledges 4000 of them in five
  // replies, so finishing must not wait for the last 500.
  const Bytes data(4500 * 4096, 0x5a);
  Send(FileRec(8, u"Big"), FileImage(data, {}).bytes, true);
  ASSERT_EQ(v->send("VDFh"_fc, 0), 0);
  EXPECT_EQ(M().entries, 4500);
  // The model counts a message's entries before it acknowledges them, so the peak may pass the
  // limit by one message.
  EXPECT_LE(M().maxUnacked, kMacHashesInFlight + kMacHashesPerMessage);
  EXPECT_GT(W().pushes, 0);
  ASSERT_EQ(A().files.size(), 1u);
}

// ---- Folders and duplicates ----

TEST_F(MacVDumpTest, FolderMessagesAndADuplicateWaitForTheirReplies) {
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  const TString name(u"Docs");
  uint64_t id = 0;
  // Neither reply's value, so the 0 below shows that 'VDDN' wrote it.
  int32_t word = 7;
  EXPECT_EQ(v->send("VDDF"_fc, 100, 0, &name, &id), 0);
  EXPECT_EQ(id, 500u);
  EXPECT_EQ(v->send("VDDN"_fc, 100, 0, &name, &id, &word), 0);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(v->send("VDDU"_fc, 100, 0, &name, &id, &word), 0);
  EXPECT_EQ(id, 501u);
  EXPECT_EQ(word, 1);
  // RFFileData: volume reference, folder, counted name.
  const Bytes use = SentOf("DFDU"_fc)[0].body;
  ASSERT_EQ(use.size(), 40u);
  // The volume reference has the top bit of its 16 set and must be widened without a sign, not to
  // 0xFFFF8001.
  EXPECT_EQ(Get32(use, 0), 0x8001u);
  EXPECT_EQ(Get32(use, 4), 100u);
  EXPECT_EQ(use[8], 4);
  // The client's results are mapped: -48 is -1014.
  EXPECT_EQ(v->send("VDDC"_fc, 0x1234, 0), -1014);
  // The request is the folder id alone, big-endian.
  EXPECT_EQ(SentOf("DFDC"_fc)[0].body, Bytes({0, 0, 0x12, 0x34}));
  MacFsNode dir;
  dir.node.dir.nodeId = 300;
  dir.node.dir.attributes = macwire::kAttrFolder;
  EXPECT_EQ(v->send("VDDS"_fc, 0, 0, &dir, 1), -1014);
  const Bytes set = SentOf("DFDS"_fc)[0].body;
  // 140 bytes are a 4-byte word, here the call's last argument, and 136 bytes of information,
  // whose folder id is at +20.
  ASSERT_EQ(set.size(), 140u);
  EXPECT_EQ(Get32(set, 0), 1u);
  EXPECT_EQ(Get32(set, 4 + 20), 300u);
  MacFsNode got;
  EXPECT_EQ(v->send("VDDI"_fc, 300, 0, &got), 0);
  EXPECT_TRUE(got.node.IsFolder());
  EXPECT_EQ(got.node.dir.nodeId, 300u);
  EXPECT_EQ(got.node.name.Str(), u"Docs");
  // 'DFDu': the target folder, then the information with the source's folder (+24)
  // and name (+104); its 'DuRt' result is mapped too (-43 is -1101).
  MacFsItem source = FileRec(6, u"Copy me", 200);
  MacFsNode target;
  // The target folder is taken from this field, not from the node's own id.
  target.reference = 300;
  EXPECT_EQ(v->send("VuFi"_fc, &source, &target), kMacNoFolder);
  const Bytes dupe = SentOf("DFDu"_fc)[0].body;
  ASSERT_EQ(dupe.size(), 140u);
  EXPECT_EQ(Get32(dupe, 0), 300u);
  EXPECT_EQ(Get32(dupe, 4 + 24), 200u);
  EXPECT_EQ(dupe[4 + 104], 7);
}

// A tag the command does not expect, a short record, or an answer for a file not
// begun stops the command with -511.
TEST_F(MacVDumpTest, AnUnexpectedReplyStopsTheCommandWith511) {
  MacFileData other{};
  // No file was begun in these commands, so key 99 matches none.
  other.fileKey = 99;
  const Bytes stray = Of(other);
  const struct {
    uint32_t tag;
    Bytes body;
  } cases[] = {{"Huh?"_fc, {}}, {"DFDr"_fc, {0, 0, 0}}, {"DFRt"_fc, stray}};
  for (const auto& c : cases) {
    // Takes the place of DumpModel, so the case's bad reply is the single answer that 'DFDC' gets.
    W().model = [&c](TranData& t, uint32_t tag, const Bytes&) {
      if (tag == "DFDC"_fc) Reply(t, c.tag, c.body.data(), c.body.size());
    };
    // The stopped command cannot serve the next case, so each one starts a new dump.
    ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
    const int stops = W().stops;
    EXPECT_EQ(v->send("VDDC"_fc, 2, 0), kMacShortReply);
    EXPECT_EQ(W().stops, stops + 1);
    EXPECT_TRUE(A().files.empty());
  }
  // A volume reference of 0 makes the start of a dump fail; the old value is put back for
  // TearDown, which still uses this volume.
  MacTrackOf(v)->volRef = 0;
  EXPECT_EQ(v->send("VDmp"_fc, sink, 0), kMacNoVolume);
  MacTrackOf(v)->volRef = 0x8001;
}

}  // namespace
