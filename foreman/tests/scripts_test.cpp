// The scripts controller: scripts made from their description templates, parts and
// options, copies, names and texts, and the host's script resources.
#include <algorithm>
#include <cstring>
#include <vector>

#include "almo/almocsp.h"
#include "foreman/tests/script_fixture.h"

namespace {

struct MadeCase {
  uint32_t type;
  // The row must be exhaustive, because its length is also compared with the template's entry
  // count.
  std::vector<std::pair<uint32_t, uint32_t>> parts;  // attribute key, kind of the record made
};

TEST_F(ScriptTest, MakingAScriptMakesEveryPartOfItsTemplate) {
  const MadeCase cases[] = {
      {kScrBackup,
       {{"SrcV"_fc, "VOL#"_fc}, {"DstA"_fc, "ARC#"_fc}, {"Selr"_fc, "SELR"_fc}, {"SOpt"_fc, "OPSB"_fc},
        {"Schd"_fc, "SSCH"_fc}}},
      {kScrRestore,
       {{"SrcA"_fc, "ARC#"_fc}, {"DstV"_fc, "VOL#"_fc}, {"Selr"_fc, "SELR"_fc}, {"SOpt"_fc, "OPSR"_fc},
        {"Schd"_fc, "SSCH"_fc}}},
  };
  for (const MadeCase& c : cases) {
    SCOPED_TRACE(c.type);
    const int32_t s = int32_t(scr->send("CSCr"_fc, c.type));
    ASSERT_GT(s, 0);
    EXPECT_EQ(uint32_t(store->send("TSDT"_fc, s)), c.type);
    TDescTemplate t;
    ASSERT_EQ(scr->send("CSDT"_fc, s, &t), 0);
    // Equal counts here, with the per-key checks below, rule out both a missing and an extra part.
    EXPECT_EQ(t.Count(), c.parts.size());
    for (auto [key, kind] : c.parts) {
      const int32_t part = Part(s, key);
      ASSERT_GT(part, 0) << key;
      EXPECT_EQ(uint32_t(store->send("TSDT"_fc, part)), kind);
      // Asking for a part that already exists must answer the same record; a new one would orphan
      // what the script already links to.
      EXPECT_EQ(scr->send("CSMA"_fc, s, kind, key), part);  // an existing part is kept
    }
  }
}

TEST_F(ScriptTest, EveryTypeGetsItsTemplatesPartsAndAnUnknownTypeNone) {
  struct {
    uint32_t type;
    std::vector<uint32_t> parts;
  } types[] = {
      {kScrUtility, {kScrOptions, kScrSchedule}},
      {kScrTransfer, {kScrSourceSets, kScrDestSets, kScrSelector, kScrOptions, kScrSchedule}},
      {kScrDuplicate, {kScrSourceVols, kScrDestVols, kScrSelector, kScrOptions, kScrSchedule}},
      {kScrServer, {kScrSourceVols, kScrDestSets, kScrSelector, kScrOptions, kScrTimeOfDay}},
      {"IBAK"_fc, {kScrSourceVols, kScrDestSets, kScrSelector, kScrOptions}},
  };
  // Every key is tried against every type, so an unwanted part fails as surely as a missing one:
  // the server type has a time of day but no schedule, and IBAK has neither.
  const uint32_t all[] = {kScrSourceVols, kScrSourceSets, kScrDestVols, kScrDestSets,
                          kScrSelector,   kScrOptions,    kScrSchedule, kScrTimeOfDay};
  for (const auto& t : types) {
    const int32_t s = int32_t(scr->send("CSCr"_fc, t.type));
    ASSERT_GT(s, 0);
    for (uint32_t key : all) {
      const bool wanted = std::find(t.parts.begin(), t.parts.end(), key) != t.parts.end();
      EXPECT_EQ(Part(s, key) != 0, wanted) << std::hex << t.type << " " << key;
    }
  }
  // An unknown type still yields a script record, only without parts, so reading an option fails
  // with -1. The 7 shows that a failed read leaves the caller's variable alone.
  const int32_t s = int32_t(scr->send("CSCr"_fc, "XXXX"_fc));
  ASSERT_GT(s, 0);
  EXPECT_EQ(Part(s, kScrOptions), 0);
  int32_t v = 7;
  EXPECT_EQ(scr->send("SGtO"_fc, s, kScrOptWord, "Very"_fc, &v), -1);
  EXPECT_EQ(v, 7);
}

// A plain read falls back to the parent options when the script's own hold no value, while
// kScrParentOptions addresses the parent alone. "Very", set on the script, reads 1 plainly and 0
// with the flag; "Comp", set on the parent, reads 1 both ways.
TEST_F(ScriptTest, OptionsAreReadThroughTheParent) {
  const int32_t s = NewScript(u"Nightly");
  EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptWord, "Very"_fc, 1), 0);
  EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptWord | kScrParentOptions, "Comp"_fc, 1), 0);
  TString note(u"from the parent");
  EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptText | kScrParentOptions, "Note"_fc, &note), 0);
  const int32_t window = int32_t(tod->send("CSCr"_fc, "TOFU"_fc));
  EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptLink, kScrOptTimeOfDay, window), 0);
  struct {
    uint32_t kind, key;
    int32_t want;
  } words[] = {
      {kScrOptWord, "Very"_fc, 1},
      {kScrOptWord | kScrParentOptions, "Very"_fc, 0},
      {kScrOptWord, "Comp"_fc, 1},
      {kScrOptWord | kScrParentOptions, "Comp"_fc, 1},
      {kScrOptLink, kScrOptTimeOfDay, window},
      {kScrOptLink | kScrParentOptions, kScrOptTimeOfDay, 0},
  };
  for (const auto& w : words) {
    // Starting at -1 proves that an unset option is written as 0, not just left untouched.
    int32_t v = -1;
    EXPECT_EQ(scr->send("SGtO"_fc, s, w.kind, w.key, &v), 0);
    EXPECT_EQ(v, w.want) << std::hex << w.kind << ' ' << w.key;
  }
  TString got;
  EXPECT_EQ(scr->send("SGtO"_fc, s, kScrOptText, "Note"_fc, &got), 0);
  EXPECT_EQ(got, note);
}

// The child's parent link names one server only, so a copy that kept the child link would claim a
// script that does not point back to it. The original keeps its link, and the copy still gets a
// schedule.
TEST_F(ScriptTest, ADuplicateDropsTheChildLink) {
  const int32_t server = NewScript(u"Server"), child = NewScript(u"Server backup");
  store->send("TSHS"_fc, server, kScrChild, child);
  store->send("TSHS"_fc, child, kScrParent, server);
  const int32_t copy = int32_t(scr->send("CSDp"_fc, server));
  ASSERT_GT(copy, 0);
  int link = 0;
  EXPECT_NE(store->send("TSHG"_fc, copy, kScrChild, &link), 0);
  EXPECT_EQ(store->send("TSHG"_fc, server, kScrChild, &link), 0);
  EXPECT_EQ(link, child);
  EXPECT_GT(Part(copy, kScrSchedule), 0);
  // SRRf climbs from the child to its server; a script without a parent answers itself.
  EXPECT_EQ(scr->send("SRRf"_fc, child), server);
  EXPECT_EQ(scr->send("SRRf"_fc, server), server);
}

TEST_F(ScriptTest, RawBlocksAreKeptPerNumber) {
  const int32_t s = NewScript(u"Nightly");
  // Number 1 is left out so that the read at the end meets a gap between two stored blocks.
  for (int n : {0, 2}) {
    TMemory value;
    value.SetSize(64);
    std::memset(value.MemPtr(), 0x40 + n, 64);
    ASSERT_EQ(scr->send("SSTS"_fc, s, n, &value), 0);
  }
  // The block number becomes two digits of the attribute key, so block 2 is found under TS02.
  EXPECT_EQ(store->send("TSRS"_fc, s, "TS02"_fc), 64);
  for (int n : {0, 2}) {
    TMemory* back = nullptr;
    ASSERT_EQ(scr->send("SGTS"_fc, s, n, &back), 0);
    ASSERT_NE(back, nullptr);
    // Checking the last byte, 0x40 for block 0 and 0x42 for block 2, shows that the full length
    // came back and the blocks did not mix.
    EXPECT_EQ(static_cast<uint8_t*>(back->MemPtr())[63], 0x40 + n);
    // The block handed back belongs to the caller.
    delete back;
  }
  TMemory* none = nullptr;
  EXPECT_NE(scr->send("SGTS"_fc, s, 1, &none), 0);
}

// Stands in for the user: it puts choice 4 where the query's first word points and accepts, which
// CSRT turns into the restore type.
int Choose(int, const intptr_t* words) {
  *FromWord<int*>(words[0]) = 4;
  return kQueryAccepted;
}

TEST_F(ScriptTest, NamesTextsAndSwitches) {
  const int32_t module = DbDataOf(scr)->rootRef;
  // Makes the record directly in the store, bypassing the controller, so no template parts are
  // added.
  auto bare = [&](uint32_t type) { return int32_t(store->send("TSDN"_fc, type, 0, module)); };
  const int32_t backup = NewScript(u"Nightly"), util = bare(kScrUtility), immediate = bare("IRST"_fc);
  const int32_t alpha = NewSet(u"Alpha");
  EXPECT_EQ(scr->send("PGHI"_fc, 0), 16670);
  EXPECT_EQ(scr->send("PGHI"_fc, util), 16680);
  EXPECT_EQ(scr->send("STIn"_fc, immediate), 1);
  EXPECT_EQ(scr->send("STIn"_fc, backup), 0);
  EXPECT_EQ(scr->send("SRID"_fc, "OPSR"_fc), 16677);
  EXPECT_EQ(scr->send("SRID"_fc, "XXXX"_fc), 0);
  int id = 0;
  scr->send("OXGT"_fc, "OPXX"_fc, &id);
  EXPECT_EQ(id, 0);
  scr->send("OXGT"_fc, "OPSB"_fc, &id);
  EXPECT_EQ(id, kScriptOptTemplate);
  TString text;
  scr->send("CSEW"_fc, backup, &text);
  EXPECT_EQ(text.Str(), u"Backup Script: Nightly");
  EXPECT_EQ(scr->send("CDST"_fc, util, "SSCH"_fc, kScrSchedule, 0, &text), -1);
  EXPECT_EQ(scr->send("CDST"_fc, backup, "SSCH"_fc, kScrSchedule, 0, &text), 0);
  ASSERT_NE(CSpecDataOf(scr)->containers, nullptr);
  EXPECT_EQ(CSpecDataOf(scr)->containers->cls->sig, "@Sco"_fc);

  struct {
    int32_t script;
    uint32_t action;
    int32_t dest;
    int32_t mode;
    std::u16string want;
  } actions[] = {
      {immediate, 2, alpha, 6, u""},
      {backup, 2, alpha, 6, u"1\nAlpha\n2.0.0.0\n"},  // a run document's last three lines
      {backup, 1, 0, 3, u"Recycle backup"},
      {backup, 0x0302, alpha, 4, u"New Media backup to Alpha"},
  };
  // The same text is reused for each row, so every call has to replace the earlier result,
  // including with an empty string for the immediate script.
  for (const auto& a : actions) {
    RunInfo run;
    run.action = a.action;
    run.thread = a.dest;
    scr->send("SGAT"_fc, a.script, &text, &run, a.mode);
    EXPECT_EQ(text.Str(), a.want);
  }

  // Zero only asks, a negative value switches off and a positive one on. The first call must come
  // before any switching, since it checks the default.
  EXPECT_EQ(scr->send("STED"_fc, 0), 1);  // no value yet: on
  EXPECT_EQ(scr->send("STED"_fc, -5), 0);
  EXPECT_EQ(scr->send("STED"_fc, 0), 0);
  EXPECT_EQ(scr->send("STED"_fc, 3), 1);

  SetQueryAnswerer(Choose);
  EXPECT_EQ(uint32_t(scr->send("CSRT"_fc)), kScrRestore);
  // The answerer is global and has to be removed; without one the query counts as cancelled.
  SetQueryAnswerer(nullptr);
  EXPECT_EQ(scr->send("CSRT"_fc), kQueryCancelled);
}

TEST(ScriptResourcesTest, TheOptionTemplateHoldsEveryKeyTheExecutionsRead) {
  // This test has no fixture to install the resources, so it must do so before loading.
  HostRawInstall();
  TOptsTemplate t;
  ASSERT_EQ(t.Load(kScriptOptTemplate), 0);
  std::vector<uint32_t> keys = {"Very"_fc, "Snap"_fc, "Comp"_fc, "SMat"_fc, "FSam"_fc, "Slow"_fc,
                                "Move"_fc, "MvDF"_fc, "DAdd"_fc, "Full"_fc, "Logo"_fc, "Shut"_fc,
                                "RMod"_fc, "CkSy"_fc, "NuST"_fc, "RTod"_fc};
  // These codes are built from strings at run time, first character in the highest byte; the short
  // names carry a trailing space to fill four characters.
  for (const char* k : {"NT1 ", "NT2 ", "NT3 ", "NT4 ", "NT5 ", "NT6 ", "NT7 ", "NT8 ", "NT9 ", "NT10", "NT11",
                        "NT12", "NT13", "NT14"})
    keys.push_back(uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | uint32_t(k[3]));
  for (uint32_t key : keys) {
    bool found = false;
    // A key may sit in any of the four groups, and the search stops asking after the first hit.
    for (uint32_t sig : {"SBkO"_fc, "SRsO"_fc, "SNtO"_fc, "STdO"_fc}) {
      TOptItem item;
      found = found || t.FindItem(sig, key, &item);
    }
    EXPECT_TRUE(found) << std::hex << key;
  }
  // Every option type of the scripts is allowed its categories, restores the restore one.
  for (uint32_t type : {"OPSB"_fc, "OPSS"_fc, "OPSA"_fc, "OPSD"_fc, "OPSR"_fc, "OPST"_fc, "OPSU"_fc, "OPSV"_fc,
                        "OPIB"_fc, "OPIS"_fc, "OPIA"_fc, "OPID"_fc, "OPIR"_fc, "OPIV"_fc, "OPIF"_fc}) {
    const uint8_t* allow = t.Allow(type);
    ASSERT_NE(allow, nullptr) << std::hex << type;
    const bool restore = type == "OPSR"_fc || type == "OPIR"_fc;
    // The comparison works both ways: entry 1 must be CRst for OPSR and OPIR, and must not be for
    // any other type listed.
    EXPECT_EQ(TOptsTemplate::ListSig(allow, 1) == "CRst"_fc, restore);
  }
}

}  // namespace
