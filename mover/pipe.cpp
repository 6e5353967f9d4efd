// Byte pipes, the '@FLT' stage base class and the records of the token stream.
#include "mover/pipe.h"

#include "spine/kernel.h"

// Moves bytes between two stages through one linear buffer that both work in by turns. The
// producer appends until room runs out, PipeFlush then sends 'Pipf' to the owning stage, and
// whatever that stage consumed is reclaimed by moving the unread rest to the front. The '@FLT'
// class gives a stage its input pipe at set-up and frees it at disposal. The fork and file records
// are laid out as fixed little-endian bytes and pass through the same PipeWrite and PipeRead, so
// their failures come from a pipe that is short of room or data.
TPipe::TPipe(ModuleData* owner, int size) : owner_(owner) {
  if (size > 0 && mem_.SetSize(size_t(size))) {
    capacity_ = size;
    start_ = static_cast<uint8_t*>(mem_.MemPtr());
    end_ = start_ + size;
  } else {
    DEBUG_FAIL();
  }
  PipeReset();
}

TPipe::~TPipe() = default;

void TPipe::PipeReset() {
  rd_ = wr_ = start_;
  readable_ = writable_ = 0;
  mode_ = 1;
  pipe_mode(0);
}

// Switching to write mode may move the unread bytes, so a pointer taken from PipeRdPtr before this
// call no longer holds.
int TPipe::PipeSpace() {
  if (mode_ != 0) pipe_mode(0);
  return writable_;
}

int TPipe::PipeData() {
  if (mode_ != 1) pipe_mode(1);
  return readable_;
}

void TPipe::PipeWrNext(int n) {
  DEBUG_CHECK(wr_ + n <= end_ && n <= writable_);
  wr_ += n;
  writable_ -= n;
}

void TPipe::PipeRdNext(int n) {
  DEBUG_CHECK(rd_ + n <= wr_ && n <= readable_);
  rd_ += n;
  readable_ -= n;
}

namespace {
// With min 4 and max 100, a space of 10 grants 8, so whole units of 4 go in. A space of min or
// less is granted as it is.
int grantFrom(int space, int min, int max) {
  if (max <= space) return max;
  if (space <= min) return space;
  return space - space % min;
}
}  // namespace

int TPipe::PipeAlloc(int min, int max) {
  if (min < 1) min = 1;
  int space = PipeSpace();
  // The flush is skipped as soon as min bytes are free, even if max does not fit; PipeWrite passes
  // min 1 and so fills the pipe to its last byte before it flushes.
  if (max <= space || space >= min) return grantFrom(space, min, max);
  PipeFlush(kPipeRoom);
  return grantFrom(PipeSpace(), min, max);
}

int TPipe::PipeWrite(const void* data, int n) {
  auto* src = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < n) {
    int k = PipeAlloc(1, n - done);
    // A grant of 0 after the flush means the owner consumed nothing; stopping here keeps the loop
    // from spinning, and the bytes already moved stay in the pipe.
    if (k <= 0) break;
    BlockMove(src + done, wr_, size_t(k));
    PipeWrNext(k);
    done += k;
  }
  return done;
}

int TPipe::PipeRead(void* data, int n) {
  if (PipeData() < n) return 0;
  BlockMove(rd_, data, size_t(n));
  PipeRdNext(n);
  return n;
}

int TPipe::PipePutw(int32_t w) {
  uint8_t b[4];
  PutLE32(b, uint32_t(w));
  PipeWrite(b, 4);
  return 0;
}

int TPipe::PipeGetw(int32_t* out) {
  *out = 0;
  uint8_t b[4];
  if (PipeRead(b, 4) != 4) return -1;
  *out = int32_t(GetLE32(b));
  return 0;
}

int TPipe::PipeFlush(int flag) { return int(owner_->send("Pipf"_fc, this, flag)); }

void TPipe::pipePack() {
  size_t n = size_t(wr_ - rd_);
  // Source and target can overlap when more is unread than was consumed. Nothing moves when
  // reading has not advanced.
  if (n && rd_ != start_) BlockMove(rd_, start_, n);
  rd_ = start_;
  wr_ = start_ + n;
}

// The count of the other mode is kept at 0, so the inline PipePutc and PipeGetc fall through to
// their slow paths after a switch, and the mode is put right there.
void TPipe::pipe_mode(int mode) {
  if (mode == 1) {
    readable_ = int32_t(wr_ - rd_);
    writable_ = 0;
  } else {
    pipePack();
    readable_ = 0;
    writable_ = int32_t(end_ - wr_);
  }
  mode_ = mode;
}

int TPipe::pipe_getc() {
  // The inline caller has already taken the count to -1. It is set to 0 again before the mode
  // test, so an empty pipe in read mode fails and can be asked again.
  readable_ = 0;
  if (mode_ != 1) pipe_mode(1);
  if (--readable_ >= 0) return *rd_++;
  readable_ = 0;
  return -1;
}

int TPipe::pipe_putc(uint8_t c) {
  writable_ = 0;
  PipeFlush(kPipeRoom);
  // An owner that read during the flush left the pipe in read mode, and the switch back is what
  // yields the new room. If it never read, the mode is still write and the count stays 0.
  if (mode_ != 0) pipe_mode(0);
  if (--writable_ >= 0) {
    *wr_++ = c;
    return c;
  }
  writable_ = 0;
  return -1;
}

// ---- '@FLT' ------------------------------------------------------------------

ClassData* gFilterClass = nullptr;

namespace {

struct FilterData {
  TPipe* pipe;  // the input pipe, or null
};

FilterData* fd(ModuleData* self) { return SliceOf<FilterData>(self, gFilterClass); }

intptr_t filterSetup(ModuleData* self, int size) {
  intptr_t r = gFilterClass->pass("Setu"_fc);
  SliceState(self, gFilterClass) |= kSliceSetUp;
  FilterData* d = fd(self);
  // A repeated 'Setu' keeps the pipe it finds. This relies on the slice starting out with a null
  // pointer.
  if (size > 0 && !d->pipe) {
    d->pipe = new TPipe(self, size);
    if (!d->pipe->PipeStart()) {
      delete d->pipe;
      d->pipe = nullptr;
    }
  }
  if (!d->pipe) return kPipeNoMemory;
  return r;
}

intptr_t filterDispose(ModuleData* self) {
  FilterData* d = fd(self);
  delete d->pipe;
  d->pipe = nullptr;
  SliceState(self, gFilterClass) |= kSliceTornDown;
  return gFilterClass->pass("Dspo"_fc);
}

TPipe* filterInputPipe(ModuleData* self) { return fd(self)->pipe; }

intptr_t filterReset(ModuleData* self) {
  if (TPipe* p = fd(self)->pipe) p->PipeReset();
  return 0;
}

void FilterClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<filterSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<filterDispose>);
  ModDefine(cls, "Fnpi"_fc, Hnd<filterInputPipe>);
  ModDefine(cls, "FtRt"_fc, Hnd<filterReset>);
}

void FilterBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@FLT"_fc, 0, sizeof(FilterData), FilterClassBuild, &gFilterClass);
}

ModuleData* gFilterBoot = MakeBoot("@roo"_fc, FilterBootProc);

}  // namespace

TPipe* FilterPipe(ModuleData* filter) { return fd(filter)->pipe; }

// ---- LeadFork ----------------------------------------------------------------

namespace {
constexpr int kForkWords = LeadFork::kSize / 4;
}

int LeadFork::Put(TPipe* p) const {
  uint8_t b[kSize];
  // The offset goes out low word first, matching the GetLE64 in Get: 0x100000002 is written as the
  // words 2 and 1.
  const uint32_t w[kForkWords] = {item, compression, reserved1, reserved2, uint32_t(offset), uint32_t(offset >> 32),
                                  reserved3, reserved4};
  for (int i = 0; i < kForkWords; ++i) PutLE32(b + 4 * i, w[i]);
  return p->PipeWrite(b, kSize) == kSize ? 0 : -1;
}

int LeadFork::Get(TPipe* p) {
  uint8_t b[kSize];
  if (p->PipeRead(b, kSize) != kSize) return -1;
  item = GetLE32(b);
  compression = GetLE32(b + 4);
  reserved1 = GetLE32(b + 8);
  reserved2 = GetLE32(b + 12);
  offset = GetLE64(b + 16);
  reserved3 = GetLE32(b + 24);
  reserved4 = GetLE32(b + 28);
  return 0;
}

// ---- LeadFile ----------------------------------------------------------------

namespace {
constexpr int kNodeWords = 13;
constexpr int kLeadDate = 8 + 4 * kNodeWords;  // 60
constexpr int kLeadFetch = kLeadDate + 8;      // 68
constexpr int kLeadLength = kLeadFetch + 4;    // 72
static_assert(kLeadLength + 4 == LeadFile::kSize);
}  // namespace

int LeadFile::Reset() {
  item = link = fetchFlags = bufferLength = 0;
  for (uint32_t& w : node) w = 0;
  date.Reset();
  buffer.SetSize(0);
  return 0;
}

void LeadFile::SetNode(const TreeNodeInfo& info) {
  for (int i = 0; i < kNodeWords; ++i) node[i] = info.words[i];
  date = info.date;
}

int LeadFile::Put(TPipe* p, uint32_t token) const {
  if (buffer.GetSize() < bufferLength) return kErrBadArgument;
  uint8_t b[4 + kSize];
  PutLE32(b, token);
  uint8_t* h = b + 4;
  PutLE32(h, item);
  PutLE32(h + 4, link);
  for (int i = 0; i < kNodeWords; ++i) PutLE32(h + 8 + 4 * i, node[i]);
  PutLE64(h + kLeadDate, date.value);
  PutLE32(h + kLeadFetch, fetchFlags);
  PutLE32(h + kLeadLength, bufferLength);
  if (p->PipeWrite(b, sizeof b) != int(sizeof b)) return -1;
  int n = int(bufferLength);
  // A length of 0 succeeds here, since PipeWrite then returns 0, which equals n.
  return p->PipeWrite(buffer.MemPtr(), n) == n ? 0 : -1;
}

int LeadFile::GetHead(TPipe* p) {
  if (p->PipeData() < kSize) return -1;
  const uint8_t* h = p->PipeRdPtr();
  uint32_t linkFlag = GetLE32(h + 4);
  uint32_t n = GetLE32(h + kLeadLength);
  // GetBuffer takes the bytes in a single PipeRead, so a length above the pipe's size could never
  // be present at once. Both tests come before the first field is changed and before the head is
  // consumed.
  if (linkFlag > 1 || n > uint32_t(p->PipeSize())) return kLeadDamaged;
  if (!buffer.SetSize(n)) return kPipeNoMemory;
  item = GetLE32(h);
  link = linkFlag;
  for (int i = 0; i < kNodeWords; ++i) node[i] = GetLE32(h + 8 + 4 * i);
  date.value = GetLE64(h + kLeadDate);
  fetchFlags = GetLE32(h + kLeadFetch);
  bufferLength = n;
  p->PipeRdNext(kSize);
  return 0;
}

int LeadFile::GetBuffer(TPipe* p) {
  // PipeRead returns the count it read, so a length of 0 would look like a failure below.
  if (bufferLength == 0) return 0;
  if (buffer.GetSize() < bufferLength) return kErrBadArgument;
  return p->PipeRead(buffer.MemPtr(), int(bufferLength)) ? 0 : -1;
}
