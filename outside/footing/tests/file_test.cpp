/*
 * Drives TFile, TFileLoc and TFolderLoc on real files, with a fresh TempDir in each test. Spit
 * sets up a file's bytes and Slurp reads them back by path, so the effect on disk is checked as
 * well as the result codes. Several tests use POSIX calls such as link, rename, unlink and fork to
 * move a file or compete for it while a TFile holds it open. A TFile is opened by location or
 * handle and can be opened again after Close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "footing/footing.h"
#include "tempdir.h"

namespace {

// Seeks to pos, reads n bytes and returns only what arrived, so a short read gives a shorter
// string. The result code goes out through r. Read must set done even when it fails: left at -1 it
// would turn into a huge size and resize would throw.
std::string ReadAt(TFile& f, int64_t pos, int64_t n, int* r) {
  std::string s(size_t(n), '\0');
  int64_t done = -1;
  EXPECT_EQ(f.SetPosFromBegin(pos), 0);
  *r = f.Read(s.data(), n, &done);
  s.resize(size_t(done));
  return s;
}

TEST(TFileTest, CreateWriteReadAndEndOfFile) {
  TempDir dir;
  TFileLoc loc = dir.Loc("a.bin");
  TFile f;
  ASSERT_EQ(f.Create(&loc, kFileReadWrite), 0);
  EXPECT_TRUE(f.IsValid());
  // An object that is already open answers busy, and its open file stays usable for the writes
  // below.
  EXPECT_EQ(f.Create(&loc, kFileReadWrite), kErrBusy);

  int64_t done = 0;
  ASSERT_EQ(f.Write("hello world", 11, &done), 0);
  EXPECT_EQ(done, 11);
  ASSERT_EQ(f.Flush(), 0);
  int64_t eof = 0;
  ASSERT_EQ(f.GetEOF(&eof), 0);
  EXPECT_EQ(eof, 11);

  int r = 1;
  EXPECT_EQ(ReadAt(f, 6, 5, &r), "world");
  EXPECT_EQ(r, 0);
  // Writing past the end leaves a hole of zeros.
  ASSERT_EQ(f.SetPosFromBegin(13), 0);
  ASSERT_EQ(f.Write("!", 1), 0);
  // The file held 11 bytes and "!" went to offset 13, so offsets 10 to 13 are the old last letter,
  // two hole bytes and "!". The length 4 is spelled out because the literal alone would stop at
  // its first zero.
  EXPECT_EQ(ReadAt(f, 10, 4, &r), std::string("d\0\0!", 4));

  // Shrinking from 14 bytes to 5 drops everything after "hello", which Slurp confirms once the
  // file is closed.
  ASSERT_EQ(f.SetEOF(5), 0);
  ASSERT_EQ(f.GetEOF(&eof), 0);
  EXPECT_EQ(eof, 5);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_FALSE(f.IsValid());
  EXPECT_EQ(Slurp(dir.Path("a.bin")), "hello");

  // Create empties an existing file.
  ASSERT_EQ(f.Create(&loc, kFileReadWrite), 0);
  ASSERT_EQ(f.GetEOF(&eof), 0);
  EXPECT_EQ(eof, 0);
}

TEST(TFileTest, ModesAndErrors) {
  TempDir dir;
  Spit(dir.Path("f"), "data");
  TFileLoc loc = dir.Loc("f"), missing = dir.Loc("missing"), inMissing = dir.Loc("no/such/f");
  TFileLoc folder(TString::FromUtf8(dir.path()));
  char buf[4];

  struct Case {
    const char* name;
    const TFileLoc* loc;
    int mode;
    int open, write, read;
  };
  // The last three columns are the expected results of Open, Write and Read. Where Open fails, the
  // loop goes on before the other two are used, so their zeros mean nothing.
  const Case cases[] = {
      {"read only", &loc, kFileRead, 0, kErrLocked, 0},
      {"write only", &loc, kFileWrite, 0, 0, kErrAccess},
      {"read and write", &loc, kFileReadWrite, 0, 0, 0},
      {"read and shared write", &loc, kFileReadWriteShared, 0, 0, 0},
      {"mode 0", &loc, 0, kErrBadArgument, 0, 0},
      {"unknown mode bit", &loc, 8 | kFileRead, kErrNotSupported, 0, 0},
      {"missing file", &missing, kFileRead, kErrNotFound, 0, 0},
      {"missing folder", &inMissing, kFileRead, kErrNotFound, 0, 0},
      {"a folder", &folder, kFileRead, kErrAccess, 0, 0},
  };
  for (const Case& c : cases) {
    TFile f;
    ASSERT_EQ(f.Open(c.loc, c.mode), c.open) << c.name;
    if (c.open) {
      EXPECT_FALSE(f.IsValid()) << c.name;
      continue;
    }
    EXPECT_EQ(f.SetPosFromBegin(0), 0);
    // Two bytes over the first two of four keep the length at 4, so the full read stays possible
    // in this row and the later ones.
    EXPECT_EQ(f.Write("DA", 2), c.write) << c.name;
    // Without this seek the read would start at offset 2, find only two bytes and answer a read
    // past the end.
    EXPECT_EQ(f.SetPosFromBegin(0), 0);
    EXPECT_EQ(f.Read(buf, 4), c.read) << c.name;
  }

  // Every operation on a closed file answers an invalid handle.
  TFile closed;
  int64_t eof;
  TString name;
  TFolderLoc parent;
  TLocHandle handle;
  TFileLoc where;
  EXPECT_EQ(closed.Read(buf, 1), kErrInvalidFile);
  EXPECT_EQ(closed.Write(buf, 1), kErrInvalidFile);
  EXPECT_EQ(closed.GetEOF(&eof), kErrInvalidFile);
  EXPECT_EQ(closed.SetEOF(0), kErrInvalidFile);
  EXPECT_EQ(closed.SetPosFromBegin(0), kErrInvalidFile);
  EXPECT_EQ(closed.Flush(), kErrInvalidFile);
  EXPECT_EQ(closed.GetName(&name), kErrInvalidFile);
  EXPECT_EQ(closed.GetParent(&parent), kErrInvalidFile);
  EXPECT_EQ(closed.GetLocHandle(&handle), kErrInvalidFile);
  EXPECT_EQ(closed.GetFileLoc(&where), kErrInvalidFile);
  EXPECT_FALSE(closed.RSame(&loc));
  // Closing a closed file succeeds, unlike the other operations, so cleanup code can call Close
  // without asking first.
  EXPECT_EQ(closed.Close(), 0);
}

// A writer that does not share holds the file against every other such writer, in
// this program or another, until it closes; readers and shared writers get in and
// can tell it is held; a refused Create leaves the file whole.
TEST(TFileTest, AnUnsharedWriterHoldsTheFile) {
  TempDir dir;
  Spit(dir.Path("f"), "data");
  TFileLoc loc = dir.Loc("f");
  // Only a pair of unshared writers is refused. The order of opening matters to none of the other
  // rows: a reader neither blocks a writer nor is blocked by one.
  const struct {
    int first, second, open;
  } cases[] = {
      {kFileReadWrite, kFileReadWrite, kErrBusy},      {kFileWrite, kFileReadWrite, kErrBusy},
      {kFileReadWrite, kFileRead, 0},                  {kFileReadWrite, kFileReadWriteShared, 0},
      {kFileReadWriteShared, kFileReadWriteShared, 0}, {kFileRead, kFileReadWrite, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    TFile a, b;
    ASSERT_EQ(a.Open(&loc, c.first), 0);
    EXPECT_EQ(b.Open(&loc, c.second), c.open);
    // After a refused open both sides expect false: b has no file open and a meets no other
    // writer.
    EXPECT_EQ(b.HeldByWriter(), c.open == 0 && (c.first & kFileWrite) != 0);
    EXPECT_EQ(a.HeldByWriter(), c.open == 0 && (c.second & kFileWrite) != 0);  // its own lock is no other's
    if (c.open) {
      // Create would empty the file, so the refusal has to come before the truncation; the bytes
      // read back show that it does.
      EXPECT_EQ(b.Create(&loc, kFileReadWrite), c.open);
      EXPECT_EQ(Slurp(dir.Path("f")), "data");
    }
    b.Close();
    a.Close();
    EXPECT_EQ(b.Open(&loc, c.second), 0);
  }

  // Another program (forked before the open, so it shares no description with this
  // one): refused while this one holds the file, let in once it closes.
  int go[2], answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(answer), 0);
  // The child blocks on the go pipe until the parent sends a byte, so the parent decides when each
  // open is tried.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char step = 0;
    for (int i = 0; i < 2 && read(go[0], &step, 1) == 1; ++i) {
      TFile f;
      const int r = f.Open(&loc, kFileReadWrite);
      if (write(answer[1], &r, sizeof r) != ssize_t(sizeof r)) break;
    }
    // _exit skips destructors and exit handlers, so the child does not tear down the TempDir or
    // the test state it inherited from the parent.
    _exit(0);
  }
  // One round trip: wakes the child, then blocks until its result arrives. r starts at 1 so that a
  // failed read cannot pass for success.
  auto ask = [&] {
    int r = 1;
    EXPECT_EQ(write(go[1], "x", 1), 1);
    EXPECT_EQ(read(answer[0], &r, sizeof r), ssize_t(sizeof r));
    return r;
  };
  TFile held;
  ASSERT_EQ(held.Open(&loc, kFileReadWrite), 0);
  EXPECT_EQ(ask(), kErrBusy);
  held.Close();
  EXPECT_EQ(ask(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {go[0], go[1], answer[0], answer[1]}) close(fd);
}

// Reads past the end are found in 64 bits: no offset or count can wrap round.
TEST(TFileTest, ReadPastTheEndAnswersReadPastEnd) {
  TempDir dir;
  Spit(dir.Path("f"), std::string(100, 'x'));
  TFileLoc loc = dir.Loc("f");
  TFile f;
  ASSERT_EQ(f.Open(&loc, kFileRead), 0);

  struct Case {
    const char* name;
    int64_t pos, count, done;
    int result;
  };
  // The wrapping rows are chosen so that a narrow sum looks valid. 0xFFFFFFF0 + 0x20 is
  // 0x100000010, which in 32 bits is 16, well inside the 100 bytes; 50 + (0x100000000 - 40) comes
  // to 10 in the same way.
  const Case cases[] = {
      {"whole file", 0, 100, 100, 0},
      {"nothing at the end", 100, 0, 0, 0},
      {"across the end", 90, 20, 10, kErrReadPastEnd},
      {"at the end", 100, 1, 0, kErrReadPastEnd},
      {"wraps in 32 bits", 0xFFFFFFF0, 0x20, 0, kErrReadPastEnd},
      {"count wraps in 32 bits", 50, 0x100000000 - 40, 50, kErrReadPastEnd},
      {"wraps in 64 bits", INT64_MAX - 5, 100, 0, kErrReadPastEnd},
  };
  std::string buf(128, '\0');
  for (const Case& c : cases) {
    ASSERT_EQ(f.SetPosFromBegin(c.pos), 0) << c.name;
    int64_t done = -1;
    // The buffer only needs room for what the file holds.
    EXPECT_EQ(f.Read(buf.data(), c.count, &done), c.result) << c.name;
    // done counts the bytes delivered before the end: 20 asked at position 90 of 100 gives 10
    // along with the error.
    EXPECT_EQ(done, c.done) << c.name;
  }
  // Seeking past the end is accepted and left for Read to report, but a negative position or count
  // is refused at once.
  EXPECT_EQ(f.SetPosFromBegin(-1), kErrBadArgument);
  EXPECT_EQ(f.Read(buf.data(), -1), kErrBadArgument);
}

TEST(TFileTest, RSameComparesDeviceAndInode) {
  TempDir dir;
  Spit(dir.Path("a"), "a");
  Spit(dir.Path("b"), "b");
  ASSERT_EQ(link(dir.Path("a").c_str(), dir.Path("hard").c_str()), 0);
  TFileLoc a = dir.Loc("a"), b = dir.Loc("b"), hard = dir.Loc("hard"), none = dir.Loc("none");
  // Another spelling of the same path, which a comparison of path text would take for a different
  // file.
  TFileLoc dotted(TString::FromUtf8(dir.path() + "/./a"));
  TFile f;
  ASSERT_EQ(f.Open(&a, kFileRead), 0);
  EXPECT_TRUE(f.RSame(&a));
  EXPECT_TRUE(f.RSame(&dotted));
  EXPECT_TRUE(f.RSame(&hard));
  EXPECT_FALSE(f.RSame(&b));
  EXPECT_FALSE(f.RSame(&none));
  // Once another file takes the path, it is no longer the same file.
  ASSERT_EQ(rename(dir.Path("b").c_str(), dir.Path("a").c_str()), 0);
  // The path now leads to the other file's inode, while f still has the old one, which stays
  // reachable through the hard link.
  EXPECT_FALSE(f.RSame(&a));
  EXPECT_TRUE(f.RSame(&hard));
  // A file made by Create is the file at its path, and stays so under a new name.
  TFileLoc made = dir.Loc("made"), moved = dir.Loc("moved");
  TFile g;
  ASSERT_EQ(g.Create(&made, kFileWrite), 0);
  EXPECT_TRUE(g.RSame(&made));
  EXPECT_FALSE(g.RSame(&a));
  EXPECT_FALSE(f.RSame(&made));
  ASSERT_EQ(rename(dir.Path("made").c_str(), dir.Path("moved").c_str()), 0);
  EXPECT_TRUE(g.RSame(&moved));
  EXPECT_FALSE(g.RSame(&made));
}

// An open file's location follows a rename; a file deleted under its name keeps the name
// it was opened by.
TEST(TFileTest, TheLocationOfAnOpenFileFollowsARename) {
  TempDir dir;
  Spit(dir.Path("a"), "a");
  TFileLoc a = dir.Loc("a"), moved = dir.Loc("moved"), out;
  TLocHandle handle;
  TFile f;
  ASSERT_EQ(f.Open(&a, kFileRead), 0);
  ASSERT_EQ(rename(dir.Path("a").c_str(), dir.Path("moved").c_str()), 0);
  ASSERT_EQ(f.GetFileLoc(&out), 0);
  EXPECT_TRUE(f.RSame(&out));
  EXPECT_TRUE(out == moved);
  ASSERT_EQ(f.GetLocHandle(&handle), 0);
  TFile again;
  // The handle was taken after the rename, so it must lead to the new name; nothing is left at the
  // old one.
  EXPECT_EQ(again.Open(&handle, kFileRead), 0);
  ASSERT_EQ(unlink(dir.Path("moved").c_str()), 0);
  ASSERT_EQ(f.GetFileLoc(&out), 0);
  // With no name left, the answer falls back to the path given to Open, not to the last name the
  // file had.
  EXPECT_TRUE(out == a);
}

TEST(TFileTest, AttributesReadOnlyAndFolders) {
  TempDir dir;
  Spit(dir.Path("ro"), "r");
  Spit(dir.Path("rw"), "w");
  ASSERT_EQ(chmod(dir.Path("ro").c_str(), 0444), 0);
  TFileLoc ro = dir.Loc("ro"), rw = dir.Loc("rw"), none = dir.Loc("none");

  // A start value no case expects, so the 0 expected for the writable file proves that the call
  // stored it.
  uint32_t attrs = 99;
  ASSERT_EQ(ro.GetAttributes(&attrs), 0);
  EXPECT_EQ(attrs & kFileAttrReadOnly, kFileAttrReadOnly);
  ASSERT_EQ(rw.GetAttributes(&attrs), 0);
  EXPECT_EQ(attrs, 0u);
  EXPECT_EQ(none.GetAttributes(&attrs), kErrNotFound);

  TFile f;
  EXPECT_EQ(f.Open(&ro, kFileReadWrite), kErrLocked);
  // The refusal must come before the file is emptied, as its unchanged content shows.
  EXPECT_EQ(f.Create(&ro, kFileReadWrite), kErrLocked);
  EXPECT_EQ(Slurp(dir.Path("ro")), "r");
  ASSERT_EQ(f.Open(&ro, kFileRead), 0);

  // Names, folders and location handles.
  TString name;
  ASSERT_EQ(f.GetName(&name), 0);
  EXPECT_EQ(name, TString(u"ro"));
  TFolderLoc parent;
  ASSERT_EQ(f.GetParent(&parent), 0);
  EXPECT_TRUE(parent == TFolderLoc(TString::FromUtf8(dir.path())));
  EXPECT_TRUE(parent.IsWritable());
  EXPECT_FALSE(TFolderLoc(TString::FromUtf8(dir.Path("none"))).IsWritable());
  // An existing plain file is no writable folder, just like a path that does not exist.
  EXPECT_FALSE(TFolderLoc(TString::FromUtf8(dir.Path("rw"))).IsWritable());
  TFolderLoc bare;
  // A name without any folder part has the current directory as its parent.
  ASSERT_EQ(TFileLoc(TString(u"x")).GetParent(&bare), 0);
  EXPECT_TRUE(bare == TFolderLoc(TString(u".")));

  TFileLoc sibling;
  sibling.Set(parent, TString(u"rw"));
  EXPECT_TRUE(sibling == rw);
  TLocHandle handle;
  ASSERT_EQ(f.GetLocHandle(&handle), 0);
  TFile again;
  ASSERT_EQ(again.Open(&handle, kFileRead), 0);
  EXPECT_TRUE(again.RSame(&ro));

  EXPECT_EQ(rw.Delete(0), 0);
  EXPECT_EQ(rw.Delete(0), kErrNotFound);
  EXPECT_EQ(access(dir.Path("rw").c_str(), F_OK), -1);
}

}  // namespace
