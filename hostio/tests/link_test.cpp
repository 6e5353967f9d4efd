// A program that loads both hostio and footing: each keeps its own MemAlloc.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "footing/footing.h"
#include "hostio/errmap.h"
#include "hostio/streamparse.h"

namespace {

TEST(LinkTest, BothMemAllocsAreTheirOwn) {
  void* f = ::MemAlloc(size_t(24));
  void* h = hostio::MemAlloc(24);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(::MemSize(f), 24u);  // footing's bookkeeping of its own block
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(f)[i], 0);
    EXPECT_EQ(static_cast<unsigned char*>(h)[i], 0);
  }
  h = hostio::MemRealloc(h, 48);
  ASSERT_NE(h, nullptr);
  ::MemFree(f);
  hostio::MemFree(h);

  Dl_info fi{}, hi{};
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(static_cast<void* (*)(size_t)>(&::MemAlloc)), &fi));
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&hostio::MemAlloc), &hi));
  EXPECT_NE(std::string(fi.dli_fname), std::string(hi.dli_fname));
  EXPECT_NE(std::string(hi.dli_fname).find("libhostio"), std::string::npos);
}

TEST(LinkTest, HostioExportsOnlyItsNamespace) {
  Dl_info hi{};
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&hostio::MemAlloc), &hi));
  void* lib = dlopen(hi.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  // footing's names are not to be found through hostio.
  for (const char* name : {"_Z8MemAllocm", "_Z10MemReallocPvm", "_Z7MemFreePv"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  dlclose(lib);

  std::string cmd = std::string("nm -D --defined-only -C '") + hi.dli_fname + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  int exported = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    s.erase(s.find_last_not_of("\n") + 1);
    std::string name = s.size() > 19 ? s.substr(19) : s;  // after "address type "
    if (name == "HOSTIO_1") continue;                      // the version node
    ++exported;
    EXPECT_EQ(name.rfind("hostio::", 0), 0u) << s;
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_GT(exported, 50);
}

// Other deliverables copy streams out of a stored stream through the library.
TEST(LinkTest, StreamCopyIsExported) {
  hostio::StreamParseData parser;
  parser.Reset();
  // A data record of "abc", then the end record.
  unsigned char stream[2 * 60 + 3] = {};
  const unsigned char tag[8] = {0x2E, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01};
  memcpy(stream, tag, 8);
  stream[40] = 1;  // stream id
  stream[48] = 3;  // size
  memcpy(stream + 60, "abc", 3);
  memcpy(stream + 63, tag, 8);
  stream[63 + 8] = 1;  // flags: end
  unsigned char out[200] = {};
  hostio::BackupCopyData copy;
  copy.output = out;
  copy.outputSize = sizeof out;
  copy.DoneFile();
  copy.input = stream;
  copy.inputLength = sizeof stream;
  copy.choice = 1;
  unsigned taken = 0;
  EXPECT_EQ(hostio::BackupCopyStreams(&copy, &parser, &taken), 0);
  EXPECT_EQ(taken, sizeof stream);
  EXPECT_EQ(copy.outputFilled, sizeof stream);
  EXPECT_EQ(memcmp(out, stream, sizeof stream), 0);
}

}  // namespace
