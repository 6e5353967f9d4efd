// Execution events in the store: what a new event replaces, the last event, the
// enumeration, and storage sets renewed or truncated.
#include <vector>

#include "foreman/tests/script_fixture.h"

namespace {

// The count lives in a function-local static, so it outlasts a single test; SetUp sets it back to
// zero after the listener joins, and a test then reads only its own removals.
int& Removed() {
  static int n = 0;
  return n;
}
// Counts the message and ignores which item it names, so the tests can check how many events went
// but not which ones.
void heardRemoval(ModuleData*, int32_t) { ++Removed(); }

class EventTest : public ScriptTest {
 protected:
  int32_t script = 0, set = 0, vol = 0, client = 0, clientVol = 0;
  ModuleData* listener = nullptr;

  // Builds one script, one set and three volumes, with clientVol placed below client through the
  // provider's parent table. The listener class is built once per process, while its instance is
  // new for each test and is attached to scr so that it hears 'SXed'.
  void SetUp() override {
    ScriptTest::SetUp();
    script = NewScript(u"Nightly");
    set = NewSet(u"Alpha");
    vol = int32_t(vols->send("CSCr"_fc, "VOL1"_fc));
    client = int32_t(vols->send("CSCr"_fc, "VOL1"_fc));
    clientVol = int32_t(vols->send("CSCr"_fc, "VOL1"_fc));
    provider.parents[clientVol] = client;
    provider.abilities[client] = 0x200;
    static ClassData* cls = nullptr;
    if (!cls) {
      cls = Subclass(Root());
      ModDefine(cls, "SXed"_fc, Hnd<heardRemoval>);
    }
    listener = NewOf(cls);
    listener->send("poAd"_fc, ToWord(scr));
    Removed() = 0;
  }
  void TearDown() override {
    listener->send("Dspo"_fc);
    ScriptTest::TearDown();
  }
  // An event of the script and set; its files count tells it apart.
  ScriptEvent Event(int32_t volume, int32_t result, int32_t tag) {
    // Most figures derive from the tag, so events with different tags differ in several fields:
    // tag 4 gives 4 files, 1004 KB and a duration of 240000 ms.
    ScriptEvent e;
    e.script = script;
    e.storageSet = set;
    e.volume = volume;
    e.result = result;
    e.filesDone = tag;
    e.kbDone = 1000 + uint64_t(tag);
    e.begin = Local(2027, 1, 10, 1, tag);
    e.duration = TInterval::FromMilliseconds(60000 * tag);
    e.idleTime = TInterval::FromMilliseconds(tag);
    e.executionStart = Local(2027, 1, 10, 0, tag);
    return e;
  }
  // The tags of the events kept, oldest first.
  std::vector<int32_t> Kept() {
    std::vector<int32_t> tags;
    ScriptEvent e;
    // Zeros for script, set and volume leave the enumeration unfiltered; the index rises until the
    // answer is 0, which ends the list.
    for (int32_t i = 0; scr->send("SEEv"_fc, i, 0, 0, 0, &e); ++i) tags.push_back(e.filesDone);
    return tags;
  }
  // Answers 0 when there is no last event, so a test that uses this must number its events from 1.
  int32_t LastTag() {
    ScriptEvent e;
    return scr->send("SLEv"_fc, &e, nullptr) ? e.filesDone : 0;
  }
};

// The rows build on each other in one store, so their order matters and a new row changes what the
// later ones expect. Each event's tag is its row's number, counted from 1, so kept {3, 5} means
// the events of rows three and five.
TEST_F(EventTest, WhatANewEventReplaces) {
  struct Step {
    const char* what;
    int32_t volume;  // 1 the volume, 2 the client station, 3 the client's volume
    int32_t result;
    std::vector<int32_t> kept;
    // Can differ from the newest event kept: after the fourth row the store holds 3 and 4, but the
    // cancelled 4 is passed over and 3 is the last.
    int32_t last;
  } steps[] = {
      {"a success", 1, 0, {1}, 1},
      {"a failure keeps the success", 1, -5, {1, 2}, 2},
      {"a success removes both", 1, 0, {3}, 3},
      {"a cancel is kept but never the last", 1, kQueryCancelled, {3, 4}, 3},
      {"a failure replaces a failure", 1, -7, {3, 5}, 5},
      {"the client station's own event", 2, -5, {3, 5, 6}, 6},
      {"a failure below the client leaves it", 3, -5, {3, 5, 6, 7}, 7},
      {"a success below the client removes its event", 3, 0, {3, 5, 8}, 8},
  };
  int32_t tag = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int32_t volume = s.volume == 1 ? vol : s.volume == 2 ? client : clientVol;
    const ScriptEvent e = Event(volume, s.result, ++tag);
    EXPECT_GT(scr->send("SAEv"_fc, &e), 0);
    EXPECT_EQ(Kept(), s.kept);
    EXPECT_EQ(LastTag(), s.last);
  }
  // Row three removes events 1 and 2, row five removes 4, and row eight removes 6 and 7, which
  // makes five notices.
  EXPECT_EQ(Removed(), 5);
}

// Checks the stored form twice: byte for byte against the event's own Export, then field by field
// through 'SFEv', which answers 0 when it succeeds.
TEST_F(EventTest, TheStoredEventReadsBackEqual) {
  const ScriptEvent e = Event(vol, -5, 4);
  const int32_t item = int32_t(scr->send("SAEv"_fc, &e));
  uint8_t want[ScriptEvent::kStoreSize] = {};
  e.Export(want, ScriptEvent::kStoreSize);
  uint8_t have[ScriptEvent::kStoreSize] = {};
  // An assertion, so that a wrong size ends the test before the bytes are read and compared.
  ASSERT_EQ(store->send("TSSD"_fc, item), ScriptEvent::kStoreSize);
  store->send("TSRD"_fc, item, have, ScriptEvent::kStoreSize);
  EXPECT_EQ(Bytes(have, have + sizeof have), Bytes(want, want + sizeof want));
  ScriptEvent back;
  EXPECT_EQ(scr->send("SFEv"_fc, item, &back), 0);
  EXPECT_EQ(back.script, e.script);
  EXPECT_EQ(back.storageSet, e.storageSet);
  EXPECT_EQ(back.volume, e.volume);
  EXPECT_EQ(back.result, e.result);
  EXPECT_EQ(back.kbDone, e.kbDone);
  EXPECT_EQ(back.begin, e.begin);
  EXPECT_EQ(back.duration.GetMilliseconds(), e.duration.GetMilliseconds());
  EXPECT_EQ(back.idleTime.GetMilliseconds(), e.idleTime.GetMilliseconds());
  EXPECT_EQ(back.executionStart, e.executionStart);
}

TEST_F(EventTest, AChildScriptsEventIsItsParents) {
  const int32_t child = NewScript(u"Server backup");
  // The parent is written straight into the child's store item; saving an event for the child then
  // files it under the parent, so asking for the child itself finds nothing.
  store->send("TSHS"_fc, child, kScrParent, script);
  ScriptEvent e = Event(vol, 0, 1);
  e.script = child;
  scr->send("SAEv"_fc, &e);
  ScriptEvent back;
  EXPECT_NE(scr->send("SEEv"_fc, 0, script, 0, 0, &back), 0);
  EXPECT_EQ(scr->send("SEEv"_fc, 0, child, 0, 0, &back), 0);
}

// Three successes stay side by side because each differs from the others in set or volume: 1 is
// Alpha on vol, 2 is Alpha on clientVol, 3 is Beta on vol.
TEST_F(EventTest, EnumerationFiltersAndItsCursor) {
  const int32_t other = NewSet(u"Beta");
  ScriptEvent e = Event(vol, 0, 1);
  scr->send("SAEv"_fc, &e);
  e = Event(clientVol, 0, 2);
  scr->send("SAEv"_fc, &e);
  e = Event(vol, 0, 3);
  e.storageSet = other;
  scr->send("SAEv"_fc, &e);
  struct {
    // The index counts only matching events: index 1 with volume vol gives tag 3, since event 2
    // lies on another volume. The order of the rows matters too, as the fourth asks for an earlier
    // index after the third ran past the end.
    int32_t index, set, volume, tag;  // tag 0: none
  } asks[] = {
      {0, set, 0, 1}, {1, set, 0, 2}, {2, set, 0, 0}, {1, set, 0, 2},  // the cursor, then again from the front
      {0, other, 0, 3}, {0, 0, vol, 1}, {1, 0, vol, 3}, {0, 0, 0, 1}, {2, 0, 0, 3}, {3, 0, 0, 0},
  };
  for (const auto& a : asks) {
    // Starts with tag 99, so that a 0 afterwards shows the call reset the event and did not merely
    // leave it untouched.
    ScriptEvent got = Event(vol, 0, 99);
    const intptr_t item = scr->send("SEEv"_fc, a.index, script, a.set, a.volume, &got);
    EXPECT_EQ(item != 0, a.tag != 0) << a.index;
    EXPECT_EQ(got.filesDone, a.tag) << a.index;  // a reset event when none
  }
}

TEST_F(EventTest, VolumesKeptAndStorageSetsRenewedOrTruncated) {
  ScriptEvent e = Event(vol, 0, 1);
  const int32_t item = int32_t(scr->send("SAEv"_fc, &e));
  int flag = 0;
  EXPECT_EQ(scr->send("VxKp"_fc, 0, clientVol, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(scr->send("VxKp"_fc, 0, vol, &flag), item);
  EXPECT_EQ(flag, 1);
  const int32_t renewed = NewSet(u"Alpha again");
  // Renewing moves the event to the new set under the same item number, as the next enumeration
  // shows.
  EXPECT_EQ(scr->send("AxRe"_fc, set, renewed), 0);
  ScriptEvent got;
  EXPECT_EQ(scr->send("SEEv"_fc, 0, 0, renewed, 0, &got), item);
  // With 1 the set's single event stays; with 0 it goes. That is the only removal notice of this
  // test, so renewing sends none.
  scr->send("AxTr"_fc, renewed, 1);
  EXPECT_EQ(Kept(), std::vector<int32_t>({1}));
  scr->send("AxTr"_fc, renewed, 0);
  EXPECT_EQ(Kept(), std::vector<int32_t>());
  EXPECT_EQ(Removed(), 1);
}

TEST_F(EventTest, TheLastEventsText) {
  TString text(u"old");
  ScriptEvent got = Event(vol, 0, 99);
  // With no event stored the answer is 0 and the caller's event is reset, here from tag 99 to 0.
  EXPECT_EQ(scr->send("SLEv"_fc, &got, &text), 0);
  EXPECT_EQ(got.filesDone, 0);
  struct {
    int32_t result, errors;
    std::u16string start;
  } cases[] = {
      {-5, 0, u"Script \"Nightly\" failed on "},
      {0, 2, u"Script \"Nightly\" ran with errors on "},
      {0, 0, u"Script \"Nightly\" ran successfully on "},
  };
  for (const auto& c : cases) {
    ScriptEvent e = Event(vol, c.result, 1);
    // The error count matters only for a result of 0 here: 2 errors give the "ran with errors"
    // text, none the "ran successfully" one.
    e.errorCount = c.errors;
    const intptr_t item = scr->send("SAEv"_fc, &e);
    // The event pointer may be null when only the text is wanted. Comparing the item shows that
    // the text belongs to the event just saved.
    EXPECT_EQ(scr->send("SLEv"_fc, nullptr, &text), item);
    // Only the opening is compared; what follows "on " is left unchecked.
    EXPECT_EQ(text.Str().substr(0, c.start.size()), c.start);
  }
}

}  // namespace
