// '@NET' NetLiveTree, a subclass of '@tft': the Windows network as a live tree of
// folders only. The root is the whole network; below it networks, domains,
// servers (\\server) and shares (\\server\share) from the network enumeration,
// and below a share its folders from listings. Each node keeps the resource's
// display type in its attribute word and, for a stored resource, its usage bits
// in its match identity; new nodes carry flag 0x4000000. Handlers:
//  'Setu', 'Dspo'  the instance data made and freed; passed on. 'Setu': 0.
//  'Tnew' (owner value, const TString* title) keeps both; an empty tree of kind
//         'NETW': 0 or the parent's code.
//  'Tdsc' (folder, 0 for the root) lists that folder again, its old children
//         deleted: 0, -1201 (cancelled, or a share refusing access: alerted),
//         kTreeBadRef for a reference that is no folder, the tree's 'Tfre' code
//         when a node cannot be added, or the enumeration's or listing's code
//         (alerted). A refused enumeration asks for a login ('NLDg' on 'PAtr')
//         until the login answers -1201; nobody answering counts as -1201.
//  'TDcr' (parent, const TString* name, int32_t* made) creates the folder on its
//         share, rescans the parent and puts the new node in *made (0 until then):
//         0, -1 for a parent without a path or a name that is empty, ".", ".." or
//         holds '\', '/', ':' (nothing made), or the first failing code.
//  'Tmph' (node, TString* out, flags unused) the node's path: names from the
//         node upwards joined by '\', up to a connectable share or the top: 0.
//  'TAOp' (node) 1, 0 for 0.  'TASV' (node) 1 for a connectable share or a folder
//         inside a share, else 0.
//  'TASe' (node) 0 for 0, 1 for a folder inside a share; else 1 when the node's
//         name reads as a volume, or when a login for it is accepted (-1203).
//  'TGGS' (node, TString* out, switch) the glyph text (17522, 'Glyf') with the
//         node's icon number, -1 when the switch is below 0: 0.
//  'Tuin' (node, TString* out) the name; a server's without "\\", a share's after
//         its last '\': 0.
//  'NlVl' (const TString* server, volume, user, password) connects \\server or
//         \\server\volume as that user: 0, or the code (alerted).
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

extern ClassData* gNetLiveTreeClass;  // '@NET'

namespace netlive {
constexpr int kTextGroup = 17522;
// Display types kept in the attribute word.
constexpr int32_t kDisplayFolder = -1;  // a folder inside a share
constexpr int32_t kDisplayDomain = 1;
constexpr int32_t kDisplayServer = 2;
constexpr int32_t kDisplayShare = 3;
constexpr int32_t kDisplayNetwork = 6;
constexpr int32_t kDisplayRoot = 7;  // the whole network
constexpr int32_t kDisplayTree = 10;
// Usage bits kept in the match identity.
constexpr uint32_t kUsageConnectable = 0x1;
constexpr uint32_t kUsageContainer = 0x2;
constexpr uint32_t kNodeMade = 0x4000000;
}  // namespace netlive

// The login question put to the user interface ('NLDg' on pool 'PAtr', with an
// int32_t* answer): the interface fills user name and password, has the
// validator check them with the selector's message (four const TString*: server,
// volume, user, password) and answers -1203 when the user accepted.
struct tagNetLoginParms {
  TString server, volume, userName, password, prompt;
  ModuleData* validator = nullptr;
  intptr_t selector = 0;
};
