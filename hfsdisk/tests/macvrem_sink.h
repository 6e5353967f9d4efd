// A receiver of the remote Mac volume's reports for tests: what it heard, and the
// folders of a scan queued back with 'VDrS' as the live tree does.
#pragma once

#include <string>
#include <vector>

#include "hfsdisk/macvrem.h"
#include "spine/kernel.h"

namespace {

// ---- The receiver: what the volume reports, and folders queued like the live tree ----

struct Heard {
  std::vector<std::string> nodes;  // names of items scanned
  int folderEnds = 0, starts = 0, refused = 0;
  int stopAfter = -1;              // answer -1201 at this node
  std::vector<VHfsDiskDirScan> queue;
  std::vector<VMacAccessInfo> access;
  std::vector<VMacPrivInfo> privs;
  std::vector<VMacFileData> checks, deletes;
  std::vector<intptr_t> changed;
  ModuleData* volume = nullptr;
  VHfsDiskNodeScan last;
};
Heard& H() {
  static Heard h;
  return h;
}

intptr_t sinkGotNode(ModuleData*, const VHfsDiskNodeScan* node, const VHfsDiskDirScan* done) {
  Heard& h = H();
  if (!node && !done) ++h.starts;
  if (done) ++h.folderEnds;
  if (node) {
    h.nodes.push_back(node->node.name.ToUtf8());
    h.last = *node;
    if (int(h.nodes.size()) == h.stopAfter) return kQueryCancelled;
    if (node->node.IsFolder()) {
      h.queue.push_back(VHfsDiskDirScan{0, uint32_t(node->node.dir.nodeId), 0, node->depth,
                                        int64_t(node->node.dir.nodeId)});
    }
  }
  while (!h.queue.empty()) {
    if (h.volume->send("VDrS"_fc, &h.queue.back()) != 0) {
      ++h.refused;
      break;
    }
    h.queue.pop_back();
  }
  return 0;
}
intptr_t sinkAccess(ModuleData*, const VMacAccessInfo* a) {
  H().access.push_back(*a);
  return 0;
}
intptr_t sinkPriv(ModuleData*, const VMacPrivInfo* p) {
  H().privs.push_back(*p);
  return 0;
}
intptr_t sinkCheck(ModuleData*, const VMacFileData* f) {
  H().checks.push_back(*f);
  return 0;
}
intptr_t sinkDeleted(ModuleData*, const VMacFileData* f) {
  H().deletes.push_back(*f);
  return 0;
}
intptr_t sinkChanged(ModuleData*, intptr_t volume, intptr_t) {
  H().changed.push_back(volume);
  return 0;
}
ClassData* SinkClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGtN"_fc, Hnd<sinkGotNode>);
    ModDefine(c, "VGtA"_fc, Hnd<sinkAccess>);
    ModDefine(c, "VGtP"_fc, Hnd<sinkPriv>);
    ModDefine(c, "Vdcr"_fc, Hnd<sinkCheck>);
    ModDefine(c, "Vdre"_fc, Hnd<sinkDeleted>);
    ModDefine(c, "VXNR"_fc, Hnd<sinkChanged>);
    return c;
  }();
  return cls;
}

}  // namespace
