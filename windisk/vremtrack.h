// '@VRR' VRemTrack (parent '@VTP'), the transaction layer of every volume and item
// of a networked Windows client, and the volume-access command 'VAcc'.
//  'Setu' (client connection '@nCT' or 0, provider-tree module or 0, client
//         refnum, volume refnum, const TWinDisk* volume or 0, const TPCFolderLoc*
//         folder or 0: the volume's root) 0.
//  'Dspo' () ends an open transaction ('vDTr' 0) and frees the slice; passed on.
//  'vSTr' (command, ignored, VRemNotice handler) reserves the connection for the
//         owner (VRemOwner) and opens a transaction of the command on "clientd":
//         0; -517 while one is open or starting; 'nRsv''s or 'nCmd''s error, then
//         nothing stays reserved; kNetNoClient without a connection.
//  'vDTr' (stop flag) with the flag asks the client to stop ('nTSp' 0) and waits
//         for its end unless the result came already; frees the transaction and
//         releases one reservation. No result.
//  'nTAv' (transaction, user, tag, body, length) hands the notice to the current
//         handler; its nonzero code (-511 for an unknown tag, and without a
//         handler) is sent to the client with 'nTSp': that code.
//  'nTRt' (result) records the command's result: 0.
//  'VGIn' (PcFsVolInfo* out) the volume's information through 'VAcc' (VRemReadVolInfo),
//         copied out on success: 0 or the error.
//  'VDGI' (const TPCFolderLoc*, VPcFsNodeInfo* out) one folder's information
//         through 'VAcc' (VRemReadFolderInfo): 0 or the error.
//  'vGRf' () the volume refnum.
#pragma once

#include <cstdint>
#include <vector>

#include "footing/footing.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/windisk.h"
#include "spine/objects.h"
#include "windisk/nqdrec.h"

extern ClassData* gVRemTrackClass;

constexpr uint32_t kVRemTrackSig = "@VRR"_fc;

// The transaction program's service on the client daemon.
constexpr const char16_t* kClientService = u"clientd";

// Codes of the transaction layer.
constexpr int kVRemBusy = -517;        // a transaction is open or being started
constexpr int kVRemUnexpected = -511;  // a notice no handler expects
constexpr int kVRemNoVolume = -1102;   // the object has no usable volume
constexpr int kVRemBadReply = -3102;   // a reply that does not import
constexpr int kVRemRefused = -1017;    // the client refused the item (privacy list)

// A notice handler: the receiver and the notice; 0 or a code that stops the command.
using VRemNotice = intptr_t (*)(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body,
                                int32_t length);

// The slice. Touched only on the thread that owns the object (its notices come
// to it there, while it waits in 'nTWR').
struct VRemTrackData {
  ModuleData* connection = nullptr;  // the client's '@nCT', 0 for a class-level watcher
  ModuleData* providers = nullptr;   // the provider-tree module: 'PoMg' 'nGSt'
  int32_t clientRefnum = 0;
  ModuleData* transaction = nullptr;  // the open one, 0 for none
  int32_t startGuard = 0;
  int32_t reservations = 0;
  VRemNotice notice = nullptr;
  int32_t result = 0;
  int32_t resultReceived = 0;
  int32_t replyReady = 0;
  TMemory reply;
  int32_t replyLength = 0;
  int32_t volumeRefnum = 0;          // also the owner of reservations
  hostio::TWinDisk volume;           // the tracked volume
  hostio::PcFsVolInfo volInfo;       // its root-folder member: the folder this object stands for
  uint8_t identity[16] = {};         // from the client's status
  TString clientName;
  // The client-level tracker's state (windisk/vrtrk.h), 0 for other objects.
  struct VRemTrackerData* tracker = nullptr;
};

inline VRemTrackData* VRemTrackOf(ModuleData* self) { return SliceOf<VRemTrackData>(self, gVRemTrackClass); }

// The owner of the object's reservations: the execution in progress ('DExc'),
// else the volume refnum, else the object.
intptr_t VRemOwner(ModuleData* self);

// The notice handler of 'VAcc': 'VInf', 'VItm' and 'VLst' bodies and stream data
// become the reply; another tag -511.
intptr_t VRemAccessNotice(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body,
                          int32_t length);

// Sends a tagged message (body may be 0) and waits for the reply: 0, 'nTWR''s
// error, or the command's result (kVRemBadReply when it ended with 0 unanswered).
int VRemRequest(ModuleData* self, uint32_t tag, const void* body, int32_t length);

// Inside an open 'VAcc': the client's volumes ('LVol'). 0 or the error; out
// holds what imported before an error.
int VRemListVolumes(ModuleData* self, std::vector<NqdVolItem>* out);
// Inside an open 'VAcc': the volume's information ('VGet', then 'DGet' for a
// folder serving as volume) with its kind raised by 20. 0 or the error; any
// failure empties the tracked volume.
int VRemReadVolInfo(ModuleData* self, hostio::PcFsVolInfo* out);
// Inside an open 'VAcc': one folder's information ('DGet'). 0 or the error.
int VRemReadFolderInfo(ModuleData* self, const hostio::TPCFolderLoc* folder, hostio::VPcFsNodeInfo* out);

// Whether code is a failure of the link to the client or of the transaction
// rather than of a drive: the link's and the client program's codes (-500 to
// -599: unreachable, timed out, link lost, no service, busy, ...), a reply that
// does not import (-3102, -3103), a stop (-1201) or no memory (-625, -1018).
bool VRemLinkFailure(int code);
