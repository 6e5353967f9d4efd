// Container specs: '@Csp', the controller of a module's named configuration items
// (specs), kept as records of the module in a keyed store and shown in the provider
// tree under a container of their own; '@CsL', specs that hold a list of providers;
// TDescTemplate, the description templates served as raw host resources. Stored
// keys and the template layout: SPECFORMAT.md.
#pragma once

#include <cstdint>

#include "almo/almodb.h"
#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gCSpecClass;  // '@Csp', a subclass of '@DMD'
extern ClassData* gCSListClass;  // '@CsL', a subclass of '@Csp'

// Keys on the module record and on a spec.
constexpr uint32_t kCspAll = "CSp#"_fc;     // module: key list of every spec
constexpr uint32_t kCspShared = "CSP#"_fc;  // module: key list of the public specs
constexpr uint32_t kCspName = "Name"_fc;    // spec: its name (string)
constexpr uint32_t kCspEdit = "ETmp"_fc;    // spec: attribute to its edit copy (the copy: to itself)
constexpr uint32_t kCspEnlisted = "Refr"_fc;  // spec: immediate 1 once enlisted
constexpr uint32_t kCspWindow = "WinS"_fc;  // spec or module: saved window state (block)
constexpr uint32_t kCslEntries = "Dbx#"_fc;  // list spec: key list of its entries
constexpr uint32_t kCslEntryType = "AVIT"_fc;  // a list entry record
constexpr uint32_t kCslProvider = "DbRf"_fc;   // entry: attribute to the provider it stands for
constexpr uint32_t kCslDestMode = "DsMd"_fc;   // entry: immediate, the mode a destination is written in
constexpr size_t kCslDestSize = 8;             // a destination record: mode, volume (host-order words)

constexpr int kCspNameMax = 32;           // characters of a spec's name
constexpr int kCspTextGroup = 18110;      // texts of names and prompts
constexpr int kCslTextGroup = 18100;      // texts of list summaries
constexpr int kCslSummaryMax = 15;        // more providers than this are shortened
constexpr int kCslSummaryHead = 12;       // providers shown before the omitted ones
constexpr uint32_t kCspContainerFlags = 0x40000002;
constexpr uint32_t kCspAblesOpen = 0x20;
constexpr uint32_t kCspAblesClosed = 0x26;
constexpr uint32_t kCspAblesAsk = "CscA"_fc;  // 'PAbl''s third word asking for the extra bits

// The spec controller's own data, after its '@DMD' slice; guarded, as the
// controller's, by its store's monitor.
struct CSpecData {
  ModuleData* containers;  // '@PCO' controller made for this class (module sig + 1), null until started
  int32_t container;       // the container record that holds the specs in the tree, 0 until made
  uint32_t textGroup;      // the subclass's text group (low 16 bits), set at its 'Setu'
};
inline CSpecData* CSpecDataOf(ModuleData* c) { return SliceOf<CSpecData>(c, gCSpecClass); }

// Selectors of '@Csp' (s a spec record; texts of group kCspTextGroup):
//  'Setu' (store, sig, size): '@DB ''s set-up; the subclass then sets textGroup.
//  'PmSt' (store, provider): makes the container controller ('CSMC'), the container
//         ('PoCC' under the module sig, with the text group), the provider global
//         and collection type of the module sig, and shows every spec in it.
//  'CSMC' (ModuleData** out, sig, provider): a new '@PCO' of module sig + 1, started.
//  'CSGC' the container. 'CSTB' (s) 1 when the store says busy or s is being edited.
//  'CSNr' (TString*) a free name: 'Untd' / 'UntN' (base, n) for an empty name, else
//         the name scanned with 'CyN?' or 'Cpy?' and 'NmCy' / 'NCyN' (base, n); cut to
//         kCspNameMax characters; numbers count up from the scanned one.
//  'CSAN' (TString* name, TString* prompt or null): asks ('NmPt' by default) until
//         the answer is the name given or a free one (else alert 'NmIU'):
//         kQueryAccepted, or kQueryCancelled.
//  'CSMN' (source or 0, quiet, prompt): a new spec (a duplicate of source, or of the
//         type 'CSRT' chooses, made by 'CSCr') under a free name, asked unless quiet,
//         enlisted and public: the spec, or 0.
//  'CSFd' (TString*) the spec of that exact name or 0. 'CSEn' / 'CSEA' (n) the n-th
//         public / any spec or 0. 'CSHL' (TMemory*, all) the list.
//  'CSGR' (s, TString*) -1 when busy, else the number of referrers ('Refr'), the
//         first one's name in the string. 'CSGM' (sig) a controller. 'CSGT' (s) type.
//  'CSTW' (a, b) 'TSTW'. 'CSGS' (s) public. 'CSSS' (s, shared) 0. 'CSDp' (s) duplicate.
//  'CSEL' (s, TString*) enlists and names s: 0. 'CSNm' (s, TString*) its name.
//  'CSBE' (s) the new edit copy. 'CSEE' (s, commit) ends the edit, swapping the edits
//         into s on commit: 0. 'CSGE' (s) the edit copy or 0. 'CSEP' (s, commit)
//         checkpoint: 0. 'CSCo' (a, b) 1 when equal. 'CSEW' (s, TString*) edit window
//         name. 'CSEg' (a, s) opens s, announces 'Snam': the edit copy.
//  'CSLW' / 'CSSW' (s or 0, TMemory*) window state of s or of the module.
//  'XTSD' (store): the module record; drops every edit copy left in the store.
//  Provider questions: 'PInC', 'PFog' (s) 0 or -1 when busy, 'PAbl', 'PRen'
//         (s, TString* or null) 0, kQueryAccepted when asked, or the query's answer,
//         'PGNm' (s, TString*, kind), 'PGSN', 'PGAb' (kProFirst).
// Asked of the subclass: 'CSRT' (type or kQueryCancelled), 'CSCr' (type) a new spec
// record, 'Gnam' (TString*) the kind's name, 'CSTN' (s, TString*) the type's name.
//
// Selectors of '@CsL' (l a list spec, an entry an 'AVIT' record of the module):
//  'Setu' (store, sig). 'PmSt' joins the pool keyed by the provider.
//  'CSCr' (type) a new list spec with an empty entry list. 'CsIP' (entry) provider.
//  'CsFP' (l, provider) its entry or 0. 'CsLP' (RNList*) entries to providers.
//  'CsPL' (l, RNList*) providers to entries of l (old ones kept, new ones made).
//  'CSGH' / 'CSSH' (l, RNList*) shown providers of l / set them.
//  'CsGL' / 'CsSL' (l, RNList*) the entries. 'VGDs' (l, uint8_t[8] out) / 'VSDs' (l,
//  const uint8_t[8]) a destination list's record (mode, volume): the list's one entry
//  and its mode value; 0, or -1 (read: none stored, out zeroed; write: not stored; a
//  volume of 0 empties the list). 'CSST' (l, _, _, _, flags, TString*)
//  summary: 'SPfx', names joined by 'SNmS', 'SSfx'; past kCslSummaryMax providers
//  (flags bit 0x1 clear) only the first kCslSummaryHead and the last two, with
//  'ONIt' (omitted count) between. 'PGNm' (entry, TString*, kind).

// One item of a description template: eight words, as loaded (host order).
struct DescTemplateItem {
  uint32_t w[8];
  // Swaps the words stored big-endian (0, 1, 3, 5 and 6) of a 32-byte item in place.
  static void Marshall(uint8_t* item);
};

// A description template: a raw host resource of a word swapped on load, an item
// count kept as stored, then the items (SPECFORMAT.md).
class TDescTemplate {
 public:
  TDescTemplate() = default;
  TDescTemplate(const TDescTemplate& o);
  TDescTemplate& operator=(const TDescTemplate& o);

  // Reads resource id: 0; the loader's error; -1 when the size or the count is wrong.
  int Load(int32_t id);
  // The item count (0 before a load).
  uint32_t Count() const;
  // Copies item index; an index at or past Count is reported (Debug) and out zeroed.
  void Lookup(uint32_t index, DescTemplateItem* out) const;

 private:
  TMemory mem_;
};
