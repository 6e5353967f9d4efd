// A fake of the Mac client's dump service for the remote Mac volume's tests: a small
// model answering files, folders and duplicates; and the fixture that dumps.
#pragma once

#include <map>
#include <string>
#include <vector>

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
  // Tallies of a fast compare's 8-byte entries: received, acknowledged in steps of 800, and the
  // largest gap seen between the two.
  int entries = 0, acked = 0, maxUnacked = 0;
  bool answerEarly = false;  // answer a file at its begin
};
// One instance for the process, shared by the fake and the tests; SetUp assigns a fresh Model so
// that no result or count carries over.
Model& M() {
  static Model m;
  return m;
}

// Installed as W().model. A file's begin and data records are kept in last, and the answer at
// 'DFCl' is built from the latest one, since the close itself carries no file record.
void DumpModel(TranData& t, uint32_t tag, const Bytes& body) {
  Model& m = M();
  auto answer = [&] {
    MacFileData f;
    std::memcpy(&f, m.last.data(), sizeof f);
    f.Marshall();
    const std::string name(reinterpret_cast<const char*>(f.name + 1), f.name[0]);
    // A name not in the map reads as 0, which is success, so a test sets just the files that are
    // to fail.
    f.result = uint16_t(m.result[name]);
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
      // The begin carries the Finder information after the 68-byte file record; the answer needs
      // the record alone.
      m.last.assign(body.begin(), body.begin() + 68);
      if (m.answerEarly) answer();
      break;
    case "FCmp"_fc: {
      m.last = body;
      RFDumpInfo info{};
      info.word = Get32(body, 4);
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
        // One acknowledgement for each multiple of 800 the total has passed: from 700 to 1700
        // entries k runs over 1 and 2, so two replies go out and 100 entries stay open.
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
    // Drops whatever opening the volume sent, so that a test sees the dump's messages alone.
    W().sent.clear();
  }
  void TearDown() override {
    // The volume is given a null sink before the sink is disposed, and is closed after that.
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
    for (size_t at = 0; at < image.size(); at += step) {
      f.position = uint64_t(at);
      // With an image of 2500 bytes and a step of 1000 the calls carry 1000, 1000 and 500 bytes at
      // positions 0, 1000 and 2000; the close then comes at 2500.
      const int32_t n = int32_t(std::min(step, image.size() - at));
      ASSERT_EQ(v->send("VDDa"_fc, &f, image.data() + at, n), 0);
    }
    f.position = uint64_t(image.size());
    ASSERT_EQ(v->send("VDCl"_fc, &f), 0);
  }
};

}  // namespace
