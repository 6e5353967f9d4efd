// The provider tree of a keyed store: '@PRO' keeps a hierarchy over the store's
// records, shows and hides them, lists them for views and routes provider
// messages to their controllers; '@PCO' containers, '@PLK' links and '@PCL'
// collections are its generic kinds of provider. Stored records: PROVIDERFORMAT.md.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gProviderClass;  // '@PRO', a subclass of '@DB '
extern ClassData* gProConClass;    // '@PCO', a subclass of '@DMD'
extern ClassData* gProLinkClass;   // '@PLK', a subclass of '@DMD'
extern ClassData* gCollectClass;   // '@PCL', a subclass of '@DMD'

constexpr uint32_t kProviderSig = "PRO1"_fc;  // module of the tree
constexpr uint32_t kProLinkSig = "PLK1"_fc;   // module of the link types and links
constexpr uint32_t kCollectSig = "PCL1"_fc;   // module of the collection types and collections

// Attribute flags of a provider.
constexpr uint32_t kProIsLink = 0x80000000;        // a link: its target's flags with this bit
constexpr uint32_t kProKeepOrder = 0x20000000;     // its children are never sorted
constexpr uint32_t kProLinkMembers = 0x10000000;   // a collection of links
constexpr uint32_t kProDefault = 0x08000000;       // the root, and records of no controller
constexpr uint32_t kProInvisible = 0x4;            // the store marks the record invisible
constexpr uint32_t kProExpandable = 0x2;           // 'PoEp' descends into it
constexpr uint32_t kProFirst = 0x1;                // sorts before providers without it

// Results.
constexpr int kProNotFound = -830;     // not in its parent's list; no link made or found
constexpr int kProNoSpec = -831;       // no spec, or no parent where one is needed
constexpr int kProNoController = -832;
constexpr int kProNoHandler = -833;    // the controller has no handler for the routed selector
constexpr int kProIntoItself = -834;   // a move into the provider's own subtree
constexpr int kProRequested = -835;    // a requested parent forbids it
constexpr int kProUnresolved = -838;   // ten links or more, or a missing provider
constexpr int kProStillShown = -841;   // a collection that still shows members

constexpr int kProMaxHops = 10;        // links followed at most
constexpr int kProListGrowth = 128;    // slots an enumeration adds to its list at a time
constexpr int kCollNameMax = 31;       // characters of a collection's name
constexpr int kCollTextGroup = 18100;  // texts of collections

// A provider p is a record refnum; 0 stands for the root where a selector says so,
// and the root is handed out as 0. Selectors of '@PRO' (instance) and their answers:
//  Tree:  'PmSh' (parent, p) show p; 'PmSR' (requested parent, p) show p and keep it
//         under that parent (0, or 'PMov''s or 'PmRP''s error); 'PmLS' (parent, RNList*)
//         show the list in one batch; 'PmHd' (p) hide p, its subtree and links;
//         'PmUA' (p) unshow and detach all of p's children; 'PmMd' (p) modified
//         notices; 'PmSv' (DL, controller) saved notice; 'PmUg' (p, on) updating bracket.
//  Tests: 'PmS?' (p) shown; 'PmA?' (p) 0, kProNoSpec or kProNoController up the chain.
//  Edits: 'PmLC' (RNList*) drop unshown entries; 'PmSL' (link, target);
//         'PmRP' (p, parent) 0 or kProRequested; 'PmDF' (p, other) 0 or kProNoSpec;
//         'PmAU' (p, flags) the changed bits; 'PmSI' (p, on) invisible mark.
//  Lists: 'PoEL'/'PoDL' (p, RNList*, mask, value, sort kind) shown children or
//         descendants passing the filter, sorted; 'PoEF'/'PoDF' (p, target, mask,
//         value, sort kind) target's index in that list or -1; 'PoGI'/'PoIA' (p, n)
//         n-th shown / any child or 0; 'PoLA' (p, RNList*) all children;
//         'PoGX' (p) index in its parent's list; 'PoSX' (p, index) 0 or kProNotFound;
//         'PoEp' (RNList* in, RNList* out, mask, value) 0 or kProUnresolved;
//         'PoFT' (p, type) first shown descendant of that type or 0.
//  Tree facts: 'PoGP' (p) parent or 0; 'PoMP' (p, mask, value) matching ancestor or -1;
//         'PoCo' (p) controller or 0; 'PGAb' (p) flags; 'PGtD' (p) depth or -1;
//         'PGID' (p, q) parent steps from p up to q or -1; 'PUBy' (a, b, limit);
//         'PTIn' (a, b); 'PTMv' (p, new parent) and 'PMov' (new parent, p): 0,
//         kProIntoItself, kProRequested or the controller's answer; 'PoGR'/'PoSR'
//         (p, key[, value]) callers' values; 'PRvL' (int32_t* p, hops) 0 or
//         kProUnresolved; 'PEnL' (p, n) n-th link to p or 0; 'PoGG'/'PoSG' (key[, p]) globals.
//  Routed: 'PoMg' (selector, p, ...), 'PoRs' (selector, p, ...), 'PMdy', 'PGtI', 'PRen',
//         'PAbl', 'PGII', 'PGHI', 'PFog', 'PGNm', 'PGSN', 'PGMN', 'PInO', 'PInC', 'PInR':
//         the controller's answer, kProNoController, kProNoHandler or kProUnresolved.
//  Links and collections: 'PLnk' (collection, p) link or kProNotFound; 'PULk'
//         (collection, p); 'PcCT', 'PcGT', 'PcNC', 'PcFC' to the collections;
//         'PLCT', 'PLNL' (type, name, target) to the links.
// Notices to the pool keyed by the '@PRO' object: 'PoXA', 'PoXD', 'PoXM', 'PoXP'
// (provider object, parent, p), 'PoXT' (provider object, new parent, p, old parent),
// 'PoXU' (provider object, p, on), 'PoXS' (DL, controller).
