// '@ALS' (a subclass of '@CsL'): a script's lists of storage sets (list key 'ARC#'),
// each list also holding the snapshot a restore or retrieve is to use, on its one item:
// block 'Snap' (tag 'Sbc.', RECORDFORMAT.md) and keys 'SnDt', 'SnVn', 'SnRn'.
#pragma once

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gArcsClass;  // '@ALS'

// Selectors beyond those of '@CsL':
//  'Setu' (store): list key 'ARC#', texts of group 17765.
//  'AGSn' (list, SnapBlock* out): resets it, then reads the snapshot from the list's first
//         item (or the list record itself without one) and the set it refers to; the
//         first failing read's code, else 0.
//  'ASSn' (list, const SnapBlock* or 0): the list holds exactly one item, for the block's
//         set, carrying the snapshot; with 0 the list is emptied. 0.
//  'PGNm' (r, TString*, name kind): the base's name; kind 51 adds the snapshot's text.
//  'CSST' (l, b, script controller, script, flags, TString*): the base's summary, and the
//         script's complaint about its destination component 'DART' when it has one.
