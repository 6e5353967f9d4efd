// The Mac client tracker's test fixture: a fake of the client. A responder whose
// stations open a fake connection, whose transactions answer the volume service's
// commands from a small model of a Mac's volumes and folders (big-endian records,
// as the client sends them), and hand other commands' messages to a test's model.
// The provider and its records are the real ones.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "hfsdisk/macpro.h"
#include "hfsdisk/mactrack.h"
#include "network/network.h"
#include "spine/threads.h"
#include "texts.h"
#include "windows/windows.h"

namespace {

// One volume of the model. 'VGet' and 'DInf' look it up by ref, 'VFnd' by name and created
// together, so two entries may share a name and date and still be told apart by ref.
struct FakeVol {
  uint32_t ref, stamp;
  const char* name;
  uint32_t number, created;
  uint8_t locked = 0, startup = 0, glyph = 1, desktop = 1;
  uint32_t kind = 2;
  int32_t freeLong = -100, usedLong = 2048;  // 100 blocks; 2048 bytes
};
struct FakeFolder {
  uint32_t parent;
  const char* name;
  uint32_t created, backup;
};

// A frame the fake client sends: a message, or the command's end.
struct Frame {
  // Zero marks stream data, which the receiver has to read for itself, unless end is set; any
  // other tag goes out with its body as a message.
  uint32_t tag = 0;
  std::vector<uint8_t> body;
  bool end = false;
  int32_t result = 0;
};
// The state of one open transaction, kept beside its module in Trans() from connCommand until
// tranDispose.
struct TranData {
  uint32_t command;
  ModuleData* target;
  void* user;
  std::vector<uint8_t> args;
  std::vector<uint8_t> message;
  std::vector<uint8_t> pending;
  // How far the receiver has read into pending.
  size_t at = 0;
  std::u16string service;
  std::deque<Frame> frames;  // what the modelled command has sent, not yet read
  // endQueued is set when the end joins the queue and ended when it is delivered, so frames queued
  // before the end still reach the server.
  bool endQueued = false, ended = false;
};
// A message the server sent in a modelled command.
struct Sent {
  uint32_t command, tag;
  std::vector<uint8_t> body;
};
// The volume service's commands the fixture answers itself; a test's model takes the others.
bool VolumeCommand(uint32_t c) { return c == "VLst"_fc || c == "VGet"_fc || c == "DInf"_fc || c == "VFnd"_fc; }
// 'nTWD' gives it too when the queue runs dry before an end, so a model that forgets End fails the
// test instead of hanging it.
constexpr int kFakeStalled = -7777;  // 'nTWR' with nothing sent by the fake client

// All that the fakes share with a test: what the client will answer, and what it was asked. SetUp
// replaces it whole, so nothing carries over from one test to the next.
struct World {
  // The test's model of other commands: called at the start (tag 0) and with each
  // message; it queues the client's frames with Reply and End.
  std::function<void(TranData&, uint32_t tag, const std::vector<uint8_t>& body)> model;
  // One-shot calls: (the call, its ten argument words) -> the result.
  std::function<int32_t(NetRPC*, const std::vector<uint32_t>&)> rpc;
  std::vector<Sent> sent;
  int pushes = 0, stops = 0;
  std::vector<FakeVol> vols;
  std::map<uint32_t, FakeFolder> folders;
  // One-shot calls and modelled commands are counted when made, volume commands when they are
  // waited for.
  std::map<uint32_t, int> calls;  // commands asked
  // The argument blocks of all commands in the order they were opened, each brought to
  // kMacParamBlock bytes.
  std::vector<std::vector<uint8_t>> args;
  // Halves a 'VGet' reply and takes the last 8 bytes off a 'DInf' one.
  bool shortReplies = false;
  int32_t listBytes = -1;  // a 'VLst' reply of this many bytes instead
  int reserved = 0;        // reservations not released
  // A party appears once for each reservation it holds.
  std::multiset<intptr_t> holders;
  int alerts = 0;
  std::vector<std::string> alertTexts;
  std::set<int32_t> scriptNamed;
  uint64_t nowMs = 1000000;
};
// The handlers are plain functions with no pointer to the fixture, so they reach the test's state
// through this one object.
World& W() {
  static World w;
  return w;
}
// Time stands still unless a test changes nowMs.
uint64_t TestNow() { return W().nowMs; }

void HearAlert(int, const TString* format, const intptr_t* words) {
  ++W().alerts;
  TString t;
  t.SPrintf(*format, words);
  W().alertTexts.push_back(t.ToUtf8());
}

// Fills a fixed field with a zero-ended name, cutting it to leave room for the zero: a 32-byte
// field holds at most 31 characters.
void MacName(const char* s, uint8_t* out, int size) {
  std::memset(out, 0, size_t(size));
  std::strncpy(reinterpret_cast<char*>(out), s, size_t(size - 1));
}

std::vector<uint8_t> VolInfoReply(const FakeVol& v) {
  RFVolInfo r{};
  r.item.volRef = v.ref;
  r.item.w8 = v.stamp;
  HfsDiskInfo& i = r.info;
  i.words[0] = v.created;
  i.words[1] = v.created + 10;
  i.words[2] = v.created + 20;
  // A negative count keeps its bits through the cast: -100 blocks travels as 0xFFFFFF9C.
  i.words[3] = uint32_t(v.freeLong);
  i.words[4] = uint32_t(v.usedLong);
  i.words[5] = v.number;
  MacInfoByte(i, 24) = v.locked;
  MacInfoByte(i, 27) = v.startup;
  MacInfoByte(i, 38) = v.desktop;
  MacInfoByte(i, 43) = v.glyph;
  // The volume's top folder has the number 2, which the folders of MacVolumeTest use as well.
  MacTopFolder(i) = 2;
  MacName(v.name, i.topName, 32);
  i.l128 = v.created;
  MacName(v.name, i.b132, 28);
  i.tail[3] = v.kind;
  // Fields are set in host order and swapped together here, so anything assigned after this would
  // go out unswapped.
  r.Marshall();
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  std::vector<uint8_t> out(p, p + sizeof r);
  if (W().shortReplies) out.resize(out.size() / 2);
  return out;
}

// ---- The fake transaction and connection ----

inline void Reply(TranData& t, uint32_t tag, const void* body, size_t n) {
  auto* p = static_cast<const uint8_t*>(body);
  t.frames.push_back(Frame{tag, std::vector<uint8_t>(p, p + n)});
}
inline void End(TranData& t, int32_t result) {
  // Only the first end counts, so a stop that comes after the model has finished does not change
  // the result.
  if (t.endQueued) return;
  t.endQueued = true;
  t.frames.push_back(Frame{0, {}, true, result});
}

// A map keeps its entries in place while others are added, so a handler's reference holds even if
// a command is opened in the middle of it. Only disposing of that transaction ends it.
std::map<ModuleData*, TranData>& Trans() {
  static std::map<ModuleData*, TranData> t;
  return t;
}

intptr_t tranSend(ModuleData* self, uint32_t tag, const void* body, int32_t length) {
  auto* p = static_cast<const uint8_t*>(body);
  TranData& t = Trans()[self];
  // Only the latest message is kept; 'VFnd' takes its search from it when the wait comes.
  t.message.assign(p, p + length);
  if (!VolumeCommand(t.command)) {
    W().sent.push_back(Sent{t.command, tag, t.message});
    // Once the end is queued the model hears no more, though the message is still recorded in
    // sent.
    if (W().model && !t.endQueued) W().model(t, tag, t.message);
  }
  return 0;
}
// Stream data the server sends is recorded, and modelled, under this tag.
constexpr uint32_t kFakeStreamData = 1;
intptr_t tranStream(ModuleData* self, const void* body, int32_t length) {
  return tranSend(self, kFakeStreamData, body, length);
}
// Hands over what is left of the pending data, up to n bytes, and moves past it; a null target
// just skips. With 10 bytes pending and 8 read, asking for 4 copies 2, and the result is still 0.
intptr_t tranRead(ModuleData* self, void* into, int32_t n) {
  TranData& t = Trans()[self];
  const size_t k = std::min(size_t(n), t.pending.size() - t.at);
  if (into) std::memcpy(into, t.pending.data() + t.at, k);
  t.at += k;
  return 0;
}
intptr_t tranStop(ModuleData* self, intptr_t code) {
  ++W().stops;
  TranData& t = Trans()[self];
  // The code becomes the command's result, but the server learns of it only when it waits for the
  // queued end.
  if (!VolumeCommand(t.command)) End(t, int32_t(code));
  return 0;
}
// One frame of a modelled command to the server.
intptr_t tranWaitReply(ModuleData* self) {
  TranData& t = Trans()[self];
  if (t.frames.empty()) return kFakeStalled;
  // The frame is copied and taken off the queue before delivery, because the receiver may send in
  // reply and the model may then add frames to this same queue.
  Frame f = t.frames.front();
  t.frames.pop_front();
  if (f.end) {
    t.ended = true;
    t.target->send("nTRt"_fc, f.result);
  } else if (f.tag == 0) {  // stream data, read by the receiver
    // Replaces the earlier frame's data, read or not. The null body with a length tells the
    // receiver to fetch the bytes with 'nTRd'.
    t.pending = f.body;
    t.at = 0;
    t.target->send("nTAv"_fc, self, t.user, 0, nullptr, int32_t(f.body.size()));
  } else {
    t.target->send("nTAv"_fc, self, t.user, f.tag, f.body.data(), int32_t(f.body.size()));
  }
  return 0;
}
intptr_t tranPush(ModuleData*) {
  ++W().pushes;
  return 0;
}

// The reply to a command, and its result.
int32_t Answer(TranData& t, std::vector<uint8_t>* reply) {
  // connCommand pads the block with zeros, so a command opened without arguments reads 0 here.
  const uint32_t first = GetLE32(t.args.data());
  switch (t.command) {
    case "VLst"_fc: {
      // Zero is a real choice and gives an empty reply; only a negative count falls through to the
      // model's volumes.
      if (W().listBytes >= 0) {
        reply->assign(size_t(W().listBytes), 0);
        return 0;
      }
      for (const FakeVol& v : W().vols) {
        RFVolItem item{0, v.ref, v.stamp};
        item.Marshall();
        auto* p = reinterpret_cast<uint8_t*>(&item);
        reply->insert(reply->end(), p, p + sizeof item);
      }
      return 0;
    }
    case "VGet"_fc:
      for (const FakeVol& v : W().vols) {
        if (v.ref == first) {
          *reply = VolInfoReply(v);
          return 0;
        }
      }
      return kMacNoVolume;
    case "DInf"_fc: {
      // The folder's volume is the one of word 9, as the client reads it.
      const uint32_t volume = GetLE32(t.args.data() + kMacParamVolume);
      // The volume must exist, but folders are not kept per volume: any known volume leads to the
      // same set.
      if (std::none_of(W().vols.begin(), W().vols.end(), [&](const FakeVol& v) { return v.ref == volume; }))
        return kMacNoVolume;
      auto it = W().folders.find(first);
      if (it == W().folders.end()) return kMacNoFolder;
      MacDirInfo d{};
      d.attributes = 0x10;
      d.created = it->second.created;
      d.backup = it->second.backup;
      d.nodeId = first;
      d.parentId = it->second.parent;
      // A counted name, its length in the first byte. Nothing cuts it here, so a model folder's
      // name must fit the record's field.
      d.name[0] = uint8_t(std::strlen(it->second.name));
      std::memcpy(d.name + 1, it->second.name, d.name[0]);
      d.Marshall();
      auto* p = reinterpret_cast<uint8_t*>(&d);
      reply->assign(p, p + sizeof d);
      if (W().shortReplies) reply->resize(reply->size() - 8);
      return 0;
    }
    case "VFnd"_fc: {
      HfsDiskData find{};
      std::memcpy(&find, t.message.data(), std::min(t.message.size(), sizeof find));
      // The message arrives in wire order. Swapping undoes itself, so the call that prepares
      // replies also makes this one readable.
      find.Marshall();
      const std::string name(reinterpret_cast<char*>(find.name + 1), find.name[0]);
      RFVolItem item{};
      // The search runs to the end, so the last match wins: for the two "Twin" volumes of
      // FourVolumes it gives 0x8004. With no match the reference stays 0 and the command still
      // succeeds.
      for (const FakeVol& v : W().vols) {
        if (name == v.name && find.w4 == v.created) item.volRef = v.ref;
      }
      item.Marshall();
      auto* p = reinterpret_cast<uint8_t*>(&item);
      reply->assign(p, p + sizeof item);
      return 0;
    }
  }
  return -4;
}

// Runs a command to its end. A modelled one delivers its queued frames in turn; a volume command
// is answered only now, from the volumes and folders as they stand at the wait.
intptr_t tranWait(ModuleData* self) {
  TranData& t = Trans()[self];
  if (!VolumeCommand(t.command)) {
    Frame last;
    while (!t.ended) {
      if (t.frames.empty()) return kFakeStalled;
      // Kept before delivery removes it. The loop stops at the end frame, so this finally holds
      // the command's result; if 'nTWR' had already delivered the end, the loop is skipped and 0
      // is returned.
      last = t.frames.front();
      tranWaitReply(self);
    }
    return last.result;
  }
  ++W().calls[t.command];
  std::vector<uint8_t> reply;
  const int32_t result = Answer(t, &reply);
  // An empty reply sends no data at all, and the receiver hears only the result.
  if (!reply.empty()) {
    if (t.command == "VFnd"_fc) {  // as a message body
      t.target->send("nTAv"_fc, self, t.user, "VItm"_fc, reply.data(), int32_t(reply.size()));
    } else {  // as stream data, read by the receiver
      t.pending = reply;
      t.target->send("nTAv"_fc, self, t.user, 0, nullptr, int32_t(reply.size()));
    }
  }
  t.target->send("nTRt"_fc, result);
  return result;
}
ClassData* TranClass();
intptr_t tranDispose(ModuleData* self) {
  // The entry goes with the module, so a later module at the same address starts with fresh state.
  Trans().erase(self);
  return TranClass()->pass("Dspo"_fc);
}
ClassData* TranClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nTSd"_fc, Hnd<tranSend>);
    ModDefine(c, "nTRd"_fc, Hnd<tranRead>);
    ModDefine(c, "nTSm"_fc, Hnd<tranStream>);
    ModDefine(c, "nTWD"_fc, Hnd<tranWait>);
    ModDefine(c, "nTSp"_fc, Hnd<tranStop>);
    ModDefine(c, "nTWR"_fc, Hnd<tranWaitReply>);
    ModDefine(c, "nFsh"_fc, Hnd<tranPush>);
    ModDefine(c, "Dspo"_fc, Hnd<tranDispose>);
    return c;
  }();
  return cls;
}

// Reservations are kept per party, as the connection keeps them: a release for
// another party ends none.
intptr_t connReserve(ModuleData*, intptr_t owner, const TString*, intptr_t) {
  W().holders.insert(owner);
  ++W().reserved;
  return 0;
}
intptr_t connRelease(ModuleData*, intptr_t owner) {
  const auto it = W().holders.find(owner);
  if (it == W().holders.end()) return kErrBadArgument;
  // Erasing by position ends one reservation; erasing by value would end all that this party
  // holds.
  W().holders.erase(it);
  --W().reserved;
  return 0;
}
intptr_t connStart(ModuleData*) { return 0; }
intptr_t connCommand(ModuleData*, NetTranSpec* spec, ModuleData** out) {
  ModuleData* t = NewOf(TranClass());
  TranData& d = Trans()[t];
  d.command = spec->command;
  d.target = spec->target;
  d.user = spec->user;
  d.service = spec->service.Str();
  auto* p = static_cast<const uint8_t*>(spec->args);
  d.args.assign(p, p + spec->argLength);
  // Pads a short block with zeros and cuts a long one, so recorded blocks can be compared at fixed
  // offsets.
  d.args.resize(kMacParamBlock, 0);
  W().args.push_back(d.args);
  *out = t;
  if (!VolumeCommand(d.command)) {
    ++W().calls[d.command];
    // Tag 0 with an empty body is the opening call, where a model can queue frames before the
    // server has sent anything.
    if (W().model) W().model(d, 0, {});
  }
  return 0;
}
intptr_t connCall(ModuleData*, NetRPC* call, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                  uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8) {
  ++W().calls[call->command];
  // Cleared first, so a model that writes no reply leaves a length of 0.
  call->replyLength = 0;
  const std::vector<uint32_t> words = {call->subcommand, a0, a1, a2, a3, a4, a5, a6, a7, a8};
  return W().rpc ? W().rpc(call, words) : -4;
}
ClassData* ConnClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nRsv"_fc, Hnd<connReserve>);
    ModDefine(c, "nRel"_fc, Hnd<connRelease>);
    ModDefine(c, "nSta"_fc, Hnd<connStart>);
    ModDefine(c, "nCmd"_fc, Hnd<connCommand>);
    ModDefine(c, "nRPC"_fc, Hnd<connCall>);
    return c;
  }();
  return cls;
}

// ---- The responder: its stations open a fake connection ----

ClassData* RespClass();
intptr_t respSetup(ModuleData*, ModuleData* store) { return RespClass()->pass("Setu"_fc, store, kMacRespModule, 0); }
intptr_t respInstance(ModuleData*, intptr_t, DbInstance* inst, intptr_t) {
  // Each instance gets a connection of its own, but reservations are counted together in W().
  inst->w[kDbInstObject] = ToWord(NewOf(ConnClass()));
  return 0;
}
intptr_t respFlags(ModuleData*, int32_t) { return 0x200 | kProExpandable; }
intptr_t respStatus(ModuleData*, int32_t, NetStatus* st) {
  st->platform = "nMac"_fc;
  st->identity[0] = 0x10;
  st->name = TString(u"Studio Mac");
  return 0;
}
// A real modeler in all but these four methods, so the provider treats its stations like any
// others.
ClassData* RespClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<respSetup>);
    ModDefine(c, "PmIM"_fc, Hnd<respInstance>);
    ModDefine(c, "PGAb"_fc, Hnd<respFlags>);
    ModDefine(c, "nGSt"_fc, Hnd<respStatus>);
    return c;
  }();
  return cls;
}

ClassData* ScriptsClass();
intptr_t scriptsSetup(ModuleData*, ModuleData* store) { return ScriptsClass()->pass("Setu"_fc, store, "SCRS"_fc, 0); }
ClassData* ScriptsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<scriptsSetup>);
    return c;
  }();
  return cls;
}
intptr_t keepVolume(ModuleData*, intptr_t, int32_t rec, int* flag) {
  // The flag is only ever raised; for other records it is left as the caller or another listener
  // set it.
  if (W().scriptNamed.count(rec)) *flag = 1;
  return 0;
}
ClassData* KeeperClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VxKp"_fc, Hnd<keepVolume>);
    return c;
  }();
  return cls;
}

class MacTrackTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* resp = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* keeper = nullptr;
  ModuleData* root_ = nullptr;
  int32_t station = 0;

  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    // The world outlives each test, so it is reset before the clock, the alert hook and the
    // modules begin to use it.
    W() = World{};
    WinSetClock(TestNow);
    HookAlertf(HearAlert);
    root_ = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(root_));
    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    resp = FromWord<ModuleData*>(RespClass()->send("SdNw"_fc, store));
    ASSERT_NE(ScriptsClass()->send("SdNw"_fc, store), 0);
    ctl = FromWord<ModuleData*>(gMacProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    keeper = NewOf(KeeperClass());
    // Attached to the provider, the keeper can answer 'VxKp' for the records listed in
    // scriptNamed.
    keeper->send("poAd"_fc, ToWord(pro));
    station = int32_t(store->send("TSDN"_fc, "MStn"_fc, 0, resp->send("SdRR"_fc)));
    store->send("TSSS"_fc, station);
    pro->send("PmSh"_fc, 0, station);
    ASSERT_EQ(ctl->send("VpPo"_fc), 0);
    ASSERT_NE(MacProOf(ctl)->tracker, nullptr);
  }
  // Undoes SetUp from the inside out: the modules go before the store, and the root object,
  // defined before the store was created, goes after it. The alert hook and the clock stay until
  // last, so they still serve whatever runs during the teardown.
  void TearDown() override {
    if (keeper) keeper->send("Dspo"_fc);
    ctl->send("Dspo"_fc);
    StoreTest::TearDown();
    Undefine("TRot"_fc, "ObSv"_fc);
    root_->send("Dspo"_fc);
    HookAlertf(nullptr);
    WinSetClock(nullptr);
  }

  // Asks the controller for the station's tracker; the caller disposes of it.
  ModuleData* Tracker(intptr_t task = 0) {
    ModuleData* t = nullptr;
    EXPECT_EQ(ctl->send("VpRT"_fc, station, &t, task, 0), 0);
    return t;
  }
  // The station's records by volume name. Records with the same name share one entry, the last one
  // enumerated, so the map can be smaller than the list.
  std::map<std::string, int32_t> Records() {
    std::map<std::string, int32_t> out;
    RNList kids;
    pro->send("PoEL"_fc, station, &kids, 256, 256, 0);
    for (int32_t i = 0; i < kids.Count(); ++i) {
      MacVData v;
      ctl->send("VpFc"_fc, kids.Enum(i), &v);
      out[v.name.ToUtf8()] = kids.Enum(i);
    }
    return out;
  }
  MacVData Get(int32_t rec) {
    MacVData v;
    ctl->send("VpFc"_fc, rec, &v);
    return v;
  }
  // Four volumes that cover the cases: a startup disk, a locked one of another kind with no
  // desktop, and two twins alike in name, number and date that differ only by reference.
  void FourVolumes() {
    W().vols = {FakeVol{0x8001, 1, "Macintosh HD", 1, 3000000000u},
                FakeVol{0x8002, 1, "Archive", 2, 3000000100u},
                FakeVol{0x8003, 1, "Twin", 3, 3000000200u},
                FakeVol{0x8004, 1, "Twin", 3, 3000000200u}};
    W().vols[0].startup = 1;
    W().vols[0].glyph = 2;
    W().vols[1].locked = 1;
    W().vols[1].kind = 1;
    W().vols[1].desktop = 0;
  }
};

class MacVolumeTest : public MacTrackTest {
 protected:
  int32_t hd = 0;
  void SetUp() override {
    MacTrackTest::SetUp();
    FourVolumes();
    // Letters leads up through Docs to the top folder 2. Folders 200 and 201 are each other's
    // parent, so a walk up from either never reaches the top.
    W().folders = {{100, {2, "Docs", 3100000000u, 3100000100u}},
                   {101, {100, "Letters", 3100000200u, 0}},
                   {200, {201, "Loop A", 1, 0}},
                   {201, {200, "Loop B", 1, 0}},
                   {2, {1, "Macintosh HD", 3000000000u, 0}}};
    // One tracker is made and disposed of so that the volumes have records before a test begins.
    ModuleData* t = Tracker();
    t->send("Dspo"_fc);
    // A missing name yields 0 here, which the next check catches.
    hd = Records()["Macintosh HD"];
    ASSERT_GT(hd, 0);
  }
  // Opens a volume's record through the controller. On failure it returns null, whatever the call
  // left in v, and the code reaches the test only if it passed a result pointer.
  ModuleData* Open(int32_t rec, intptr_t mode = -1, intptr_t* result = nullptr) {
    ModuleData* v = nullptr;
    const intptr_t r = ctl->send("PInO"_fc, rec, &v, mode);
    if (result) *result = r;
    return r ? nullptr : v;
  }
};

}  // namespace
