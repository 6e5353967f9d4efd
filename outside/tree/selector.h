// Selectors and their conditions: the selectors module's controller 'SELS' and the
// condition kinds' base classes. Stored layouts: outside/tree/SELECTORS.md.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "almo/almodb.h"
#include "tree/tree.h"

// The condition kinds' bases, each a '@DB ' controller of the module named by its
// kind's type code:
//  '@Cnd' every kind; '@Cin' a kind whose data is a stored block; '@CiA' attribute,
//  '@CiD' date, '@CiP' path, '@CiS' special folder (each a subclass of '@Cin').
extern ClassData* gCondClass;
extern ClassData* gCondDataClass;
extern ClassData* gCondAttrClass;
extern ClassData* gCondDateClass;
extern ClassData* gCondPathClass;
extern ClassData* gCondFolderClass;
// '@CNm', the platform-neutral name kind 'CNme' (a subclass of '@Cin'): a node's own
// name against a CndName, texts of group kNameTexts.
extern ClassData* gCondNameClass;
constexpr uint32_t kNameKind = "CNme"_fc;
constexpr int32_t kNameTexts = 17584;
// The other platform-neutral kinds ('@Cin' subclasses unless said):
//  '@CSz' 'CSze' a file's size against a CndSize;
//  '@CAt' 'CAtt' (a '@CiA') an entry of the neutral attribute list: 0 read-only (0x1),
//         1 hidden (0x2), 2 archive (0x20);
//  '@CTN' a name of the tree against a CndName, a base of '@CLN' 'CLNm' (the user the
//         tree was made for, 'Tgun'), '@CRm' 'CRmt' (the client it came from, 'Tgre')
//         and '@CVN' 'CVlN' (its volume's name).
//  '@CDt' 'CDte' (a '@CiD') the node's backup date;
//  '@CSv' 'CSvS' the nodes of a saved selection, a CndSavedSel;
//  '@CSl' 'CSlc' the files another selector of the store takes (u32 its record);
//  '@CFS' 'CFSy' the trees of a file system, a CndFileSys: the entry's controller in
//         the store's provider tree answers 'FSCT' (entry, tree) with 1 for them.
// Each 'Setu' takes the owner store alone.
extern ClassData* gCondSizeClass;
extern ClassData* gCondSavedClass;
extern ClassData* gCondSelectorClass;
extern ClassData* gCondFileSysClass;
constexpr uint32_t kDateKind = "CDte"_fc, kSavedKind = "CSvS"_fc, kSelectorKind = "CSlc"_fc;
constexpr uint32_t kFileSysKind = "CFSy"_fc;
constexpr int32_t kDateTexts = 17560, kSavedTexts = 17561, kSelectorTexts = 17562, kFileSysTexts = 17563;
extern ClassData* gCondAttrListClass;
extern ClassData* gCondTreeNameClass;
constexpr uint32_t kSizeKind = "CSze"_fc, kAttrKind = "CAtt"_fc, kLoginKind = "CLNm"_fc;
constexpr uint32_t kRemoteKind = "CRmt"_fc, kVolumeKind = "CVlN"_fc;
constexpr int32_t kSizeTexts = 17596, kAttrTexts = 17597, kLoginTexts = 17598, kRemoteTexts = 17599,
                  kVolumeTexts = 17595;
// '@Cnd' is also a platform's condition list (its subclass names the platform's kinds):
//  'Setu' (owner store, list module sig, 0, platform global key): the controller of the
//         list's module; the subclass then sets the texts (CondSetTexts) and names each
//         kind with its text key (CondListAdd).
//  'PmSt' (store, provider): once the provider has the platform's global, shows under
//         it one row per kind: a record of type kCondRowType owned by the list's module,
//         made once and kept (SELECTORS.md).
//  'CnGT' (row): the kind a row of this list stands for, 0 for any other record.
//  'PGNm' (row, TString* out, name kind): the text (text group, the kind's key + name
//         kind): 0, or kAlmoNoKey with out empty. 'PGAb' (row): kCondRowFlags.
// A kind's texts ('ciTN', 'ciPM'), or a list's: set after 'Setu'.
void CondSetTexts(ModuleData* cond, int32_t group);
// Names kind, with the key of its text, in list's table (a kind named again takes
// the new key).
void CondListAdd(ModuleData* list, uint32_t kind, uint32_t textKey);
constexpr uint32_t kCondRowType = "SCnC"_fc;
constexpr uint32_t kCondRowFlags = 0x40000000;
// The provider tree's global of the file systems, under which the lists show their
// kinds: the library's own list of the platform-neutral kinds directly, a platform's
// under the platform's container.
constexpr uint32_t kCondListRoot = "PFSy"_fc;
// '@CnA', the list of the platform-neutral kinds (module kNeutralListModule, texts of
// group kNeutralListTexts); its 'Setu' takes the owner store alone.
extern ClassData* gCondNeutralClass;
constexpr uint32_t kNeutralListModule = "CCNA"_fc;
constexpr int32_t kNeutralListTexts = 17564;
// '@TFC', a container of the provider tree (a subclass of '@PCO', module
// kFileSysRootModule): 'Setu' (store, _, b); 'PmSt' (store, provider) makes the
// container kCondListRoot under the root once, when the global is unset, sets the
// global and tells the store's controllers ('TSTM'), which then start again.
extern ClassData* gFileSysRootClass;
constexpr uint32_t kFileSysRootModule = "TFSC"_fc;
constexpr int32_t kFileSysRootTexts = 17565;
constexpr uint32_t kFileSysRootFlags = 0x40000002;

// 'SELS', the selectors module's controller '@SLS': a container-spec controller
// ('@Csp'), so selectors are named items shown under the provider tree's global
// 'SELS' and found by name ('CSFd').
//  'Setu' (store) set up as module 'SELS', names of text group kSelectorsTexts.
//  'CSCr' (kind) a new, empty, unnamed selector record: its refnum, or 0.
//  'CSST' (selector, _, _, _, _, TString* out) its summary, the selector's name
//         (empty when unnamed): 0, or -1 when it has no name record.
extern ClassData* gSelectorsClass;

constexpr uint32_t kSelectorsModule = "SELS"_fc;
constexpr int32_t kSelectorsTexts = 17572;
constexpr uint32_t kSelectorType = "Selr"_fc;     // a selector record of the module
constexpr uint32_t kGroupSeparator = "or# "_fc;   // a list entry that starts a group
constexpr uint32_t kIncludeList = "incs"_fc;
constexpr uint32_t kExcludeList = "excs"_fc;
constexpr uint32_t kCondCommonKey = "ciCm"_fc;    // a condition's common block
constexpr uint32_t kCondDataKey = "ciDa"_fc;      // a condition's kind data

// A copy of the kind data stored for condition ref: false (out empty) when none.
bool CondStoredData(ModuleData* store, int32_t ref, std::vector<uint8_t>* out);
// Whether a stored block fits the layout of the library kind that controller kind
// tests; a platform kind's own layout is its business, answered by its 'ciBF'
// (const uint8_t* block, size_t size): 1 when it fits ('@Cnd': always). A test
// reads the block without its length.
bool CondDataFits(ModuleData* kind, const std::vector<uint8_t>& block);

// The common block of every condition, 20 bytes as stored.
struct CndCommon {
  uint32_t kind = 0;      // the kind's type code
  uint32_t word = 0;
  uint32_t popup = 0;     // pop-up choice
  uint32_t disabled = 0;  // non-zero: kept in its list but not tested
  uint32_t flags = 0;
};
constexpr uint32_t kCndCommonSize = 20;
// The pop-up choice that turns a condition round ("is not", "does not").
constexpr uint32_t kCndNot = 1;
// Flag word bits of the kinds that use it ('CNme'): test files' own names, folders'
// names, and take a folder's contents when its name holds. A flag word of 0 is the
// editors' default, all three.
enum : uint32_t { kCndFiles = 0x1, kCndFolders = 0x2, kCndContents = 0x4 };
constexpr uint32_t kCndNameFlags = kCndFiles | kCndFolders | kCndContents;

// What a condition of kind is tried on for a file: the file itself, and the folders
// above it (a file inside a folder the condition holds for is then held).
struct CondScope {
  bool file;
  bool folders;
};
CondScope CondScopeOf(ModuleData* kind, const CndCommon& common);

// Name and path match kinds, as the name editors number them.
enum : uint32_t { kCndBegins = 0, kCndEnds = 1, kCndContains = 2, kCndIs = 3, kCndWildcard = 4 };
struct CndName {
  uint32_t match = kCndIs;
  uint32_t word = 0;
  TString text;
};
// The size kind's record: size × 1024^unit bytes compared with the file's data size
// (which 0) or the space it takes on its volume (which 1).
enum : uint32_t { kCndData = 0, kCndSpace = 1 };
enum : uint32_t { kCndLarger = 0, kCndSmaller = 1, kCndExactly = 2 };
enum : uint32_t { kCndBytes = 0, kCndKilobytes = 1, kCndMegabytes = 2, kCndGigabytes = 3 };
struct CndSize {
  uint64_t size = 0;
  uint32_t which = kCndSpace;
  uint32_t compare = kCndLarger;
  uint32_t unit = kCndKilobytes;
};
// A file-system entry of the provider tree, and its name, kept for when it is gone.
// Stored as u32 entry, u32 n, n UTF-16 units padded with 0 to 4 bytes.
struct CndFileSys {
  uint32_t entry = 0;
  TString name;
};
// A saved selection: a flagged-node block of a tree ('Tfls') and the counts of the
// files and folders it lists. Stored as u32 files, u32 folders, u32 n, the n bytes.
struct CndSavedSel {
  TMemory list;
  uint32_t files = 0;
  uint32_t folders = 0;
};
// Date comparisons: the node's date before the condition's, or on it or after.
enum : uint32_t { kCndBefore = 0, kCndNotBefore = 1 };
struct CndDate {
  uint32_t compare = kCndBefore;
  uint32_t word = 0;
  TTreeDate date;
};

// Condition kinds (instance selectors; ref is the condition's record in the store):
//  '@Cin' 'Setu' (owner store, type code, 0, text group, data): controller of the
//         type's module. '@CiS' 'Setu' (owner, type code, 0, platform, text group, data).
//  'ciCC' (type reference or picker row, 0): a new condition of this kind, its common
//         block zero but for the kind: its record, or a code below 0.
//  'ciGC' / 'ciSC' (ref, CndCommon*): read / write the common block: 0 or a code.
//  'ciDS': the size of the kind's data record ('@Cnd' 0).
//  'ciGD' (ref, record*): 1 when the kind data was stored (read into the record), else
//         0 with the record cleared. 'ciSD' (ref, const record*): 0 or a code. Records:
//         '@Cin' ciDS bytes as stored; '@CiA' uint32_t attribute mask; '@CiD' CndDate;
//         '@CiP' CndName; '@CiS' uint32_t folder kind ('TTFd' kind); '@CSz' CndSize;
//         '@CAt' uint32_t list entry; '@CTN' CndName; '@CSv' CndSavedSel; '@CSl'
//         int32_t selector record; '@CFS' CndFileSys.
//  'ciCs' (ref, 0, const CndCommon*): the cost of a test; cheaper ones are tried first.
//  'ciTN' (ref, TString* out, 0): the kind's name, the text (text group, 'Name'): 1, or
//         0 with out empty when there is none.
//  'ciPM' (ref, TString* out, selectors controller, template key): the condition's
//         description, the text (text group, key) filled (TString::ParseTemplate) with
//         word 1 the pop-up choice, 2 the flag word, then the kind's: '@CiA' 3 the mask;
//         '@CiD' 3 the comparison, 4-8 the date's local year, month, day, hour, minute;
//         '@CiP', '@CNm' and '@CTN' 3 the match kind, 4 the text (TString*); '@CiS' 3
//         the folder kind; '@CAt' 3 the entry; '@CSz' 3 which, 4 the comparison, 5 the
//         size, 6 the unit. 1, or 0 with out empty when there is no template or common block.
//  'ciOp' (1): the kind is ready: 0 when its module is installed in its store, else
//         kAlmoNotInstalled.
//  'ciTs' (const uint8_t* data, folder TreeNodeInfo*, file TreeNodeInfo* or null, tree):
//         non-zero when the node holds (the file when given, else the folder). data is
//         the stored block, null when none; a kind with no data holds for nothing.
//  'cTDt' ('@CiD': data, folder info, file info or null, TDate* out, tree): the date
//         tested; the base's is the node's backup date.
//  'cnmT' ('@CiP': match data, data, const TString* text): 1 when the text matches.
//  'ciTk' ('@CSv', '@CSl', '@CFS': data, tree, std::unordered_set<int32_t>* out,
//         depth): puts into out the nodes of tree the condition holds for, found once
//         per run; depth counts selectors within selectors. 0; 1 when it holds for
//         every node (out untouched); a code below 0 for a selector that takes itself.
//         Their 'ciTs' answers the same.
// Whether kind's tests are answered once per run by 'ciTk'.
bool CondTakesOnce(ModuleData* kind);
// The files of tree that selector's lists take, put into out, the marks unchanged.
// 0 or a code, as 'TsSl'.
int SelectorTakes(ModuleData* store, int32_t selector, ModuleData* tree, std::unordered_set<int32_t>* out,
                  int depth);
// Path and special-folder conditions hold for a node inside a folder that they hold for.

// The selectors module (instance selectors):
//  'Setu' (store): the controller of module 'SELS'.
//  'IsCn' (ref): 1 when ref is a condition (its module's controller is a '@Cnd').
//  'Gsig' (ref): the record's type ('or# ' for a group separator).
//  'SGTR' (type code): the kind's type reference, its module record in the store, or
//         a code below 0 when no module of that type is there.
//  'CndH' (list key, selector, RNList* list, at): the list's entries put into list from
//         index at; the new count, or a code below 0.
//  'CndI' (list key, selector, ref, at, after): inserts ref after (after 1) or before
//         (0) the entry at; at not in the list puts it at the end. A list's first
//         entry is a separator made with its first entry: 0 or a code.
//  'CndR' (list key, selector, ref): removes ref (a separator with its group); list key
//         0 empties both lists: 0 or a code.
//  'Cdup' (ref): a copy of the entry, or a code below 0. 'Crpl' (old, new): new takes
//         old's place in every list of the module's selectors: 0 or a code.
//  'GTFW' / 'SLFW' (selector[, view]) and 'RdFS' / 'WrFS' (selector[, pick]): the
//         chooser's view and saved pick, 0 when never set.
//  'GtFN' (selector): its name condition, the first 'CNme' condition of its include
//         list; 0 when none.
//  'TsSl' (selector, tree, mark, view): marks the files of tree that the selector takes
//         (view 0 its lists, view 1 its saved pick's, view 2 its name condition alone,
//         disabled or not): 0 or a code. 'Tslt' applies the view the selector keeps.
// A condition with pop-up choice kCndNot holds for a file when its test does not;
// CondScopeOf says what its test tries.
// A file is taken when every enabled condition of some include group holds and those
// of no exclude group all hold; groups with no enabled condition count for nothing,
// so an empty include list takes nothing.
