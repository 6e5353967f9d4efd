// Options: '@Opt', the controller of the 'OPTS' module, keeps option records
// that hold only what differs from their parent ('Pare') and reads what to show
// from option templates, raw host resources (OPTIONFORMAT.md). The template record
// classes let option editors read templates directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gOptsClass;  // '@Opt', a subclass of '@Csp'

constexpr uint32_t kOptsSig = "OPTS"_fc;
constexpr uint32_t kOptsParent = "Pare"_fc;  // thread of an option record to its parent
constexpr uint32_t kOptsPool = "POpC"_fc;    // pool of the owners of option types
constexpr int kOptsTextGroup = 18120;
constexpr int kOptsMaxRuleDepth = 20;        // enable rules nest at most this deep

// Item types.
constexpr uint32_t kOptCheck = "chek"_fc;
constexpr uint32_t kOptNotCheck = "nchk"_fc;
constexpr uint32_t kOptRadio = "rdio"_fc;
constexpr uint32_t kOptValueCheck = "echk"_fc;
constexpr uint32_t kOptString = "strg"_fc;
constexpr uint32_t kOptNumString = "nstr"_fc;
constexpr uint32_t kOptNumber = "numb"_fc;
constexpr uint32_t kOptSeconds = "mise"_fc;
constexpr uint32_t kOptMinutes = "hrmi"_fc;
constexpr uint32_t kOptHours = "dyhr"_fc;
constexpr uint32_t kOptLocation = "loch"_fc;
constexpr uint32_t kOptSpec = "cspc"_fc;
constexpr uint32_t kOptSpecPopup = "rpop"_fc;

// Offsets in an item.
constexpr size_t kOptItemSize = 48;
constexpr size_t kOptKey = 0, kOptType = 4, kOptRef = 8, kOptExtra = 12, kOptCondKey2 = 16,
                 kOptCondGroup2 = 20, kOptCondKey = 24, kOptCondArg = 28, kOptCondRule = 32,
                 kOptItemFlags = 36;
constexpr uint32_t kOptNotInGroup = 0x1;    // itemFlags: not matched to its group
constexpr uint32_t kOptQuietDefault = 0x2;  // itemFlags: left out of the summary at its default

// One option item, 48 bytes in host order once loaded.
struct TOptItem {
  uint8_t b[kOptItemSize];
  TOptItem() { Reset(); }
  void Reset();
  uint32_t Word(size_t off) const { return GetLE32(b + off); }
  void SetWord(size_t off, uint32_t v) { PutLE32(b + off, v); }
  uint32_t key() const { return Word(kOptKey); }
  uint32_t type() const { return Word(kOptType); }
  uint32_t ref() const { return Word(kOptRef); }
  // True for the types whose value lies under ref ('rdio', 'echk').
  bool ValueUnderRef() const { return type() == kOptRadio || type() == kOptValueCheck; }
  // Converts an item in place from the resource's order.
  static void Marshall(uint8_t* p);
};

// Marshall of the list entries: converts the entry at p (room bytes left) in place
// and sets *length to its bytes: 1 for an entry, 0 at the list's terminator
// (*length 4), -1 when the entry runs past room.
struct TOptGroup {
  uint32_t sig = 0, count = 0;
  TOptItem first;
  static int Marshall(uint8_t* p, size_t room, size_t* length);
};
struct TOptCategory {
  uint32_t sig = 0, count = 0, first = 0;
  static int Marshall(uint8_t* p, size_t room, size_t* length);
};
struct TOptAllow : TOptCategory {};

// A loaded option template: the resource, then where its lists begin and how
// many entries each has.
class TOptsTemplate {
 public:
  TOptsTemplate() = default;
  TOptsTemplate(const TOptsTemplate& o);
  TOptsTemplate& operator=(const TOptsTemplate& o);

  // Reads and converts resource id: 0; the loader's error, or kErrCorrupt for
  // lists that overrun or do not fill the resource (the template stays empty).
  int Load(int32_t id);
  // The entries found by their sig (null when absent). An entry's bytes stay valid
  // while the template lives.
  const uint8_t* Group(uint32_t sig) const;
  const uint8_t* Category(uint32_t sig) const;
  const uint8_t* Allow(uint32_t sig) const;
  // The n-th sig of a category or allow entry, 0 outside.
  static uint32_t ListSig(const uint8_t* entry, uint32_t n);
  // The n-th item of a group entry into out: true, or false outside.
  static bool GroupItem(const uint8_t* group, uint32_t n, TOptItem* out);
  // The item of group that has key (or, for 'rdio' and 'echk', ref key): true and *out.
  bool FindItem(uint32_t group, uint32_t key, TOptItem* out) const;
  uint32_t Groups() const { return groups_; }
  uint32_t Categories() const { return categories_; }
  uint32_t Allows() const { return allows_; }

 private:
  const uint8_t* find(uint32_t sig, size_t from, uint32_t count, bool group) const;
  TMemory mem_;
  uint32_t allowOffset_ = 0, categoryOffset_ = 0, groups_ = 0, categories_ = 0, allows_ = 0;
};

// Selectors of '@Opt' (dl an option record; groups and categories sigs of its
// type's template; texts of group kOptsTextGroup):
//  'Setu' (store). 'PDsP' frees the templates. 'PmSt' (store, provider): the module record.
//  'CSCr' (type): a new record whose parent is the type's default (made when
//         missing, parented to the host's option record): the record or an error <= 0.
//  'CSDS' (dl, n, TString*) display string n with "#KEY#" replaced by value texts.
//  'CSST' (dl, _, _, _, _, TString*) summary of the enabled, shown options ('Norm').
//  'PGII' (dl) icon id. 'OpIT' (dl, group, key, TString*) one option's line.
//  'OpBn' (dl, _, TString*) banner ('Banr'). 'OpPm' (dl, n) prompt to the owners.
//  'OpEC' (dl, n) n-th category, 'OpEG' (dl, n) n-th group, 'OpGC' (dl, category, n),
//  'OpEK' (dl, group, n) n-th key: 0 outside. 'OpIK' (dl, group, key, TOptItem*) 0 or -1.
//  'OptE' (dl, group, key) 1 when enabled. 'OpTA' (dl, group) 1 when one of the type's.
//  'OpgV' / 'OpgT' inherited value or record (0 none), 'OppT' the record's own;
//  'OpgS' (dl, key, TString*), 'OpgB' (dl, key, buf, n), 'OpgM' (dl, key, TMemory*):
//         0, or -1 when nothing (or an empty block) is inherited.
//  'OpsV' (dl, key, v), 'OpsT' (dl, key, DL, asAttribute), 'OpsS' (dl, key, TString*
//         or null: empty), 'OpsB' (dl, key, buf, n), 'OpsM' (dl, key, TMemory*): keep
//         the value only when it differs from the inherited one: 0.
//  'OpKD' (dl, key) drops the own value. 'OpTD' (dl, group) 1 when at its defaults.
//  'OpSD' (dl, group) drops the own values of group (0: all groups).
//  'OpGP' (dl) parent or 0. 'OpSP' (dl, parent) 0, or -1 for a cycle.
//  'OpCv' (dl, type) converts in place: 0 or the create error.
//  'SdMg' (other store, int* result) merges the other store's options.
// Broadcasts to pool kOptsPool, waited for: 'OXGT' (type, int* id), 'OXGS' (type, n,
// TString*), 'OXSS' (type, key, on, TString* format), 'OXBS' (type, TString*),
// 'OXPm' (type, n), 'OXIc' (type, int* id).
