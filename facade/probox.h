// The keyed-store outline list ('@PRX'): a branch of a keyed store's provider tree over RefDraw.
// Each entry's open state is kept in the provider under a key the list chooses; the store's
// change notices only mark the list, which merges itself with a fresh enumeration on the next
// periodic tick. The list is its own data source; references are provider refnums.
// User-interface thread only: the notices arrive as blocking broadcasts on this thread.
#pragma once

#include <cstdint>

#include "facade/refdraw.h"

// Provider attribute bits read here.
constexpr uint32_t kPrxInvalid = 0x80000000;      // no content, no move target
constexpr uint32_t kPrxPinned = 0x40000000;       // never dragged out of its parent
constexpr uint32_t kPrxUserOrder = 0x20000000;    // children reordered by dragging
constexpr uint32_t kPrxLinkCollection = 0x10000000;
constexpr uint32_t kPrxNoDrop = 0x4000000;
constexpr uint32_t kPrxOpenByDefault = 0x1000000;
constexpr uint32_t kPrxForgetTexts = 0x400000;
constexpr uint32_t kPrxHidden = 0x4;
constexpr uint32_t kPrxContainer = 0x2;

constexpr uint32_t kPrxUserSet = 0x8000;  // the stored open state was set by the user
constexpr int kPrxTextGroup = 18800;
constexpr int kPrxBadTarget = -836;       // a drop on something that takes no drops
constexpr int kPrxNoController = -832;    // the entry has no controller to forget it

// Options of 'Setu' and 'RPSM': seven 32-bit fields.
struct ProBoxOpts {
  ModuleData* store;   // the keyed store, or null
  uint32_t stateKey;   // key of the open states in the provider
  int32_t context;     // the list's context, the provider's name kind
  int32_t listFlags;   // or-ed with context
  uint32_t root;       // refnum of the branch shown
  uint32_t filterA;    // attribute mask of the provider's list filter
  uint32_t filterB;    // attribute values of the filter
};

// The list's slice. User-interface thread only.
struct ProBoxData {
  ModuleData* store = nullptr;
  ModuleData* provider = nullptr;  // the store's provider tree; the list is in its pool
  uint32_t stateKey = 0;
  int32_t listFlags = 0;
  uint32_t filterA = 0;
  uint32_t filterB = 0;
  uint32_t lastRef = 0;       // last entry enumerated, or the target of a reorder
  uint32_t inheritFlags = 0;  // item flags entries of an opened branch take from the parent
  int32_t updating = 0;       // 1 while the store reports a batch update of the branch
  int32_t dirty = 0;          // notices arrived since the last merge
  RNList changed;             // entries to redraw and whose arrows to update
  RNList added;               // entries added since the last merge, in order
};

extern ClassData* gProBoxClass;  // null before the class is built
ProBoxData* ProBoxDataOf(ModuleData* list);

// ---- Selectors ------------------------------------------------------------------------------
// 'Setu'(parent, owner, features, const ProBoxOpts* or null)   'RPSM'(const ProBoxOpts*)
// 'RpGT' -> store   'RPSt'(ref, change) -> 1 open / -1 closed   'RPDO' 'RPTC' 'RPHC'(ref)
// 'RPAU'(ref) -> line or -1   'RPOR'(ref) open down to ref   'RPFS'(ask) forget the selection
// 'RPFg'(RNList*, flags) forget   'RcMT'(RNList*, target) -> 0, -1 or kPrxBadTarget
// 'RcMv'(RNList*, target) drop   'RpDp'(keep) merge   'Task' tick
// 'RcDP'(ref, 0, TRect* box, context, indent) -> 1 with box narrowed to the line's text, 0 when
// it has none   'RpIO'(ref, index, box, indent) adds the text's region to the drag outline
// 'RcGH'(index, TRgn*) on a flat list the text's region in the line's box
// 'RpMD'(n, dims, which) measured columns take the sample text's height
// 'DWrn'(gone): the provider gone, the list lets go of it and its store.
// Notices of the provider: 'PoXA' 'PoXM' 'PoXP' 'PoXD' 'PoXT' 'PoXU'.
// Owner hooks through 'RpSU': 'RPGL'(list, ref, RNList*, flags) lists, 'RPFi'(list, RNList*)
// filters, 'RPIH'(list, item) adjusts a line, 'RbAS'(list, ref) takes an added entry.
