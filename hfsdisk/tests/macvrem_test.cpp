// The remote Mac volume's scan, privileges, delete pass and volume operations
// against a fake of the client: each request sent and each reply read is checked
// against hand-built bytes, the rest runs on a small model of the client.
#include <set>

#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/mactrack_fixture.h"
#include "hfsdisk/tests/macvrem_sink.h"
#include "spine/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
// n bytes: the given ones first, zeros after.
Bytes Padded(Bytes head, size_t n) {
  // Resizing also cuts: a head longer than n would lose its tail, so n must be the full size of
  // the record.
  head.resize(n, 0);
  return head;
}
// The bytes as they travel. Marshall works in place, hence the copy; the size is that of the
// struct itself, so the records must have no stray padding for a comparison with hand-built bytes
// to hold.
template <typename T>
Bytes Of(T rec) {
  rec.Marshall();
  auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return Bytes(p, p + sizeof rec);
}
void Counted(const char* s, uint8_t* field) {
  field[0] = uint8_t(std::strlen(s));
  std::memcpy(field + 1, s, field[0]);
}
// Reads the most significant byte first, as message bodies are laid out: 0, 0, 0x12, 0x34 gives
// 0x1234. The caller must leave four bytes from the offset on.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// ---- The client's model ----

struct Item {
  uint32_t id;
  bool folder;
  std::string name;
  uint32_t dataSize = 0;
};
// Children by folder id. The map is one static shared by the tests, so SetUp clears it before a
// test fills its own tree.
std::map<uint32_t, std::vector<Item>>& Tree() {
  static std::map<uint32_t, std::vector<Item>> t;
  return t;
}

Bytes NodeReply(uint32_t parentNode, uint16_t depth, uint32_t parentId, const Item& it) {
  // The head takes 12 bytes: parent node at 0, depth at 8. The file or folder record follows
  // directly at byte 12.
  HfsDiskNodeScan head{parentNode, 0, depth, 0};
  Bytes out = Of(head);
  if (it.folder) {
    MacDirInfo d{};
    d.attributes = macwire::kAttrFolder;
    d.nodeId = it.id;
    d.parentId = parentId;
    Counted(it.name.c_str(), d.name);
    const Bytes b = Of(d);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    MacFileInfo f{};
    f.nodeId = it.id;
    f.parentId = parentId;
    f.dataSize = it.dataSize;
    Counted(it.name.c_str(), f.name);
    const Bytes b = Of(f);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// "Scan": 'DInt' at the start; each folder's items, then the folder back; 'Stop' ends.
void ScanModel(TranData& t, uint32_t tag, const Bytes& body) {
  if (tag == 0) {
    Reply(t, "DInt"_fc, nullptr, 0);
  } else if (tag == "DScn"_fc) {
    HfsDiskDirScan s;
    std::memcpy(&s, body.data(), sizeof s);
    // The same call that prepares a record for sending turns a received one into host order, so
    // the fields can be used from here on.
    s.Marshall();
    for (const Item& it : Tree()[s.dirId]) {
      const Bytes r = NodeReply(s.folderNode, uint16_t(s.depth + 1), s.dirId, it);
      Reply(t, "NScn"_fc, r.data(), r.size());
    }
    Reply(t, "DScn"_fc, body.data(), body.size());
  } else if (tag == "Stop"_fc) {
    End(t, 0);
  }
}

class MacVRemTest : public MacVolumeTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* sink = nullptr;
  void SetUp() override {
    MacVolumeTest::SetUp();
    H() = Heard{};
    Tree().clear();
    v = Open(hd);
    ASSERT_NE(v, nullptr);
    sink = NewOf(SinkClass());
    // The sink queues found folders through this pointer from inside its 'VGtN' handler, so it
    // must be set before a scan starts.
    H().volume = v;
    W().sent.clear();
  }
  void TearDown() override {
    sink->send("Dspo"_fc);
    if (v) ctl->send("PInC"_fc, hd);
    EXPECT_EQ(W().reserved, 0);
    SetQueryAnswerer(nullptr);
    MacVolumeTest::TearDown();
  }
  std::vector<Sent> SentOf(uint32_t tag) {
    std::vector<Sent> out;
    for (const Sent& s : W().sent)
      if (s.tag == tag) out.push_back(s);
    return out;
  }
};

// ---- Scan ----

TEST_F(MacVRemTest, AScanListsEveryFolderWithinSixteenOutstandingAndEndsWithStop) {
  // The reference stays good while the loop below adds other folders, because a std::map does not
  // move its elements on insertion.
  std::vector<Item>& root = Tree()[2];
  root.push_back(Item{300, false, "Read Me", 5});
  for (uint32_t i = 0; i < 40; ++i) {
    root.push_back(Item{1000 + i, true, "Folder " + std::to_string(i)});
    // The ids do not overlap: folders take 1000 to 1039 and their files 5000 to 5079, two for each
    // folder.
    Tree()[1000 + i] = {Item{5000 + 2 * i, false, "a"}, Item{5001 + 2 * i, false, "b"}};
  }
  W().model = ScanModel;
  // The two bytes of 0x0102 differ, so a wrong byte order would show as 2, 1 in the sent folder
  // checked below.
  const VHfsDiskDirScan first{0, 7, 0x0102, 0, 2};
  ASSERT_EQ(v->send("VScn"_fc, sink, &first, nullptr), 0);
  // One file and 40 folders in the top folder, then two files in each of the 40: 121 items.
  EXPECT_EQ(H().nodes.size(), 1u + 40 + 80);
  // The top folder comes back as well as the 40 below it.
  EXPECT_EQ(H().folderEnds, 41);
  // The sink counts a start when it is called with neither an item nor a finished folder.
  EXPECT_EQ(H().starts, 1);
  EXPECT_GT(H().refused, 0);  // the receiver met the limit and queued again later
  EXPECT_GT(W().pushes, 0);
  // The command and its parameters: the volume reference in words 0 and 9, the top folder in 1.
  const Bytes& args = W().args.back();
  // Parameter words are read least significant byte first, unlike the message bodies. Word n lies
  // at byte 4 * n, so word 9 is at 36.
  EXPECT_EQ(GetLE32(args.data()), 0x8001u);
  EXPECT_EQ(GetLE32(args.data() + 4), 2u);
  EXPECT_EQ(GetLE32(args.data() + 36), 0x8001u);
  // The first folder as sent.
  const auto scans = SentOf("DScn"_fc);
  ASSERT_EQ(scans.size(), 41u);
  EXPECT_EQ(scans[0].body, Hex({0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(SentOf("Stop"_fc).size(), 1u);
  // 41 folders and one stop account for the whole traffic, so no other kind of message went out.
  EXPECT_EQ(SentOf("Stop"_fc).size() + scans.size(), W().sent.size());
}

TEST_F(MacVRemTest, AScannedItemIsReadFromItsBytes) {
  // One file: parent node 7, depth 1; Finder flags 0x0100, created 0xB0000001, node
  // 0x345 in folder 2, resource fork 0x200, data fork 0x1234, 'TEXT' 'ttxt', "Read Me".
  Bytes reply = Padded(Hex({0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0, 0}), 12 + 136);
  // Offsets within the record: Finder flags at 4, creation date at 8, node id at 20, parent folder
  // at 24, resource fork size at 36, data fork size at 40, type at 44, creator at 48. The name
  // follows at 104.
  const Bytes info = Hex({0, 0, 0, 0, 1, 0, 0, 0, 0xb0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x45,
                          0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x12, 0x34,
                          'T', 'E', 'X', 'T', 't', 't', 'x', 't'});
  std::copy(info.begin(), info.end(), reply.begin() + 12);
  const char name[] = "\x07Read Me";
  // Eight bytes are the count and the seven characters; the literal's closing zero stays out. The
  // hex escape ends before 'R', which is no hex digit.
  std::memcpy(reply.data() + 12 + 104, name, 8);
  // Being static, the reply can be used in the lambda without a capture. It is assigned separately
  // because a static's initializer runs just once.
  static Bytes fixture;
  fixture = reply;
  // No 'DInt' is sent here: the scan must read its items even when the client gives no start
  // report.
  W().model = [](TranData& t, uint32_t tag, const Bytes& body) {
    if (tag == "DScn"_fc) {
      Reply(t, "NScn"_fc, fixture.data(), fixture.size());
      Reply(t, "DScn"_fc, body.data(), body.size());
    } else if (tag == "Stop"_fc) {
      End(t, 0);
    }
  };
  const VHfsDiskDirScan first{0, 7, 0, 0, 2};
  ASSERT_EQ(v->send("VScn"_fc, sink, &first, nullptr), 0);
  const VHfsDiskNodeScan& n = H().last;
  EXPECT_EQ(n.parentNode, 7u);
  EXPECT_EQ(n.depth, 1);
  EXPECT_FALSE(n.node.IsFolder());
  EXPECT_EQ(n.node.file.nodeId, 0x345u);
  EXPECT_EQ(n.node.file.parentId, 2u);
  EXPECT_EQ(n.node.file.dataSize, 0x1234u);
  EXPECT_EQ(n.node.file.data.rsrcSize, 0x200u);
  EXPECT_EQ(n.node.file.data.created, 0xb0000001u);
  EXPECT_EQ(n.node.file.data.finderFlags, 0x0100);
  EXPECT_EQ(n.node.file.data.type, "TEXT"_fc);
  EXPECT_EQ(n.node.file.data.creator, "ttxt"_fc);
  EXPECT_EQ(n.node.name.Str(), u"Read Me");
}

// Three ways for a scan to fail, each with its own result: the receiver cancels, the client sends
// an unknown tag, or the volume has no reference and the scan is refused before a command starts.
TEST_F(MacVRemTest, AScanEndsWithTheReceiversStopOrAnUnexpectedReply) {
  for (uint32_t i = 0; i < 10; ++i) Tree()[2].push_back(Item{400 + i, false, "f" + std::to_string(i)});
  W().model = ScanModel;
  const VHfsDiskDirScan first{0, 7, 0, 0, 2};
  // The sink answers the third of ten items with kQueryCancelled, and the scan hands that value on
  // as its own result.
  H().stopAfter = 3;
  EXPECT_EQ(v->send("VScn"_fc, sink, &first, nullptr), kQueryCancelled);
  EXPECT_EQ(H().nodes.size(), 3u);  // nothing more after the stop
  EXPECT_GE(W().stops, 1);
  // A tag the scan does not know: -511, sent to the client as the stop.
  W().stops = 0;
  // A fresh Heard also sets stopAfter back to -1, so the sink no longer cancels, and it clears the
  // volume pointer, which therefore has to be set again.
  H() = Heard{};
  H().volume = v;
  W().model = [](TranData& t, uint32_t tag, const Bytes&) {
    if (tag == "DScn"_fc) Reply(t, "Huh?"_fc, nullptr, 0);
  };
  EXPECT_EQ(v->send("VScn"_fc, sink, &first, nullptr), kMacShortReply);
  EXPECT_GE(W().stops, 1);
  // Without a volume nothing is asked.
  MacTrackOf(v)->volRef = 0;
  // Each command started adds its parameters to args, so an unchanged size shows that the refusal
  // came before the client was called.
  const size_t asked = W().args.size();
  EXPECT_EQ(v->send("VScn"_fc, sink, &first, nullptr), kMacNoVolume);
  EXPECT_EQ(W().args.size(), asked);
  // The reference is put back before TearDown closes the volume.
  MacTrackOf(v)->volRef = 0x8001;
}

// ---- Privileges ----

// "AcPv": answers held until 'Flsh'; owners and names from small tables.
struct PrivModel {
  // The held answers are static and would carry over from one test to the next, so the tests clear
  // them before they install this model.
  static std::vector<Frame>& Held() {
    static std::vector<Frame> h;
    return h;
  }
  // Each request is unpacked, filled in and packed again under its own tag, then held. As nothing
  // is answered at once, requests pile up and the volume must send 'Flsh' to get a reply; that is
  // what makes its limit on outstanding requests visible.
  static void Run(TranData& t, uint32_t tag, const Bytes& body) {
    if (tag == "GAcc"_fc || tag == "SAcc"_fc) {
      MacAccessInfo a;
      std::memcpy(&a, body.data(), sizeof a);
      a.Marshall();
      // 'SAcc' skips this and comes back with the values it was sent with.
      if (tag == "GAcc"_fc) {
        a.owner = 501;
        a.group = 20;
        a.rights = 0x00070507;
      }
      Held().push_back(Frame{tag, Of(a)});
    } else if (tag == "MapI"_fc || tag == "MapN"_fc) {
      MacPrivInfo p;
      std::memcpy(&p, body.data(), sizeof p);
      p.Marshall();
      // Id 501 gives "alice" and any other id "staff"; a name sent to be turned into an id gives
      // 777, whatever the name.
      if (tag == "MapI"_fc) Counted(p.id == 501 ? "alice" : "staff", p.name);
      else p.id = 777;
      Held().push_back(Frame{tag, Of(p)});
    } else if (tag == "Flsh"_fc) {
      for (const Frame& f : Held()) t.frames.push_back(f);
      Held().clear();
    } else if (tag == "Stop"_fc) {
      End(t, 0);
    }
  }
};

TEST_F(MacVRemTest, PrivilegeRequestsAndRepliesTravelAsTheirBytes) {
  PrivModel::Held().clear();
  W().model = PrivModel::Run;
  // A receiver opens the privilege session and null closes it. The last argument picks the
  // service: 0 for the volume's own, 1 for the dump service.
  ASSERT_EQ(v->send("VAcc"_fc, sink, 0), 0);
  EXPECT_EQ(Trans().begin()->second.service, u"RfsVol1");
  EXPECT_EQ(Trans().begin()->second.command, "AcPv"_fc);
  VMacAccessInfo ask;
  ask.key = 0x10;
  ask.parentId = 2;
  ask.name = TString(u"Docs");
  ASSERT_EQ(v->send("VGAc"_fc, &ask), 0);
  VMacPrivInfo id;
  id.ref = 3;
  id.id = 501;
  id.kind = 1;
  ASSERT_EQ(v->send("VMID"_fc, &id), 0);
  // Closing first collects what is outstanding: the two answers are still held by the model here,
  // and the sink has both once the call returns. Then one 'Stop' goes out.
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
  ASSERT_EQ(SentOf("GAcc"_fc).size(), 1u);
  // The key is at byte 4, the parent folder at 20 and the counted name at 24. The name field takes
  // 256 bytes, which makes 280 in total.
  EXPECT_EQ(SentOf("GAcc"_fc)[0].body,
            Padded(Hex({0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 'D', 'o',
                        'c', 's'}),
                   280));
  ASSERT_EQ(SentOf("MapI"_fc).size(), 1u);
  // The reference is at byte 0, the id at 4 and the kind at 8; 501 is 0x1f5, hence the bytes 1 and
  // 0xf5.
  EXPECT_EQ(SentOf("MapI"_fc)[0].body, Padded(Hex({0, 0, 0, 3, 0, 0, 1, 0xf5, 0, 1}), 48));
  ASSERT_EQ(H().access.size(), 1u);
  EXPECT_EQ(H().access[0].key, 0x10u);
  EXPECT_EQ(H().access[0].owner, 501u);
  EXPECT_EQ(H().access[0].group, 20u);
  EXPECT_EQ(H().access[0].rights, 0x00070507u);
  EXPECT_EQ(H().access[0].name.Str(), u"Docs");
  ASSERT_EQ(H().privs.size(), 1u);
  EXPECT_EQ(H().privs[0].name.Str(), u"alice");
  EXPECT_EQ(H().privs[0].ref, 3u);
  EXPECT_EQ(SentOf("Stop"_fc).size(), 1u);
  // The dump service when asked.
  ASSERT_EQ(v->send("VAcc"_fc, sink, 1), 0);
  EXPECT_EQ(Trans().begin()->second.service, u"RfsDump1");
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
}

TEST_F(MacVRemTest, ANinthPrivilegeRequestWaitsUntilSevenAreOutstanding) {
  PrivModel::Held().clear();
  W().model = PrivModel::Run;
  ASSERT_EQ(v->send("VAcc"_fc, sink, 0), 0);
  VMacAccessInfo ask;
  for (uint32_t k = 1; k <= 8; ++k) {
    ask.key = k;
    // Eight requests fit within the limit, so none of these calls needs to wait and no 'Flsh' is
    // sent.
    ASSERT_EQ(v->send("VGAc"_fc, &ask), 0);
  }
  EXPECT_EQ(SentOf("Flsh"_fc).size(), 0u);
  EXPECT_EQ(H().access.size(), 0u);
  ask.key = 9;
  // The flush releases eight answers, but just one is taken: 8 outstanding become 7, and the ninth
  // request brings them back to 8.
  ASSERT_EQ(v->send("VGAc"_fc, &ask), 0);
  EXPECT_EQ(SentOf("Flsh"_fc).size(), 1u);
  EXPECT_EQ(H().access.size(), 1u);  // one answer read: seven left, then the ninth sent
  EXPECT_EQ(MacVRemOf(v)->outstanding, 8);
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
  // The close reads the other eight answers after the one already seen, which makes nine and
  // leaves none outstanding.
  EXPECT_EQ(H().access.size(), 9u);
  EXPECT_EQ(MacVRemOf(v)->outstanding, 0);
}

// ---- Deletes ----

// "Delt": checks answer at once (-45 for a locked item); queued deletes are held
// until 'Flsh'; a folder deleted now answers -47 while it holds items.
struct DelModel {
  static std::set<uint32_t>& Locked() {
    static std::set<uint32_t> s;
    return s;
  }
  static std::vector<Frame>& Held() {
    static std::vector<Frame> h;
    return h;
  }
  static void Run(TranData& t, uint32_t tag, const Bytes& body) {
    // Other tags must leave here, before the body is copied as a file record: a message such as
    // 'Flsh' need not carry one.
    if (tag != "DeCK"_fc && tag != "DeQD"_fc && tag != "DeDN"_fc) return;
    MacFileData f;
    std::memcpy(&f, body.data(), sizeof f);
    f.Marshall();
    const bool locked = Locked().count(f.fileKey) != 0;
    if (tag == "DeCK"_fc) {
      // The field is unsigned, so the negative code is stored as its 16-bit two's complement: -45
      // becomes 0xffd3.
      f.result = uint16_t(locked ? -45 : 0);
      const Bytes b = Of(f);
      Reply(t, "DeCR"_fc, b.data(), b.size());
    } else if (tag == "DeQD"_fc) {
      f.result = uint16_t(locked ? -45 : 0);
      // The answer to a queued delete has a tag of its own, 'DeDR', while a folder deleted now is
      // answered under the request's tag.
      Held().push_back(Frame{"DeDR"_fc, Of(f)});
    } else {
      f.result = uint16_t(locked ? -47 : 0);
      const Bytes b = Of(f);
      Reply(t, "DeDN"_fc, b.data(), b.size());
    }
  }
  // Releases the held answers on 'Flsh' and passes the message on to Run, which ignores that tag.
  static void WithFlush(TranData& t, uint32_t tag, const Bytes& body) {
    if (tag == "Flsh"_fc) {
      for (const Frame& f : Held()) t.frames.push_back(f);
      Held().clear();
    }
    Run(t, tag, body);
  }
};

VMacFileData Request(uint32_t key, const char16_t* name, int64_t parent) {
  VMacFileData f;
  f.fileKey = key;
  f.name = TString(name);
  f.parentId = parent;
  return f;
}

TEST_F(MacVRemTest, ADeletePassChecksQueuesAndDeletesFoldersNow) {
  // One set serves two cases: key 0x22 is a locked item for a check, and key 0x40 is a folder that
  // still holds items for a delete now.
  DelModel::Locked() = {0x22, 0x40};
  DelModel::Held().clear();
  W().model = DelModel::WithFlush;
  ASSERT_EQ(v->send("Vdel"_fc, sink), 0);
  EXPECT_EQ(Trans().begin()->second.service, u"RfsDel");
  EXPECT_EQ(Trans().begin()->second.command, "Delt"_fc);
  // A check is answered before the call returns.
  VMacFileData f = Request(0x21, u"a", 100);
  ASSERT_EQ(v->send("Vdch"_fc, &f), 0);
  ASSERT_EQ(H().checks.size(), 1u);
  EXPECT_EQ(H().checks[0].result, 0);
  f = Request(0x22, u"locked", 100);
  ASSERT_EQ(v->send("Vdch"_fc, &f), 0);
  ASSERT_EQ(H().checks.size(), 2u);
  // The client's -45 reaches the receiver as the volume's own code -1017.
  EXPECT_EQ(H().checks[1].result, -1017);
  EXPECT_EQ(H().checks[1].fileKey, 0x22u);
  // 'DeCK' and its bytes: key at 4, folder at 32, the name at 36; then 'Flsh'.
  ASSERT_EQ(W().sent.size(), 4u);
  EXPECT_EQ(W().sent[0].tag, "DeCK"_fc);
  Bytes want = Padded(Hex({0, 0, 0, 0, 0, 0, 0, 0x21}), 68);
  // Folder 100 fills bytes 32 to 35 with its low byte last. The name's count is at 36, and its
  // 32-byte field ends the record at 68.
  want[35] = 100;
  want[36] = 1;
  want[37] = 'a';
  EXPECT_EQ(W().sent[0].body, want);
  EXPECT_EQ(W().sent[1].tag, "Flsh"_fc);
  // Nine queued deletes: the ninth waits for an answer first.
  for (uint32_t k = 1; k <= 9; ++k) {
    f = Request(k, u"q", 100);
    ASSERT_EQ(v->send("VdeF"_fc, &f), 0);
  }
  EXPECT_EQ(H().deletes.size(), 1u);
  // Reads the remaining eight answers without ending the pass, which goes on with the folder
  // deletes below.
  ASSERT_EQ(v->send("Vofh"_fc), 0);
  EXPECT_EQ(H().deletes.size(), 9u);
  EXPECT_EQ(MacVRemOf(v)->outstanding, 0);
  // A folder now: the answer replaces the request; a full one answers -47 in its record.
  f = Request(0x40, u"Full", 2);
  // The call itself succeeds; the failure is in the record, where the client's -47 has become
  // -1020. A caller must look at both.
  ASSERT_EQ(v->send("Vdnw"_fc, &f), 0);
  EXPECT_EQ(f.result, -1020);
  f = Request(0x41, u"Empty", 2);
  ASSERT_EQ(v->send("Vdnw"_fc, &f), 0);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.name.Str(), u"Empty");
  EXPECT_EQ(v->send("Vdel"_fc, nullptr), 0);
  // Without a running pass the calls are refused.
  EXPECT_EQ(v->send("Vdch"_fc, &f), kErrBadArgument);
}

TEST_F(MacVRemTest, ACheckWithoutAnswerFailsWithTheCommandsEnd) {
  W().model = [](TranData& t, uint32_t tag, const Bytes&) {
    // The command ends here without a 'DeCR', so the check has no record to report and returns the
    // command's end code instead.
    if (tag == "DeCK"_fc) End(t, -1017);
  };
  ASSERT_EQ(v->send("Vdel"_fc, sink), 0);
  VMacFileData f = Request(1, u"x", 2);
  EXPECT_EQ(v->send("Vdch"_fc, &f), -1017);
  // Closing the pass gives 0 even though the client had already ended the command with an error.
  EXPECT_EQ(v->send("Vdel"_fc, nullptr), 0);
  MacTrackOf(v)->volRef = 0;
  EXPECT_EQ(v->send("Vdel"_fc, sink), kMacNoVolume);
  MacTrackOf(v)->volRef = 0x8001;
}

// ---- Volume operations ----

int32_t gAnswer = kQueryCancelled;
std::vector<int32_t> gLimits;
TString gNewName;
// Stands in for the user. A text question passes the address for the new name in word 0 and the
// length limit in word 1; the limit is noted even when the answer is to cancel. Other questions
// just get gAnswer.
int Answerer(int kind, const intptr_t* words) {
  if (kind == kQueryTextEntry) {
    gLimits.push_back(int32_t(words[1]));
    if (gAnswer == kQueryAccepted) *FromWord<TString*>(words[0]) = gNewName;
  }
  return gAnswer;
}

// "RfsDel" folder commands: the message recorded, the command ended.
void FolderModel(TranData& t, uint32_t tag, const Bytes&) {
  if (t.command == "DClr"_fc && tag == 0) End(t, 0);
  if (tag == "DeND"_fc || tag == "DeNN"_fc) End(t, 0);
}

TEST_F(MacVRemTest, FolderCreationAndRenameSendTheirRecords) {
  W().model = FolderModel;
  // Makes the sink hear of changes to this volume until 'poRm' takes it out again.
  sink->send("poAd"_fc, ToWord(v));
  const TString made(u"New");
  ASSERT_EQ(v->send("VDCr"_fc, &made, 100, 0), 0);
  ASSERT_EQ(W().sent.size(), 1u);
  EXPECT_EQ(W().sent[0].command, "DCrt"_fc);
  EXPECT_EQ(W().sent[0].tag, "DeND"_fc);
  // The volume reference is at byte 0, the parent folder at 4 and the counted name at 8, in a
  // field of 32 bytes.
  EXPECT_EQ(W().sent[0].body, Padded(Hex({0, 0, 0x80, 1, 0, 0, 0, 100, 3, 'N', 'e', 'w'}), 40));
  const TString renamed(u"Renamed");
  ASSERT_EQ(v->send("VRen"_fc, &renamed), 0);
  ASSERT_EQ(W().sent.size(), 2u);
  EXPECT_EQ(W().sent[1].command, "DRen"_fc);
  // The volume's name is that of its top folder, so the rename is sent for folder 2.
  EXPECT_EQ(W().sent[1].body, Padded(Hex({0, 0, 0x80, 1, 0, 0, 0, 2, 7, 'R', 'e', 'n', 'a', 'm', 'e', 'd'}), 40));
  ASSERT_EQ(H().changed.size(), 1u);
  EXPECT_EQ(H().changed[0], ToWord(v));
  // A name over a whole volume's 27 bytes is refused before any call.
  const TString tooLong(u"A name of twenty-eight bytes");
  EXPECT_EQ(v->send("VRen"_fc, &tooLong), -1013);
  EXPECT_EQ(W().sent.size(), 2u);
  sink->send("poRm"_fc, ToWord(v));
}

TEST_F(MacVRemTest, RenameAndEraseAskTheUserAndChangeNothingUnattended) {
  W().model = FolderModel;
  SetQueryAnswerer(Answerer);
  gLimits.clear();
  gAnswer = kQueryCancelled;
  // A cancelled rename counts as success, while a cancelled erase returns kQueryCancelled.
  EXPECT_EQ(v->send("VURn"_fc), 0);
  EXPECT_EQ(v->send("VUZo"_fc), kQueryCancelled);
  EXPECT_TRUE(W().sent.empty());
  EXPECT_EQ(W().calls["DClr"_fc], 0);
  // The erase question is not a text entry, so just the rename leaves a limit here.
  ASSERT_EQ(gLimits.size(), 1u);
  EXPECT_EQ(gLimits[0], 27);
  gAnswer = kQueryAccepted;
  gNewName = TString(u"Fresh");
  EXPECT_EQ(v->send("VURn"_fc), 0);
  ASSERT_EQ(W().sent.size(), 1u);
  EXPECT_EQ(W().sent[0].command, "DRen"_fc);
  EXPECT_EQ(v->send("VUZo"_fc), 0);
  EXPECT_EQ(W().calls["DClr"_fc], 1);
  // A locked volume: an alert and -1103, nothing asked of the client.
  W().vols[0].locked = 1;
  W().alerts = 0;
  EXPECT_EQ(v->send("VURn"_fc), kMacLockedVolume);
  EXPECT_EQ(v->send("VUZo"_fc), kMacLockedVolume);
  EXPECT_EQ(W().alerts, 2);
  // Still the one rename and the one clear from before the lock.
  EXPECT_EQ(W().sent.size(), 1u);
  EXPECT_EQ(W().calls["DClr"_fc], 1);
  // A folder volume offers 31 characters.
  W().vols[0].locked = 0;
  // Gives the number of a volume whose top is folder 100 of the same disk. It is opened like a
  // disk and released with 'PInC' at the end.
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, 100));
  ModuleData* s = Open(sub);
  ASSERT_NE(s, nullptr);
  gAnswer = kQueryCancelled;
  gLimits.clear();
  EXPECT_EQ(s->send("VURn"_fc), 0);
  ASSERT_EQ(gLimits.size(), 1u);
  EXPECT_EQ(gLimits[0], 31);
  ctl->send("PInC"_fc, sub);
}

TEST_F(MacVRemTest, ContainmentAnswersByTopFolders) {
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, 101));
  ModuleData* s = Open(sub);
  ASSERT_NE(s, nullptr);
  // The answer is 0 for the same volume, 1 when the argument lies inside the volume asked, and -1
  // when it does not, which includes an object that is no volume.
  EXPECT_EQ(v->send("VCon"_fc, v), 0);
  EXPECT_EQ(v->send("VCon"_fc, s), 1);
  EXPECT_EQ(s->send("VCon"_fc, v), -1);
  ModuleData* plain = NewOf(Root());
  EXPECT_EQ(v->send("VCon"_fc, plain), -1);
  plain->send("Dspo"_fc);
  uint32_t ref = 0, top = 0;
  int32_t st = 0;
  // Starts at 9 so that the zero checked below must have been written by the call.
  intptr_t zero = 9;
  ASSERT_EQ(s->send("VPhI"_fc, &ref, &st, &zero, &top), 0);
  EXPECT_EQ(ref, 0x8001u);
  EXPECT_EQ(st, station);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(top, 101u);
  // Another client's volume.
  MacTrackOf(s)->station = station + 1;
  EXPECT_EQ(v->send("VCon"_fc, s), -1);
  MacTrackOf(s)->station = station;
  // Folders whose parents go round end the walk.
  MacTopFolder(MacTrackOf(s)->info) = 200;
  EXPECT_EQ(v->send("VCon"_fc, s), kMacPathLoop);
  // The real top folder is put back before the volume is released.
  MacTopFolder(MacTrackOf(s)->info) = 101;
  ctl->send("PInC"_fc, sub);
  EXPECT_EQ(v->send("VCRS"_fc), 1);
  EXPECT_EQ(v->send("VSnC"_fc, "@ths"_fc), 1);
  EXPECT_EQ(v->send("VSnC"_fc, "@tnt"_fc), 0);
}

TEST_F(MacVRemTest, BootBlocksOfAWholeVolumeOnly) {
  static std::vector<uint32_t> words;
  static Bytes written;
  // Sets both how much of the record the fake copies and the length it reports, so the test can
  // shorten a reply without another handler.
  static int32_t replyBytes = 1088;
  W().rpc = [](NetRPC* call, const std::vector<uint32_t>& w) -> int32_t {
    words = w;
    if (call->service.Str() != u"RfsVol1") return -509;
    if (call->command == "RBBk"_fc) {
      MacBootInfo b{};
      b.boot[0] = 'L';
      b.boot[1] = 'K';
      b.finderInfo[0] = 0x11;
      const Bytes bytes = Of(b);
      std::memcpy(call->replyBuffer, bytes.data(), size_t(replyBytes));
      call->replyLength = replyBytes;
      return 0;
    }
    auto* p = static_cast<const uint8_t*>(call->sendBuffer);
    written.assign(p, p + call->sendLength);
    return 0;
  };
  MacBootInfo b{};
  ASSERT_EQ(v->send("VRWB"_fc, 1, &b), 0);
  // The reference is in words 1 and 9 here, where a scan has it in words 0 and 9.
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x8001, 0, 0, 0, 0, 0, 0, 0, 0x8001}));
  EXPECT_EQ(b.boot[0], 'L');
  EXPECT_EQ(b.finderInfo[0], 0x11u);
  b.finderInfo[1] = 0x12;
  ASSERT_EQ(v->send("VRWB"_fc, 0, &b), 0);
  ASSERT_EQ(written.size(), 1088u);
  // The 64 bytes of Finder information follow 1024 bytes of boot blocks, which makes 1088. Word 0
  // is the 0x11 read before, word 1 the value set above, both most significant byte first.
  EXPECT_EQ(Get32(written, 1024), 0x11u);
  EXPECT_EQ(Get32(written, 1028), 0x12u);
  EXPECT_EQ(b.finderInfo[1], 0x12u);  // the caller's buffer back in host order
  replyBytes = 100;
  // 100 of 1088 bytes arrive, and a partial record is an error even though the call itself
  // returned 0.
  EXPECT_EQ(v->send("VRWB"_fc, 1, &b), kMacShortReply);
  replyBytes = 1088;
  // A folder volume: no call.
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, 100));
  ModuleData* s = Open(sub);
  ASSERT_NE(s, nullptr);
  // Reads and writes are summed before the refused calls, so the comparison afterwards catches a
  // call of either kind.
  const int calls = W().calls["RBBk"_fc] + W().calls["WBBk"_fc];
  EXPECT_EQ(s->send("VRWB"_fc, 1, &b), kMacBootFolderRead);
  EXPECT_EQ(s->send("VRWB"_fc, 0, &b), kMacBootFolderWrite);
  EXPECT_EQ(W().calls["RBBk"_fc] + W().calls["WBBk"_fc], calls);
  ctl->send("PInC"_fc, sub);
}

TEST_F(MacVRemTest, AnEraseRunsTheClearAndTellsThePool) {
  W().model = FolderModel;
  sink->send("poAd"_fc, ToWord(v));
  ASSERT_EQ(v->send("VZro"_fc), 0);
  EXPECT_EQ(W().calls["DClr"_fc], 1);
  ASSERT_EQ(H().changed.size(), 1u);
  bool cleared = false;
  // Looks through the transactions still known for one left over from the erase.
  for (const auto& [tran, t] : Trans()) cleared = cleared || t.command == "DClr"_fc;
  EXPECT_FALSE(cleared);  // the transaction is gone
  sink->send("poRm"_fc, ToWord(v));
  // A failure is the command's.
  W().model = [](TranData& t, uint32_t tag, const Bytes&) {
    // Tag 0 is the command's start, so the erase fails before a message is exchanged and its end
    // code becomes the result.
    if (tag == 0) End(t, -1017);
  };
  EXPECT_EQ(v->send("VZro"_fc), -1017);
}

}  // namespace
