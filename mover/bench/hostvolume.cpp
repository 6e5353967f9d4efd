// The volume over hostio's backup streams.
#include "mover/bench/hostvolume.h"

#include <algorithm>

#include "tree/treeclass.h"
#include "windows/winfiles.h"

namespace {

// Walks a drive into tree nodes and later serves the files behind those nodes as backup streams.
// The walk stores each file's relative path in the HostVolume under its node reference, and the
// source class copies that reference into the fetch record, which is how a fetch finds its file
// again. A fetch first names the consumer, then hands over one record at a time; the poll opens
// the file, leads the consumer through its head, data and end, and closes it. Data is read from
// the file the poll holds open, through the same reader and parser.
HostVolume& VolumeOf(ModuleData* self) { return **SliceOf<HostVolume*>(self, self->cls); }

constexpr uint64_t kAll = ~uint64_t(0);

// ---- the tree ----------------------------------------------------------------

struct Builder {
  ModuleData* tree;
  TreeNodes& t;
  HostVolume& v;
  HostTreeFacts& facts;

  int32_t Add(int32_t parent, const std::u16string& name, bool folder, const std::u16string& rel, int* code) {
    const int32_t r = t.Add(parent, name, folder, t.NextIdentity(), 0, code, true);
    if (r > 0) {  // a file (folders have negative references)
      // The reference is the index, so gaps are filled with empty paths: reference 5 with three
      // entries grows the list to six. A result of 0 means failure, with the reason in code.
      if (v.paths.size() <= size_t(r)) v.paths.resize(size_t(r) + 1);
      v.paths[size_t(r)] = rel;
    }
    return r;
  }

  // The entries of the folder rel ("" the root) at node, and everything below.
  int Walk(const std::u16string& rel, int32_t node) {
    const std::u16string base = v.drive + u"\\" + rel + (rel.empty() ? u"" : u"\\");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((base + u"*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return int(GetLastError());
    // Subfolders wait until the search is closed, so a deep tree never holds more than one search
    // handle open.
    std::vector<std::pair<std::u16string, int32_t>> folders;
    int code = 0;
    do {
      const std::u16string name = data.cFileName;
      if (name == u"." || name == u"..") continue;
      const std::u16string child = rel.empty() ? name : rel + u"\\" + name;
      // A directory that is a reparse point, such as a junction, is added as a file and not
      // entered; following it could lead out of the drive or round in a circle.
      const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                          !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      const int32_t r = Add(node, name, folder, child, &code);
      // Leaving by break skips FindNextFileW, so code alone tells why the loop ended.
      if (!r) break;
      if (folder) {
        folders.emplace_back(child, r);
        ++facts.folders;
        continue;
      }
      // The high half is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined. High 1 and low 5 give 4294967301.
      const uint64_t size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
      t.SetFileSize(r, size);
      t.SetFlags(r, 2, 0);
      ++facts.files;
      facts.bytes += size;
    } while (FindNextFileW(h, &data));
    // Read before FindClose, which may change the last error.
    const DWORD end = code ? 0 : GetLastError();
    FindClose(h);
    if (code) return code;
    // This code is the normal end of a listing; any other means that entries may be missing.
    if (end != ERROR_NO_MORE_FILES) return int(end);
    for (const auto& [child, r] : folders)
      if (int c = Walk(child, r)) return c;
    return 0;
  }
};

// ---- the volume ----------------------------------------------------------------

intptr_t volFetch(ModuleData* self, ModuleData* consumer) {
  HostVolume& v = VolumeOf(self);
  v.consumer = consumer;
  // A new fetch drops a file that was handed over but not yet served.
  v.pending = false;
  return 0;
}

// Takes a copy: the stage fills its record again for the next file.
intptr_t volFile(ModuleData* self, HostFetch* record) {
  HostVolume& v = VolumeOf(self);
  // There is room for one record only, so a second file is refused until volPoll has served the
  // first.
  if (v.pending) return -1;
  v.item = *record;
  v.pending = true;
  return 0;
}

int Choice(uint32_t flags) {
  // The first match wins: with both the data-only and the no-security flag set the choice is -3,
  // not 0.
  if (flags & kXenFetchDataOnly) return -3;
  if (flags & kXenFetchMacStreams) return -2;
  if (flags & kXenFetchNoSecurity) return 0;
  return 1;
}

// Serves the pending file whole: its head, its stored stream, its end.
intptr_t volPoll(ModuleData* self) {
  HostVolume& v = VolumeOf(self);
  // The answer is 0 when nothing was waiting, 1 when a file was served, and otherwise the
  // consumer's code.
  if (!v.pending) return 0;
  HostFetch* item = &v.item;
  const int32_t node = item->node;
  // A reference without an entry in paths yields just the drive and a backslash.
  const std::u16string path =
      v.drive + u"\\" + (node > 0 && size_t(node) < v.paths.size() ? v.paths[size_t(node)] : u"");
  hostio::TPCFileLoc loc;
  hostio::TPCString p(path.c_str());
  loc.SetPath(&p);
  v.file.Set(&loc);
  if (v.buffer.size() != v.streamBuffer) v.buffer.assign(v.streamBuffer, 0);
  v.read.DoneFile();
  v.read.buffer = v.buffer.data();
  v.read.bufferSize = uint32_t(v.buffer.size());
  v.read.choice = Choice(item->flags);
  v.read.restartAt = item->position;
  v.parser.Reset();
  // A failed open is not returned: the consumer still gets 'VRdB' and 'VRdE' and finds the code in
  // the record, and only the data step is left out.
  item->result = v.file.BackupReadOpen(kHostReadAccess);
  // Remembered separately because a read error changes item->result while the file still has to be
  // closed.
  const bool open = item->result == 0;
  intptr_t r = v.consumer->send("VRdB"_fc, item, nullptr);
  if (r == 0 && item->result == 0) r = v.consumer->send("VRdA"_fc, item, kAll);
  if (open) {
    const int closed = v.file.BackupReadClose(nullptr);
    // An earlier read error is more telling than the close code and is kept.
    if (item->result == 0) item->result = closed;
  }
  if (r == 0) r = v.consumer->send("VRdE"_fc, item);
  // Cleared after a failure too, or volFile would refuse every later file.
  v.pending = false;
  return r ? r : 1;
}

// Fills the buffer from the stored stream; short only where the stream ends.
intptr_t volData(ModuleData* self, uint8_t* at, int32_t* count) {
  HostVolume& v = VolumeOf(self);
  HostFetch* item = &v.item;
  uint32_t done = 0;
  // A negative count is treated as 0, so nothing is read.
  const uint32_t room = uint32_t(std::max(*count, 0));
  while (done < room) {
    v.read.output = at + done;
    v.read.outputRoom = room - done;
    const int rc = v.file.BackupRead(&v.read, &v.parser);
    // Added before the code is tested, so bytes delivered by a failing call still count. With room
    // for 100 and calls giving 60, 30 and 0, the count is 90 and the position moves on by 90.
    done += v.read.deliveredThisCall;
    if (rc) {
      item->result = rc;
      break;
    }
    if (v.read.deliveredThisCall == 0) break;
  }
  item->position += done;
  *count = int32_t(done);
  return item->result;
}

intptr_t volSourceClass(ModuleData*) { return ToWord(HostSourceClass()); }

// ---- the source ------------------------------------------------------------------

intptr_t srcAlloc(ModuleData*) { return ToWord(static_cast<XenFetchItem*>(new HostFetch)); }
intptr_t srcReset(ModuleData*, HostFetch* r) {
  // File references are positive, so 0 stands for no file.
  r->node = 0;
  return 0;
}
intptr_t srcBuild(ModuleData*, HostFetch* r, TreeNodeInfo*, TreeNodeInfo* file) {
  // This must be the reference that Add used as its index into paths.
  r->node = int32_t(file->words[8]);
  return 0;
}

}  // namespace

int HostTreeOfDrive(ModuleData* tree, HostVolume* volume, HostTreeFacts* facts) {
  TreeNodes& t = *TreeNodeSpace(tree);
  *facts = HostTreeFacts{};
  // Paths from an earlier walk would belong to other nodes. The volume filled here must therefore
  // be the one that later serves this tree.
  volume->paths.clear();
  int code = 0;
  Builder b{tree, t, *volume, *facts};
  const int32_t root = b.Add(0, volume->drive, true, u"", &code);
  if (!root) return code;
  code = b.Walk(u"", root);
  // Runs even when the walk failed part way, before the walk's code is returned.
  t.SortPending();
  return code;
}

ClassData* HostVolumeClass() {
  static ClassData* cls = [] {
    auto* c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, "HoVo"_fc, 0, int(sizeof(void*))));
    ModDefine(c, "VFet"_fc, Hnd<volFetch>);
    ModDefine(c, "VFFi"_fc, Hnd<volFile>);
    ModDefine(c, "VFPo"_fc, Hnd<volPoll>);
    ModDefine(c, "VFDa"_fc, Hnd<volData>);
    ModDefine(c, "VEnC"_fc, Hnd<volSourceClass>);
    return c;
  }();
  return cls;
}

ModuleData* NewHostVolume(HostVolume* state) {
  auto* o = FromWord<ModuleData*>(HostVolumeClass()->send("New "_fc));
  *SliceOf<HostVolume*>(o, o->cls) = state;
  return o;
}

ClassData* HostSourceClass() {
  static ClassData* cls = [] {
    // Adds no data of its own and replaces only the three record handlers, so that the records
    // passed to volFile are HostFetch with a node.
    auto* c = FromWord<ClassData*>(gXenClass->send("SubC"_fc, "HoXe"_fc, 0, 0));
    ModDefine(c, "Xeaf"_fc, Hnd<srcAlloc>);
    ModDefine(c, "Xerf"_fc, Hnd<srcReset>);
    ModDefine(c, "Xebf"_fc, Hnd<srcBuild>);
    return c;
  }();
  return cls;
}
