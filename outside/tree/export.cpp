// 'TExp': a tree written as text into an open file, one line per node, each line
// made by the tree's class ('TnEx').
#include <bit>
#include <string>
#include <vector>

#include "spine/kernel.h"
#include "tree/treeclass.h"

namespace {
constexpr char16_t kByteOrderMark = 0xFEFF;
constexpr int kCancelled = -1201;
constexpr size_t kFlushAt = 32768;  // units gathered before a write
constexpr uint32_t kPollEvery = 256;  // lines between two looks at the progress

// 'TnEx' (folder, node, line kind: 0 folder, 1 file, line number, out text): the
// base's line: a folder's path, or a file's path, a tab and its size.
int treExportLine(ModuleData* self, int32_t folder, int32_t node, int32_t kind, int32_t, TString* out) {
  if (!out) return kTreeBadRef;
  TString path;
  if (self->send("Tmph"_fc, folder, &path, 0) < 0) return kTreeBadRef;
  std::u16string line = path.Str();
  if (kind == 1) {
    const TreeNodes& t = *TreeNodeSpace(self);
    line += t.Name(node);
    line += u'\t';
    for (char c : std::to_string(t.FileSize(node))) line += char16_t(c);
  }
  *out = TString(std::move(line));
  return 0;
}

// Gathers lines and writes them in blocks.
class Writer {
 public:
  explicit Writer(TFile* f) : f_(f) {}
  void Line(const std::u16string& s) {
    buf_ += s;
    buf_ += u"\r\n";
  }
  int Flush(bool force) {
    static_assert(std::endian::native == std::endian::little, "the file keeps its units little-endian");
    if (buf_.empty() || (!force && buf_.size() < kFlushAt)) return 0;
    const int e = f_->Write(buf_.data(), int64_t(2 * buf_.size()));
    buf_.clear();
    return e;
  }

 private:
  TFile* f_;
  std::u16string buf_;
};

// 'TExp' (open-file object, 0, title, progress or null): appends the title line and
// a line per folder and file, in tree order, as UTF-16 with CR LF; a byte-order mark
// first when the file is empty. 0, a write error, or -1201 when the progress says stop.
int treExport(ModuleData* self, ModuleData* file, intptr_t, const TString* title, ModuleData* progress) {
  TFile* f = file ? FromWord<TFile*>(file->send("FGRf"_fc)) : nullptr;
  if (!f || !f->IsValid()) return kErrInvalidFile;
  int64_t eof = 0;
  if (int e = f->GetEOF(&eof)) return e;
  if (int e = f->SetPosFromBegin(eof)) return e;
  std::u16string head = eof == 0 ? std::u16string(1, kByteOrderMark) : std::u16string();
  head += title ? title->Str() : std::u16string();
  Writer out(f);
  out.Line(head);
  std::vector<int32_t> folders;
  TreeNodeSpace(self)->Walk(0, [&](int32_t r) {
    if (r < 0) folders.push_back(r);
  });
  uint32_t n = 0;
  TString line;
  auto add = [&](int32_t folder, int32_t node, int32_t kind) -> int {
    if (int e = int(self->send("TnEx"_fc, folder, node, kind, int32_t(++n), &line))) return e;
    out.Line(line.Str());
    if (progress && n % kPollEvery == 0) {
      const intptr_t stop = progress->send("PgPl"_fc, 1);
      if (stop != 0) return stop < 0 ? int(stop) : kCancelled;
    }
    return out.Flush(false);
  };
  for (int32_t folder : folders) {
    if (int e = add(folder, folder, 0)) return e;
    const TreeNodes& t = *TreeNodeSpace(self);
    for (uint32_t i = 0; int32_t a = t.FileAt(folder, i); ++i)
      if (int e = add(folder, a, 1)) return e;
  }
  return out.Flush(true);
}

// 'TGVR': the volume a tree belongs to; a catalog tree has none.
int treVolumeRef(ModuleData*) { return 0; }
}  // namespace

void TreeExportDefine(ClassData* cls) {
  ModDefine(cls, "TExp"_fc, Hnd<treExport>);
  ModDefine(cls, "TnEx"_fc, Hnd<treExportLine>);
  ModDefine(cls, "TGVR"_fc, Hnd<treVolumeRef>);
}
