// The archive scanner over hand-built members: a test input stage serves the member
// bytes (with read errors where asked), a test executor hands out the members in
// turn and a session tree per session date, and records what the scanner tells it.
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mover/arcscan.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "mover/engreport.h"
#include "outside/devices/tests/devfixture.h"
#include "outside/tree/tests/object_fixture.h"
#include "devices/devqueue.h"
#include "spine/threads.h"
#include "stage_fixture.h"
#include "texts.h"

namespace {

using namespace archive;

// The two sessions differ in their date, which is the key the test executor looks a session's tree
// up by.
constexpr uint64_t kSession1 = 0x01D0000000000001;
constexpr uint64_t kSession2 = 0x01D0000000000002;
constexpr uint64_t kSetId = 0x5E7;
constexpr uint8_t kDataByte = 0xAA;  // file data: never part of a signature
constexpr int kReadFault = kErrReadFault;
// The per-header size given to the scanner. In the cases below a snapshot file counts as whole at
// its catalogued size plus two of these: 40,000 + 2 * 60 = 40,120 bytes.
constexpr int32_t kHeaderSize = 60;

// ---- The member bytes --------------------------------------------------------------

struct Span {
  // Archive addresses, half open: start is the first byte of the file's 'File' record, end the
  // byte after its 'Tail', so end - start is the length the scanner is expected to tell.
  uint64_t start = 0, end = 0;
};

// A member's bytes, built record by record from the forms of a source tree. start
// is the archive address of its first byte.
struct Member {
  Bytes bytes;
  uint64_t start = 0;
  std::vector<std::pair<uint64_t, uint64_t>> faults;      // [from, to) member offsets that fail to read
  std::vector<std::pair<uint64_t, uint64_t>> seekFaults;  // [from, to) member offsets no seek reaches
  std::set<uint64_t> marks;                               // member offsets of file marks
  int nextBlock = 0;                                      // the executor's next-block mode for it
};

// Appends records in the order of the calls, so the address of a record is simply the member's
// size so far plus its start. Node ids and forms come from the source tree; builders over the same
// tree therefore write the same ids, which lets a catalog made from one member be checked against
// another.
class Builder {
 public:
  // The source tree is held by reference and has to outlive the builder. A second member of the
  // same archive starts at the first one's Address().
  Builder(TreeObject& src, uint64_t start) : src_(src) { m_.start = start; }

  uint64_t Address() const { return m_.start + m_.bytes.size(); }
  size_t Offset() const { return m_.bytes.size(); }

  // The start address is taken at the time of the call, so the header has to be the next thing
  // added if the address stored in it is to be the one it stands at. Tests that want a wrong set
  // or address change the returned copy before passing it to Segment.
  FASegment Header(uint64_t session, uint64_t snapshot = 0) const {
    FASegment h;
    h.sessionDate.value = session;
    h.snapshotDate.value = snapshot;
    h.startAddress = Address();
    h.setId = kSetId;
    h.blockSize = 512;
    FASegment::SetName(h.setName, u"Set");
    FASegment::SetName(h.volumeName, u"Vol");
    h.volumeDate.value = 7;
    return h;
  }
  Builder& Segment(const FASegment& h) {
    // Later entries and tails are stamped with this date, so a segment has to be added before the
    // records of its session.
    session_ = h.sessionDate.value;
    Bytes b(kSegmentSize);
    h.Put(b.data());
    return Add(b);
  }
  Builder& Segment(uint64_t session, uint64_t snapshot = 0) { return Segment(Header(session, snapshot)); }

  // The folder's 'Diry' (its parent id 1 when its parent is the root).
  Builder& Folder(const std::u16string& path) {
    const int32_t ref = src_[path];
    const size_t depth = std::count(path.begin(), path.end(), u'\\');
    const uint64_t parent = depth <= 1 ? kTopParentId : src_.t().Identity(src_[ParentOf(path)]);
    return Add(Entry(kDiry, parent, src_.t().Identity(ref), uint32_t(depth), Form(ref, true)));
  }
  Builder& Root() { return Add(Entry(kDiry, kTopParentId, src_.t().Identity(src_[u""]), 0, Form(src_[u""], true))); }

  // 'File', one 'Fork' and the 'Cont's for size data bytes, 'Tail'.
  Builder& File(const std::u16string& path, size_t size, uint32_t compression = 0) {
    FileHead(path);
    const uint64_t id = IdOf(path);
    // The first piece goes into the 'Fork' and the rest into 'Cont' records of at most
    // kContMaxData bytes. A size of 0 still writes a 'Fork', with no data behind its head, and no
    // 'Cont'.
    const size_t first = std::min<size_t>(size, kForkMaxData);
    Fork(id, Bytes(first, kDataByte), compression);
    for (size_t done = first; done < size;) {
      const size_t n = std::min<size_t>(size - done, kContMaxData);
      Cont(Bytes(n, kDataByte));
      done += n;
    }
    return Tail(path);
  }
  Builder& FileHead(const std::u16string& path) {
    const int32_t ref = src_[path];
    // Taken before the record is added, so that it is the record's own address. Writing the same
    // path again in a later session overwrites the span.
    spans_[path].start = Address();
    return Add(Entry(kFile, ParentIdOf(path), src_.t().Identity(ref), 0, Form(ref, false)));
  }
  Builder& Fork(uint64_t id, const Bytes& data, uint32_t compression = 0) {
    FAFork f;
    // The length counts the head as well as the data. The compression value is only stored in the
    // head; the data goes in as given.
    f.length = uint32_t(kForkHeadSize + data.size());
    f.nodeId = id;
    f.compression = compression;
    Bytes b(kForkHeadSize);
    f.Put(b.data());
    b.insert(b.end(), data.begin(), data.end());
    return Add(b);
  }
  Builder& Cont(const Bytes& data) {
    Bytes b(kHeadSize);
    RecordHead{kCont, uint32_t(kHeadSize + data.size())}.Put(b.data());
    b.insert(b.end(), data.begin(), data.end());
    return Add(b);
  }
  Builder& Tail(const std::u16string& path) {
    FATail t;
    t.sessionDate.value = session_;
    t.nodeId = IdOf(path);
    Bytes b(kTailSize);
    t.Put(b.data());
    Add(b);
    // A member that holds just the tail of a file leaves start at 0 here; the case of a tail in
    // the next member joins the two halves itself.
    spans_[path].end = Address();
    return *this;
  }
  // A further hard link of src's file path, with the form of path.
  Builder& Link(const std::u16string& path) {
    // No span is recorded: a link has no data of its own, and the scanner is expected to tell the
    // span of the file before it.
    const int32_t ref = src_[path];
    return Add(Entry(kLink, ParentIdOf(path), src_.t().Identity(ref), 0, Form(ref, false)));
  }
  // 'Cont's (no file followed: passed over) up to member offset at.
  Builder& FillTo(size_t at) {
    while (Offset() < at) {
      // n is a whole record, head included. The last piece is whatever remains, so callers choose
      // a target that leaves room for at least a head.
      const size_t n = std::min<size_t>(at - Offset(), kMaxRecord);
      EXPECT_GE(n, kHeadSize);
      Cont(Bytes(n - kHeadSize, kDataByte));
    }
    return *this;
  }
  Builder& Zeros(size_t n) {
    m_.bytes.resize(m_.bytes.size() + n, 0);
    return *this;
  }
  // Zeros up to the next multiple of unit (a segment's gap).
  Builder& Gap(size_t unit = 512) { return Zeros((unit - Offset() % unit) % unit + 32768); }

  uint64_t IdOf(const std::u16string& path) const { return src_.t().Identity(src_[path]); }
  const std::map<std::u16string, Span>& Spans() const { return spans_; }
  // A reference to the builder's own member. The tests copy it before they damage it, so the
  // builder's spans go on describing the undamaged bytes.
  Member& Done() { return m_; }

 private:
  static std::u16string ParentOf(const std::u16string& path) {
    std::u16string p = path.back() == u'\\' ? path.substr(0, path.size() - 1) : path;
    const size_t cut = p.rfind(u'\\');
    return cut == std::u16string::npos ? u"" : p.substr(0, cut + 1);
  }
  uint64_t ParentIdOf(const std::u16string& path) const {
    const std::u16string parent = ParentOf(path);
    return parent.empty() ? kTopParentId : src_.t().Identity(src_[parent]);
  }
  Bytes Form(int32_t ref, bool folder) const {
    TMemory mem;
    uint32_t len = 0;
    // The tree lays the form out as it stands at this moment, so a test that changes a file's size
    // does so before it writes the file's record. The len bytes are copied out because the memory
    // goes with this call.
    EXPECT_EQ(src_.obj->send(folder ? "Tgad"_fc : "Tgaf"_fc, ref, &mem, &len), 0);
    const uint8_t* p = static_cast<const uint8_t*>(mem.MemPtr());
    return Bytes(p, p + len);
  }
  Bytes Entry(uint32_t kind, uint64_t parent, uint64_t id, uint32_t word, const Bytes& form) const {
    FAEntry e;
    e.magic = kind;
    // The length covers the head and the form behind it. The word is the depth for folders; the
    // callers for files and links pass 0.
    e.length = uint32_t(kEntryHeadSize + form.size());
    e.sessionDate.value = session_;
    e.parentId = parent;
    e.nodeId = id;
    e.folderWord = word;
    Bytes b(kEntryHeadSize);
    e.Put(b.data());
    b.insert(b.end(), form.begin(), form.end());
    return b;
  }
  Builder& Add(const Bytes& b) {
    m_.bytes.insert(m_.bytes.end(), b.begin(), b.end());
    return *this;
  }

  TreeObject& src_;
  Member m_;
  uint64_t session_ = 0;
  std::map<std::u16string, Span> spans_;
};

// ---- The test input stage ------------------------------------------------------------

struct Input {
  // Points into the executor's member list, not owned; the list must not change while a scan runs.
  const Member* member = nullptr;
  uint64_t block = 512;
  uint64_t segment = 0;  // member offset of segment offset 0
  uint64_t at = 0;       // member offset of the next byte
  // A mark stops a read once. Its offset is kept here so that the next read from the same place
  // goes on past it.
  std::set<uint64_t> passed;  // the file marks read
};

bool within(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t at) {
  // Half open: a range {100, 200} takes in 100 and 199 but not 200.
  for (const auto& [from, to] : ranges)
    if (at >= from && at < to) return true;
  return false;
}
intptr_t inRead(ModuleData* self, uint8_t* buffer, uint64_t n) {
  Input& in = *SlotOf<Input>(self);
  for (uint64_t i = 0; i < n; ++i, ++in.at) {
    // The mark is looked at before the end of data and before the faults, so a mark at the very
    // end of a member is still reported. On any of the three stops the position stays at the byte
    // that was not read, while the bytes before it have been delivered.
    if (in.member->marks.count(in.at) && in.passed.insert(in.at).second) return kDevFileMark;
    if (in.at >= in.member->bytes.size()) return kDevEndOfData;
    if (within(in.member->faults, in.at)) return kReadFault;
    // Without a buffer the bytes are passed over, under the same marks, faults and end.
    if (buffer) buffer[i] = in.member->bytes[in.at];
  }
  return 0;
}
intptr_t inSeek(ModuleData* self, uint64_t offset) {
  Input& in = *SlotOf<Input>(self);
  // Offsets count from the segment's start, not the member's. A seek exactly to the end succeeds
  // and the next read meets the end of data. A failed seek leaves the position as it was.
  if (in.segment + offset > in.member->bytes.size()) return kDevEndOfData;
  // The target alone is checked, so a seek across an unreachable range works if it lands beyond
  // it.
  if (within(in.member->seekFaults, in.segment + offset)) return kReadFault;
  in.at = in.segment + offset;
  return 0;
}
intptr_t inSignature(ModuleData* self, uint64_t* count, uint32_t* signature) {
  SignatureScan scan;
  *count = 0;
  for (;;) {
    uint8_t b = 0;
    // Going through inRead one byte at a time gives the search the same marks, faults and end of
    // data as a plain read. On such a stop the count holds the bytes consumed so far, without the
    // one that failed.
    if (intptr_t r = inRead(self, &b, 1)) return r;
    // Counted before the byte is fed, so that a hit includes the last byte of the signature and
    // the position is just behind it.
    ++*count;
    if (scan.Feed(b, signature)) return 0;
  }
}
intptr_t inTell(ModuleData* self, uint64_t* position, uint64_t* offset) {
  // The position is that of the segment, in units of 512 bytes whatever block size is set, and the
  // offset is in bytes from there.
  Input& in = *SlotOf<Input>(self);
  *position = in.segment / 512;
  *offset = in.at - in.segment;
  return 0;
}
intptr_t inNextSegment(ModuleData* self) {
  Input& in = *SlotOf<Input>(self);
  // The current byte becomes offset 0 for the seeks and tells that follow.
  in.segment = in.at;
  return 0;
}
intptr_t inRound(ModuleData* self, uint64_t* address) {
  // Rounds up to a whole block; a multiple stays as it is. With blocks of 65,536, 65,000 becomes
  // 65,536 and 70,000 becomes 131,072, which is what separates the two cases of a header stored at
  // 65,536.
  const uint64_t b = SlotOf<Input>(self)->block;
  *address = (*address + b - 1) / b * b;
  return 0;
}
intptr_t inClose(ModuleData*) { return 0; }

ClassData* InputClass() {
  static ClassData* cls = [] {
    // The slot holds just a pointer; the fixture sets it to its own Input before any call arrives,
    // as the handlers follow it unchecked.
    ClassData* c = Subclass(::Root(), 0, sizeof(void*));
    ModDefine(c, "ArRd"_fc, Hnd<inRead>);
    ModDefine(c, "ArSk"_fc, Hnd<inSeek>);
    ModDefine(c, "ArSi"_fc, Hnd<inSignature>);
    ModDefine(c, "Arll"_fc, Hnd<inTell>);
    ModDefine(c, "ArSS"_fc, Hnd<inNextSegment>);
    ModDefine(c, "ArAA"_fc, Hnd<inRound>);
    ModDefine(c, "ArCD"_fc, Hnd<inClose>);
    return c;
  }();
  return cls;
}

// ---- The test executor, as the scan executor answers --------------------------------

struct DoneFile {
  // The name without its folder, and the span and flag as the scanner told them. In the cases
  // below the flag is 1 for a snapshot file that was collected and 0 for a link.
  std::u16string name;
  uint64_t start = 0, length = 0;
  intptr_t flag = 0;
};

// The lists add up over several scans, so a test that scans twice puts a fresh Executor in place
// first and then sets input and in again.
struct Executor {
  ModuleData* device = nullptr;  // a device input stage: the one member, from its start
  std::vector<Member> members;
  int current = -1;
  ModuleData* input = nullptr;
  Input* in = nullptr;
  std::map<uint64_t, ModuleData*> trees;  // by session date; none: the session is not worked on
  std::vector<FASegment> headers;
  std::vector<int> skips;  // of each 'ArRq'
  int started = 0;
  std::vector<Bytes> snapshots;
  std::vector<DoneFile> done;

  std::set<std::u16string> Names() const {
    // A file told twice shows up once here; tests that care about the number or the order look at
    // done itself.
    std::set<std::u16string> out;
    for (const DoneFile& f : done) out.insert(f.name);
    return out;
  }
  const DoneFile* Find(const std::u16string& name) const {
    for (const DoneFile& f : done)
      if (f.name == name) return &f;
    return nullptr;
  }
};

Executor& ExecOf(ModuleData* self) { return *SlotOf<Executor>(self); }

// The next member; the scan ends when none is left.
intptr_t exRequest(ModuleData* self, uint64_t, XcaReqBlock* reply, int skip) {
  Executor& x = ExecOf(self);
  // Recorded before anything else, so the request that ends the scan is in the list too: a run
  // over one member leaves two entries, one over two members three.
  x.skips.push_back(skip);
  if (x.device) {
    // The device stage holds a single member, so a second request means that its data is at an
    // end.
    if (x.current >= 0) Thread()->TaskExit("EnOp"_fc, 0);
    x.current = 0;
    *reply = XcaReqBlock();
    reply->input = x.device;
    reply->newMember = 1;
    return 0;
  }
  // The exit ends the EnOp task that Scan started, with the result 0. The lines below rely on
  // control not coming back here, as there is no member left to index.
  if (size_t(x.current + 1) >= x.members.size()) Thread()->TaskExit("EnOp"_fc, 0);
  ++x.current;
  // The input starts the member from its first byte with no mark passed; the block size is carried
  // over, since the test set it before the scan.
  const Member& m = x.members[size_t(x.current)];
  *x.in = Input{&m, x.in->block, 0, 0, {}};
  reply->input = x.input;
  reply->segmentStart = m.start;
  // The scanner learns the member's archive address and its way of dealing with failing seeks from
  // this reply, not from the input stage.
  reply->nextBlockMode = uint32_t(m.nextBlock);
  reply->newMember = 1;
  return 0;
}
intptr_t exSegment(ModuleData* self, XcaData* data, const FASegment* header) {
  Executor& x = ExecOf(self);
  // Logged before the tree is looked up, so segments of sessions that are not worked on count as
  // well.
  x.headers.push_back(*header);
  auto it = x.trees.find(header->sessionDate.value);
  data->tree = it == x.trees.end() ? nullptr : it->second;
  return 0;
}
intptr_t exStartState(ModuleData* self) {
  ++ExecOf(self).started;
  return 0;
}
intptr_t exEndState(ModuleData* self, TMemory* mem) {
  const uint8_t* p = static_cast<const uint8_t*>(mem->MemPtr());
  // The bytes are copied, as the test compares them once the scan is over.
  ExecOf(self).snapshots.emplace_back(p, p + mem->GetSize());
  return 0;
}
intptr_t exDoneFile(ModuleData* self, TreeNodeInfo* info, intptr_t flag) {
  // Each 64-bit value comes as two words, the low one first. The high word is widened before the
  // shift: low 5 and high 1 give 4,294,967,301.
  const uint64_t start = info->words[9] | uint64_t(info->words[10]) << 32;
  const uint64_t length = info->words[11] | uint64_t(info->words[12]) << 32;
  ExecOf(self).done.push_back({info->name.Str(), start, length, flag});
  return 0;
}

ClassData* ExecutorClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(::Root(), 0, sizeof(void*));
    ModDefine(c, "ArRq"_fc, Hnd<exRequest>);
    // The same key as in the input stage's class, but here it announces a segment header and asks
    // for the session's tree, while there it moves the origin of the offsets.
    ModDefine(c, "ArSS"_fc, Hnd<exSegment>);
    ModDefine(c, "ASSt"_fc, Hnd<exStartState>);
    ModDefine(c, "AESt"_fc, Hnd<exEndState>);
    ModDefine(c, "ArDF"_fc, Hnd<exDoneFile>);
    return c;
  }();
  return cls;
}

intptr_t ignoreItem(ModuleData*, const TString*) { return 0; }

ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(::Root());
    // The scanner's reports arrive here, and the tests read them back through Reports(). The other
    // message is answered with 0 and dropped.
    ModDefine(c, "EnEf"_fc, Hnd<recordError>);
    ModDefine(c, "EnPb"_fc, Hnd<ignoreItem>);
    return c;
  }();
  return cls;
}

// A session tree with no node at all: the scanner makes its root.
ModuleData* EmptyTree() {
  // The caller has to dispose of the tree; the fixture's Tree() does this by keeping it in made_.
  ModuleData* t = NewOf(SpineLookup("@gtr"_fc));
  t->send("Setu"_fc);
  EXPECT_EQ(t->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  return t;
}

// Wanted texts are made by the same function as the reported ones, so a comparison checks the key
// and the values put in, not the wording. Addresses are given in KB, rounded down: 70,000 reads as
// 68.
std::u16string Text(uint32_t key, std::initializer_list<intptr_t> words) { return EngineReport(key, words).Str(); }
std::u16string Format(int code, uint64_t address) { return Text("AFmt"_fc, {code, intptr_t(address / 1024)}); }

// ---- The fixture ------------------------------------------------------------------

template <class Base>
class ScanFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    EnsureKernel();
    HostTextsInstall();
    // The list of reports is shared by the tests, so what an earlier one left has to go first.
    Reports().clear();
    execution_ = NewOf(ExecutionClass());
    executor_ = NewOf(ExecutorClass());
    // Both slots point at members of the fixture, so a test can replace x_ or change in_ by
    // assignment without touching the objects.
    SlotOf<Executor>(executor_) = &x_;
    input_ = NewOf(InputClass());
    SlotOf<Input>(input_) = &in_;
    x_.input = input_;
    x_.in = &in_;
  }
  void TearDown() override {
    for (ModuleData* o : {execution_, executor_, input_}) o->send("Dspo"_fc);
    // The trees go after the objects that were using them and before the base fixture takes its
    // own part down.
    for (ModuleData* t : made_) t->send("Dspo"_fc);
    Base::TearDown();
  }

  // Scans the members from the first one's start: the task's result.
  // end: the data end the scan is given (0 none).
  intptr_t Scan(std::vector<Member> members, int catalogMode, int32_t headerSize = kHeaderSize, uint64_t end = 0) {
    // Moved into the executor because the input stage keeps a pointer to the current member
    // throughout the scan.
    x_.members = std::move(members);
    // A new scanner for each scan, so that two scans share nothing but the trees and what the test
    // left in x_.
    ModuleData* xca = NewOf(gXcaClass);
    EXPECT_EQ(xca->send("Setu"_fc, executor_, execution_, catalogMode, headerSize), 0);
    // The task returns when the executor finds no further member (0) or when the scanner ends the
    // operation itself, as for a snapshot file that is too large. The start address is that of the
    // first member.
    const intptr_t r = Thread()->TaskSend("EnOp"_fc, xca, "Arex"_fc, x_.members.front().start, 0, end);
    xca->send("Dspo"_fc);
    return r;
  }
  ModuleData* Tree() {
    made_.push_back(EmptyTree());
    return made_.back();
  }
  std::vector<std::u16string> Texts() const {
    std::vector<std::u16string> out;
    for (const Report& r : Reports()) out.push_back(r.text);
    return out;
  }
  // The source of the ids, names and forms that go into the hand-built records. It is not the tree
  // the scanner fills; that one comes from Tree().
  TreeObject src_{{u"docs\\", u"docs\\a.txt", u"docs\\b.txt", u"docs\\c.txt", u"docs\\d.txt", u"pics\\",
                   u"pics\\e.jpg", u"state\\", u"state\\KestSnp.dat"}};
  Executor x_;
  Input in_;
  ModuleData* execution_ = nullptr;
  ModuleData* executor_ = nullptr;
  ModuleData* input_ = nullptr;
  std::vector<ModuleData*> made_;
};

class ScannerTest : public ScanFixture<::testing::Test> {};

// One session on one member: docs with a..d, pics with e, the root at the end.
Builder& Session(Builder& b, uint64_t session = kSession1, size_t size = 5000) {
  b.Segment(session).Folder(u"docs\\");
  for (const char16_t* f : {u"docs\\a.txt", u"docs\\b.txt", u"docs\\c.txt", u"docs\\d.txt"}) b.File(f, size);
  return b.Folder(u"pics\\").File(u"pics\\e.jpg", size).Root();
}

const std::set<std::u16string> kAll = {u"a.txt", u"b.txt", u"c.txt", u"d.txt", u"e.jpg"};

// The storage position of each file of a tree, by name.
std::map<std::u16string, uint64_t> Positions(ModuleData* tree) {
  std::map<std::u16string, uint64_t> out;
  const TreeNodes& t = *TreeNodeSpace(tree);
  t.Walk(0, [&](int32_t r) {
    // Files have positive references and folders negative ones. Names alone are the key, which
    // works because no two files of the source tree share one.
    if (r > 0) out[t.Name(r)] = t.Wide(r, treefmt::kPosition);
  });
  return out;
}

// ---- Catalog mode: the folders and files of two sessions go to their trees ----------

TEST_F(ScannerTest, RecatalogAddsTwoSessionsToTheirTrees) {
  Builder b(src_, 0);
  Session(b, kSession1).Gap();
  // A copy, because the second session writes the same paths and would overwrite the spans.
  const auto first = b.Spans();
  Session(b, kSession2, 40000);
  const auto second = b.Spans();
  ModuleData* one = Tree();
  ModuleData* two = Tree();
  x_.trees = {{kSession1, one}, {kSession2, two}};
  EXPECT_EQ(Scan({b.Done()}, 1), 0);
  EXPECT_TRUE(Reports().empty());
  for (ModuleData* t : {one, two}) {
    const auto& spans = t == one ? first : second;
    std::map<std::u16string, uint64_t> want;
    // The folder part is cut off to match the keys of Positions: docs\a.txt becomes a.txt.
    for (const auto& [path, span] : spans) want[path.substr(path.find(u'\\') + 1)] = span.start;
    EXPECT_EQ(Positions(t), want);
    const TreeNodes& n = *TreeNodeSpace(t);
    ASSERT_LT(n.Root(), 0);
    for (const char16_t* folder : {u"docs", u"pics"}) EXPECT_LT(n.Find(n.Root(), folder, true), 0);
    EXPECT_EQ(n.Identity(n.Root()), 2u);
  }
  ASSERT_EQ(x_.done.size(), 10u);
  const Span a = second.at(u"docs\\a.txt");
  // Each session has five files, so index 5 is the first file of the second session, a.txt.
  EXPECT_EQ(x_.done[5].start, a.start);
  EXPECT_EQ(x_.done[5].length, a.end - a.start);
  EXPECT_EQ(x_.headers.size(), 2u);
}

// ---- Verify: files found get flag 8, the others keep theirs; nothing is added ----

TEST_F(ScannerTest, VerifyMarksTheFoundFilesAndAddsNone) {
  Builder full(src_, 0);
  Session(full);
  // The catalog: the session recatalogued from a member without c.txt.
  Builder lacking(src_, 0);
  lacking.Segment(kSession1).Folder(u"docs\\");
  for (const char16_t* f : {u"docs\\a.txt", u"docs\\b.txt"}) lacking.File(f, 5000);
  // Filler takes the place of c.txt, so that d.txt and the files after it have the same addresses
  // in both members. Without it the verify below would meet them at other positions than the
  // catalog gives.
  lacking.FillTo(size_t(full.Spans().at(u"docs\\c.txt").end));
  lacking.File(u"docs\\d.txt", 5000).Folder(u"pics\\").File(u"pics\\e.jpg", 5000).Root();
  ASSERT_EQ(lacking.Spans().at(u"docs\\d.txt").start, full.Spans().at(u"docs\\d.txt").start);
  ModuleData* catalog = Tree();
  x_.trees = {{kSession1, catalog}};
  ASSERT_EQ(Scan({lacking.Done()}, 1), 0);
  // And a file the media do not hold.
  TreeNodes& t = *TreeNodeSpace(catalog);
  // The catalog took its ids from the records, so the source tree's id finds the folder in it.
  const int32_t docs = t.ByIdentity(src_.t().Identity(src_[u"docs\\"]));
  ASSERT_LT(docs, 0);
  ASSERT_NE(t.Add(docs, u"gone.txt", false, 999), 0);
  const auto before = Positions(catalog);

  // Drops what the first scan recorded, keeping the catalog it built.
  x_ = Executor{};
  x_.input = input_;
  x_.in = &in_;
  x_.trees = {{kSession1, catalog}};
  Reports().clear();
  EXPECT_EQ(Scan({full.Done()}, 0), 0);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(Positions(catalog), before);  // c.txt was not added
  t.Walk(0, [&](int32_t r) {
    // Folders and the root have references of 0 or below and must stay unmarked, and so must the
    // file that is in the catalog alone.
    const bool found = r > 0 && t.Name(r) != u"gone.txt";
    EXPECT_EQ((t.Flags(r) & kXcaFound) != 0, found) << r;
  });
  // c.txt is on the member but not in the catalog, so it is neither added nor told to the
  // executor.
  EXPECT_EQ(x_.Names(), (std::set<std::u16string>{u"a.txt", u"b.txt", u"d.txt", u"e.jpg"}));
  const DoneFile* d = x_.Find(u"d.txt");
  ASSERT_NE(d, nullptr);
  const Span span = full.Spans().at(u"docs\\d.txt");
  EXPECT_EQ(d->start, span.start);
  EXPECT_EQ(d->length, span.end - span.start);
}

// ---- Verify: nothing past the data end is read --------------------------------------

// A write cut short leaves bytes after the catalogued session. A verify given the
// catalog's data end reads none of them: every file found, nothing reported, no
// further segment met. Without it they are read (and the damaged ones reported).
TEST_F(ScannerTest, VerifyReadsNothingPastTheDataEnd) {
  auto random = [](size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
    std::mt19937 r(seed);
    Bytes b(n);
    for (uint8_t& c : b) c = uint8_t(r());
    return b;
  };
  const Bytes bad = {'v', 'a', 'S', 'R'};
  const Bytes badLength = {'F', 'i', 'l', 'e', 0, 0xFF, 0xFF, 0xFF};
  // Six bytes end inside the record head. The scan just meets the end of the data there, which is
  // why this case wants no report even without the data end.
  const Bytes cutHead = {'F', 'i', 'l', 'e', 0, 0};
  const struct {
    const char* what;
    bool gap;                 // zero padding between the data end and the tail
    bool segment;             // the tail begins with another session's segment
    std::vector<Bytes> tail;  // then these bytes
    bool reported;            // without the data end
  } cases[] = {
      {"random bytes", false, false, {bad, random(20000, 1)}, true},
      {"random bytes after padding", true, false, {bad, random(20000, 2)}, true},
      {"a head of a length no record has", false, false, {badLength, random(3000, 3)}, true},
      {"a head cut short", false, false, {cutHead}, false},
      {"a segment, then random bytes", true, true, {bad, random(20000, 4)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b(src_, 0);
    Session(b);
    // Taken right behind the root's record, before any padding, so the padding also lies past the
    // data end.
    const uint64_t end = b.Address();
    if (c.gap) b.Gap();
    if (c.segment) b.Segment(kSession2).Folder(u"docs\\");
    Member torn = b.Done();
    for (const Bytes& t : c.tail) torn.bytes.insert(torn.bytes.end(), t.begin(), t.end());
    // The same session without the tail. It has the same addresses, so the catalog made from it
    // fits the torn member.
    Builder whole(src_, 0);
    Session(whole);

    for (const bool given : {true, false}) {
      SCOPED_TRACE(given ? "data end given" : "no data end");
      x_ = Executor{};
      x_.input = input_;
      x_.in = &in_;
      // A new catalog each time, since a verify leaves its found marks in the tree.
      ModuleData* catalog = Tree();
      x_.trees = {{kSession1, catalog}};
      ASSERT_EQ(Scan({whole.Done()}, 1), 0);
      x_ = Executor{};
      x_.input = input_;
      x_.in = &in_;
      x_.trees = {{kSession1, catalog}};
      Reports().clear();
      EXPECT_EQ(Scan({torn}, 0, kHeaderSize, given ? end : 0), 0);
      EXPECT_EQ(x_.Names(), kAll);
      if (given) {
        EXPECT_TRUE(Reports().empty());
        // The tail that opens with another segment adds a second header only when it is read.
        EXPECT_EQ(x_.headers.size(), 1u);
      } else {
        EXPECT_EQ(!Reports().empty(), c.reported);
        EXPECT_EQ(x_.headers.size(), c.segment ? 2u : 1u);
      }
    }
  }
}

// ---- The edge cases: members that differ only in their bytes -------------------------

using Spans = std::map<std::u16string, Span>;
// The texts wanted; "EHdr" stands for one or more damaged-record reports.
using Wanted = std::vector<std::u16string>;

struct EdgeCase {
  const char* name;
  // 1 adds what is found to the tree, 0 compares with it.
  int catalogMode;
  uint32_t block;
  // Called once the executor has been reset, just before the scan. It fills in the wanted reports
  // and the spans that check needs later. A file size it sets in the source tree stays for the
  // following cases, so each snapshot case sets its own.
  std::function<std::vector<Member>(TreeObject&, Wanted*, Spans*)> build;
  std::set<std::u16string> found;
  // How many times the scanner began a snapshot file, and below how many it handed over whole; the
  // two differ where a file was begun and then dropped.
  int started = 0;
  size_t snapshots = 0;
  std::function<void(const Executor&, const Spans&)> check;
};

// One session of 40,000-byte files, its member then spoilt by damage.
std::vector<Member> Damaged(TreeObject& src, Spans* spans, std::function<void(Member&, const Spans&)> damage) {
  Builder b(src, 0);
  Session(b, kSession1, 40000);
  *spans = b.Spans();
  // The damage is done to a copy, with the spans of the undamaged member to aim by.
  Member m = b.Done();
  damage(m, *spans);
  return {m};
}

// Two members; on the first, after a.txt, padding that no seek reaches for six
// blocks, then b.txt; c.txt on the second.
std::vector<Member> Unreachable(TreeObject& src, int nextBlock) {
  Builder one(src, 0);
  one.Segment(kSession1).Folder(u"docs\\").File(u"docs\\a.txt", 3000);
  // Rounded up to the next 512-byte unit: an offset of 3,300 would give 3,584. The failing seeks
  // start on a block boundary.
  const size_t pad = (one.Offset() + 511) / 512 * 512;
  one.Zeros(pad - one.Offset() + 4096).Folder(u"docs\\").File(u"docs\\b.txt", 3000);
  Builder two(src, one.Address());
  two.Segment(kSession1).Folder(u"docs\\").File(u"docs\\c.txt", 3000);
  Member m = one.Done();
  // 3,072 bytes are six blocks of the 4,096 bytes of padding; the last two can be reached. A
  // scanner that gives up after four failing seeks never gets to b.txt, one that tries on finds it
  // behind the padding.
  m.seekFaults.push_back({pad, pad + 3072});
  m.nextBlock = nextBlock;
  return {m, two.Done()};
}

// Two segments on a member with a file mark between them.
std::vector<Member> Marked(TreeObject& src, Spans* spans) {
  Builder b(src, 0);
  b.Segment(kSession1).Folder(u"docs\\").File(u"docs\\a.txt", 3000);
  // The mark stands exactly where the second segment header begins, so the read of that header is
  // what runs into it.
  const size_t mark = b.Offset();
  b.Segment(kSession1).Folder(u"docs\\").File(u"docs\\b.txt", 3000);
  *spans = b.Spans();
  Member m = b.Done();
  m.marks.insert(mark);
  return {m};
}

TEST_F(ScannerTest, EdgeCases) {
  // Stands for a number of reports that depends on how the damage falls; the loop below checks
  // their kind instead of comparing the list.
  const std::u16string damaged = u"EHdr";
  const EdgeCase cases[] = {
      {"another set's id: 'AFmt' 3, both segments scanned", 1, 512,
       [](TreeObject& src, Wanted* want, Spans*) {
         Builder b(src, 0);
         b.Segment(kSession1).Folder(u"docs\\").File(u"docs\\a.txt", 3000).Gap();
         FASegment h = b.Header(kSession1);
         h.setId = kSetId + 1;
         // Noted before the segment is added, when Address() is still the address the header will
         // have.
         want->push_back(Format(kXcaOtherSet, b.Address()));
         b.Segment(h).Folder(u"docs\\").File(u"docs\\b.txt", 3000);
         return std::vector<Member>{b.Done()};
       },
       {u"a.txt", u"b.txt"}, 0, 0, {}},
      {"a second header stored at 65,536 met at 65,000: no report", 1, 65536,
       [](TreeObject& src, Wanted*, Spans* spans) {
         // The stored 65,536 is what 65,000 rounds up to, so the header is accepted and its
         // address used from there on. The builder counts on from 65,000, hence the 536 that check
         // adds.
         Builder b(src, 0);
         b.Segment(kSession1).Folder(u"docs\\").File(u"docs\\a.txt", 3000).FillTo(65000);
         FASegment h = b.Header(kSession1);
         h.startAddress = 65536;
         b.Segment(h).Folder(u"docs\\").File(u"docs\\b.txt", 3000);
         *spans = b.Spans();
         return std::vector<Member>{b.Done()};
       },
       {u"a.txt", u"b.txt"}, 0, 0,
       [](const Executor& x, const Spans& spans) {  // the addresses after it are 536 further on
         ASSERT_NE(x.Find(u"b.txt"), nullptr);
         EXPECT_EQ(x.Find(u"b.txt")->start, spans.at(u"docs\\b.txt").start + 536);
       }},
      {"a second header stored at 65,536 met at 70,000: 'AFmt' 4, 70,000 used", 1, 65536,
       [](TreeObject& src, Wanted* want, Spans* spans) {
         // 70,000 rounds up to 131,072, not to the stored 65,536, so the header is reported as
         // moved and the address it was met at is kept. The spans of the builder then hold without
         // a correction.
         Builder b(src, 0);
         b.Segment(kSession1).Folder(u"docs\\").File(u"docs\\a.txt", 3000).FillTo(70000);
         FASegment h = b.Header(kSession1);
         h.startAddress = 65536;
         b.Segment(h).Folder(u"docs\\").File(u"docs\\b.txt", 3000);
         want->push_back(Format(kXcaMoved, 70000));
         *spans = b.Spans();
         return std::vector<Member>{b.Done()};
       },
       {u"a.txt", u"b.txt"}, 0, 0,
       [](const Executor& x, const Spans& spans) {
         ASSERT_NE(x.Find(u"b.txt"), nullptr);
         EXPECT_EQ(x.Find(u"b.txt")->start, spans.at(u"docs\\b.txt").start);
       }},
      {"a 'Tail' in the next member", 1, 512,
       [](TreeObject& src, Wanted*, Spans* spans) {
         // The first member ends behind the file's data and the second opens with the tail right
         // after its segment header. The wanted span runs from the 'File' record in one to the end
         // of the 'Tail' in the other.
         Builder one(src, 0);
         one.Segment(kSession1).Folder(u"docs\\").FileHead(u"docs\\a.txt");
         one.Fork(one.IdOf(u"docs\\a.txt"), Bytes(900, kDataByte));
         Builder two(src, one.Address());
         two.Segment(kSession1).Tail(u"docs\\a.txt").Folder(u"docs\\").File(u"docs\\b.txt", 100);
         (*spans)[u"a"] = {one.Spans().at(u"docs\\a.txt").start, two.Spans().at(u"docs\\a.txt").end};
         return std::vector<Member>{one.Done(), two.Done()};
       },
       {u"a.txt", u"b.txt"}, 0, 0,
       [](const Executor& x, const Spans& spans) {
         const DoneFile* a = x.Find(u"a.txt");
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->start, spans.at(u"a").start);
         EXPECT_EQ(a->start + a->length, spans.at(u"a").end);
       }},
      {"a 'Link' right after a file: that file's span", 1, 512,
       [](TreeObject& src, Wanted*, Spans*) {
         Builder b(src, 0);
         b.Segment(kSession1).Folder(u"docs\\").File(u"docs\\a.txt", 3000).Link(u"docs\\b.txt");
         return std::vector<Member>{b.Done()};
       },
       {u"a.txt", u"b.txt"}, 0, 0,
       [](const Executor& x, const Spans&) {
         ASSERT_EQ(x.done.size(), 2u);
         // The link has no records of its own to measure, so both entries give the same place.
         EXPECT_EQ(x.done[1].start, x.done[0].start);
         EXPECT_EQ(x.done[1].length, x.done[0].length);
         EXPECT_EQ(x.done[1].flag, 0);
       }},
      {"a short snapshot file: 'ESIc', no 'AESt'", 1, 512,
       [](TreeObject& src, Wanted* want, Spans*) {
         src.t().SetFileSize(src[u"state\\KestSnp.dat"], 1000);
         Builder b(src, 0);
         // 1,060 bytes are one header size short of the 1,120 that would make the file whole. The
         // file itself is still told as found.
         b.Segment(kSession1, kSession2).Folder(u"state\\").File(u"state\\KestSnp.dat", 1000 + kHeaderSize);
         want->push_back(Text("ESIc"_fc, {}));
         return std::vector<Member>{b.Done()};
       },
       {u"KestSnp.dat"}, 1, 0, {}},
      {"a whole snapshot file across a run and a continuation: 'AESt'", 1, 512,
       [](TreeObject& src, Wanted*, Spans*) {
         src.t().SetFileSize(src[u"state\\KestSnp.dat"], 40000);
         Builder b(src, 0);
         // The 40,120 bytes are split by the builder, and check compares them as one piece, so
         // what comes from the continuation has to be joined to the run.
         b.Segment(kSession1, kSession2).Folder(u"state\\").File(u"state\\KestSnp.dat", 40000 + 2 * kHeaderSize);
         return std::vector<Member>{b.Done()};
       },
       {u"KestSnp.dat"}, 1, 1,
       [](const Executor& x, const Spans&) {
         ASSERT_EQ(x.snapshots.size(), 1u);
         EXPECT_EQ(x.snapshots[0], Bytes(40000 + 2 * kHeaderSize, kDataByte));
         EXPECT_EQ(x.done[0].flag, 1);
       }},
      {"a snapshot file running past its size: 'AFmt' 6, dropped", 1, 512,
       [](TreeObject& src, Wanted* want, Spans*) {
         src.t().SetFileSize(src[u"state\\KestSnp.dat"], 100);
         Builder b(src, 0);
         b.Segment(kSession1, kSession2).Folder(u"state\\").FileHead(u"state\\KestSnp.dat");
         // Between the 'File' record and the 'Fork', so the address wanted in the report is that
         // of the run whose data goes past the size.
         want->push_back(Format(kXcaSnapshotSize, b.Address()));
         b.Fork(b.IdOf(u"state\\KestSnp.dat"), Bytes(5000, kDataByte)).Tail(u"state\\KestSnp.dat");
         return std::vector<Member>{b.Done()};
       },
       {}, 1, 0, {}},
      {"a zeroed 64 KiB block over heads: the files after it are found", 1, 512,
       [&damaged](TreeObject& src, Wanted* want, Spans* spans) {
         want->push_back(damaged);
         return Damaged(src, spans, [](Member& m, const Spans& s) {
           // The zeros start 100 bytes into b.txt and end 65,636 bytes from its start. With 40,000
           // bytes of data in each file that lies inside c.txt, so b and c are lost and d.txt is
           // untouched.
           const auto from = m.bytes.begin() + long(s.at(u"docs\\b.txt").start + 100);
           std::fill(from, from + 65536, 0);
         });
       },
       {u"a.txt", u"d.txt", u"e.jpg"}, 0, 0, {}},
      {"a block of random bytes: the files after it are found", 1, 512,
       [&damaged](TreeObject& src, Wanted* want, Spans* spans) {
         want->push_back(damaged);
         return Damaged(src, spans, [](Member& m, const Spans& s) {
           std::mt19937 random(17);
           // Begins 20 bytes into the 'File' record of b.txt and ends within c.txt, so the heads
           // in between are gone too.
           const size_t from = size_t(s.at(u"docs\\b.txt").start) + 20;
           for (size_t i = from; i < from + 65536; ++i) m.bytes[i] = uint8_t(random());
         });
       },
       {u"a.txt", u"d.txt", u"e.jpg"}, 0, 0, {}},
      {"read errors over a stretch: the files after it are found", 1, 512,
       [](TreeObject& src, Wanted*, Spans* spans) {
         return Damaged(src, spans, [](Member& m, const Spans& s) {
           // From inside the data of b.txt to 3,000 bytes into c.txt, so both are lost. No report
           // is wanted from the scanner for the read errors.
           m.faults.push_back({s.at(u"docs\\b.txt").start + 5000, s.at(u"docs\\c.txt").start + 3000});
         });
       },
       {u"a.txt", u"d.txt", u"e.jpg"}, 0, 0, {}},
      {"a member cut inside a 'File' record: the files before the cut are found", 1, 512,
       [](TreeObject& src, Wanted*, Spans* spans) {
         // The cut falls 30 bytes into the record of c.txt. The end of the data there is taken as
         // the end of the member, without a report.
         return Damaged(src, spans, [](Member& m, const Spans& s) { m.bytes.resize(size_t(s.at(u"docs\\c.txt").start) + 30); });
       },
       {u"a.txt", u"b.txt"}, 0, 0, {}},
      {"a member cut inside its segment header", 1, 512,
       [](TreeObject& src, Wanted*, Spans* spans) {
         return Damaged(src, spans, [](Member& m, const Spans&) { m.bytes.resize(700); });
       },
       {}, 0, 0, {}},
      {"a file mark between two segments: catalog mode reads on in the next one", 1, 512,
       [](TreeObject& src, Wanted*, Spans* spans) { return Marked(src, spans); },
       {u"a.txt", u"b.txt"}, 0, 0,
       [](const Executor& x, const Spans& spans) {
         EXPECT_EQ(x.skips, std::vector<int>({0, 0}));  // the first member, then the end of its data
         EXPECT_EQ(x.headers.size(), 2u);
         ASSERT_NE(x.Find(u"b.txt"), nullptr);
         EXPECT_EQ(x.Find(u"b.txt")->start, spans.at(u"docs\\b.txt").start);
       }},
      {"seeks that fail four times give the member up", 1, 512,
       [](TreeObject& src, Wanted*, Spans*) { return Unreachable(src, 0); },
       {u"a.txt", u"c.txt"}, 0, 0,
       [](const Executor& x, const Spans&) { EXPECT_EQ(x.skips, std::vector<int>({0, 1, 0})); }},
      {"next-block mode tries on past failing seeks", 1, 512,
       [](TreeObject& src, Wanted*, Spans*) { return Unreachable(src, 1); },
       {u"a.txt", u"b.txt", u"c.txt"}, 0, 0,
       [](const Executor& x, const Spans&) { EXPECT_EQ(x.skips, std::vector<int>({0, 0, 0})); }},
      {"a file mark in verify mode ends the member", 0, 512,
       [](TreeObject& src, Wanted*, Spans* spans) { return Marked(src, spans); },
       {}, 0, 0,
       [](const Executor& x, const Spans&) { EXPECT_EQ(x.headers.size(), 1u); }},
      {"verify adds no file the catalog lacks", 0, 512,
       [](TreeObject& src, Wanted*, Spans*) {
         // The tree handed out is empty, so none of the session's files is in the catalog.
         Builder b(src, 0);
         Session(b);
         return std::vector<Member>{b.Done()};
       },
       {}, 0, 0, {}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    x_ = Executor{};
    x_.input = input_;
    x_.in = &in_;
    // Set before the scan, since the executor keeps this field when it resets the input for a
    // member.
    in_.block = c.block;
    ModuleData* tree = Tree();
    x_.trees = {{kSession1, tree}};
    Reports().clear();
    Wanted want;
    Spans spans;
    std::vector<Member> members = c.build(src_, &want, &spans);
    EXPECT_EQ(Scan(std::move(members), c.catalogMode), 0);
    const Wanted got = Texts();
    // At least one report, and each of them about a damaged record.
    if (want == Wanted{damaged}) {
      EXPECT_FALSE(got.empty());
      for (const std::u16string& t : got) EXPECT_NE(t.find(u"damaged record"), std::u16string::npos);
    } else {
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(x_.Names(), c.found);
    EXPECT_EQ(x_.started, c.started);
    EXPECT_EQ(x_.snapshots.size(), c.snapshots);
    if (c.check) c.check(x_, spans);
    if (!c.catalogMode) {
      // A verify leaves an empty tree empty; not even a root is made.
      EXPECT_EQ(TreeNodeSpace(tree)->Root(), 0);
    }
  }
}


// A snapshot file of 2 GiB or more is not collected: 'AFmt' 6 and the operation ends.
TEST_F(ScannerTest, ASnapshotFileTooLargeEndsTheRun) {
  // 2,147,483,648, the first size past what a signed 32-bit number holds. The size comes from the
  // file's form in the record; the 100 bytes of data written below play no part.
  src_.t().SetFileSize(src_[u"state\\KestSnp.dat"], uint64_t(1) << 31);
  Builder b(src_, 0);
  b.Segment(kSession1, kSession2).Folder(u"state\\");
  const uint64_t v = b.Address();
  b.File(u"state\\KestSnp.dat", 100).File(u"docs\\a.txt", 100);
  x_.trees = {{kSession1, Tree()}};
  EXPECT_EQ(Scan({b.Done()}, 1), kArcBadRecord);
  EXPECT_EQ(Texts(), Wanted{Format(kXcaSnapshotSize, v)});
  EXPECT_EQ(x_.started, 1);
  // The operation ended at the 'File' record, so neither the snapshot file nor the a.txt behind it
  // is told.
  EXPECT_TRUE(x_.done.empty());
}

// Whatever a member holds, the scan stays inside its records and buffers and ends
// (run under AddressSanitizer and UBSan): spoilt copies of a member, both modes.
TEST_F(ScannerTest, SpoiltMembersEndTheScan) {
  src_.t().SetFileSize(src_[u"state\\KestSnp.dat"], 3000);
  Builder b(src_, 0);
  Session(b, kSession1, 9000).Gap();
  // The size of 3,000 plus two header sizes, so that the undamaged member takes the path of a
  // whole snapshot file.
  b.Segment(kSession2, kSession1).Folder(u"state\\").File(u"state\\KestSnp.dat", 3000 + 2 * kHeaderSize);
  b.File(u"docs\\a.txt", 100).Link(u"docs\\b.txt");
  const Member clean = b.Done();
  ModuleData* catalog = Tree();
  x_.trees = {{kSession1, catalog}, {kSession2, Tree()}};
  ASSERT_EQ(Scan({clean}, 1), 0);
  // Five files of the first session, then the snapshot file, a.txt and the link. This is also the
  // upper bound for the damaged copies.
  ASSERT_EQ(x_.done.size(), 8u);
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Member m = clean;
    // One to four spoilings on top of each other.
    for (int k = int(random() % 4); k >= 0; --k) {
      const size_t at = random() % m.bytes.size();
      // The stretch is clipped to the member, which an earlier cut in the same round may have
      // shortened.
      const size_t n = std::min<size_t>(1 + random() % 700, m.bytes.size() - at);
      switch (random() % 4) {
        case 0: for (size_t i = at; i < at + n; ++i) m.bytes[i] = uint8_t(random()); break;
        case 1: std::fill(m.bytes.begin() + long(at), m.bytes.begin() + long(at + n), 0); break;
        // The value is 1 to 255, so the byte is sure to change.
        case 2: m.bytes[at] ^= uint8_t(1 + random() % 255); break;
        // At least one byte is left, so the next modulo by the size does not divide by zero.
        default: m.bytes.resize(std::max<size_t>(at, 1)); break;
      }
    }
    const int mode = round % 2;
    x_ = Executor{};
    x_.input = input_;
    x_.in = &in_;
    // Odd rounds catalogue into a new tree. Even rounds verify the first session against the
    // catalog of the undamaged member, and the second against an empty one.
    x_.trees = {{kSession1, mode ? Tree() : catalog}, {kSession2, Tree()}};
    const intptr_t r = Scan({m}, mode);
    EXPECT_EQ(r, 0);
    EXPECT_LE(x_.done.size(), 8u);
  }
}

// ---- Through the device input stage over the file device ---------------------------

class ScannerDeviceTest : public ScanFixture<DevicesTest> {
 protected:
  void TearDown() override {
    // The stages use the driver, so they go before the device is released, and the base fixture
    // comes last. The null checks cover a test that stopped before it had made them.
    for (ModuleData* s : {xop_, xip_}) {
      if (!s) continue;
      s->send("PDsP"_fc);
      s->send("Dspo"_fc);
    }
    if (device_) {
      EXPECT_EQ(RunRelease(set_, device_, kFileKind), 0);
    }
    ScanFixture<DevicesTest>::TearDown();
  }
  static constexpr uint32_t kFileKind = "KTPf"_fc;
  static constexpr uint32_t kLimit = 4 * 1024 * 1024;
  // Shared by the output and the input stage, and kept in the fixture so that it outlives both.
  ENGINE_HDR block_;
  ModuleData* driver_ = nullptr;
  ModuleData* device_ = nullptr;
  ModuleData* xop_ = nullptr;
  ModuleData* xip_ = nullptr;
};

// A damaged stretch and a member that ends inside a file's data, read with the
// device's own seeks, signature search, tells and end of data.
TEST_F(ScannerDeviceTest, ReadsAMemberThroughTheInputStage) {
  MakeDataFile(0);
  ASSERT_EQ(Request(kFileKind, &driver_, &device_), 0);
  Builder b(src_, 0);
  Session(b, kSession1, 20000);
  const Spans spans = b.Spans();
  Member m = b.Done();
  std::mt19937 random(3);
  // 30,000 bytes from 20 bytes into b.txt. With 20,000 bytes of data in each file they end inside
  // c.txt and leave d.txt whole.
  const size_t from = size_t(spans.at(u"docs\\b.txt").start) + 20;
  for (size_t i = from; i < from + 30000; ++i) m.bytes[i] = uint8_t(random());
  m.bytes.resize(size_t(spans.at(u"pics\\e.jpg").start) + 9000);
  xop_ = NewOf(gXopClass);
  xop_->send("Setu"_fc, kLimit, &block_, nullptr);
  ASSERT_EQ(xop_->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
  ASSERT_EQ(xop_->send("ArWr"_fc, m.bytes.data(), uint64_t(m.bytes.size())), 0);
  // Flushed and closed before the input stage opens the same data file from its start, so that the
  // whole member is there to read.
  ASSERT_EQ(xop_->send("ArFl"_fc), 0);
  xop_->send("ArCD"_fc);

  // Set ahead of the input stage's set-up, which is given the same block.
  block_.execution = execution_;
  xip_ = NewOf(gXipClass);
  xip_->send("Setu"_fc, kLimit, &block_, nullptr, 1);
  ASSERT_EQ(xip_->send("ArSV"_fc, driver_, uint64_t(0), 0), 0);
  // From here on the executor serves the device stage. Of the member passed to Scan only the start
  // address is used; the bytes come from the file.
  x_.device = xip_;
  ModuleData* tree = Tree();
  x_.trees = {{kSession1, tree}};
  EXPECT_EQ(Scan({m}, 1), 0);
  EXPECT_EQ(x_.Names(), (std::set<std::u16string>{u"a.txt", u"d.txt"}));  // b and c damaged, e cut
  // The first request gets the device's member, the second, at the end of its data, ends the scan.
  EXPECT_EQ(x_.skips, std::vector<int>({0, 0}));
  ASSERT_FALSE(Reports().empty());
  for (const std::u16string& t : Texts()) EXPECT_NE(t.find(u"damaged record"), std::u16string::npos);
  const DoneFile* d = x_.Find(u"d.txt");
  ASSERT_NE(d, nullptr);
  // The address is still right after the damaged stretch, where the scanner had to find its way
  // back by signature search and the device's own tell.
  EXPECT_EQ(d->start, spans.at(u"docs\\d.txt").start);
}

}  // namespace
