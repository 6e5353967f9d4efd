// A fake of the Mac client's fetch service for the remote Mac volume's tests: files
// by name, each answered as the client does (begin or resume, forks as stream data,
// the fork change, the end), some with a misbehaviour; and the fixture that fetches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hfsdisk/macvrem.h"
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
  bool forkWrong = false;               // the begin names the resource fork at position 0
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
    if (f.forkWrong) b.data.bytes[0] = 1;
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
  intptr_t Fetch(std::vector<MacFetchItem> records) { return FetchAll(v, stage, records); }
  std::vector<Sent> SentOf(uint32_t tag) {
    std::vector<Sent> out;
    for (const Sent& s : W().sent)
      if (s.tag == tag) out.push_back(s);
    return out;
  }
};

}  // namespace
