// Compresses and decompresses mixed data (text, binary, zeros, random) unit by
// unit through the stages, on the stage's thread alone and on workers, checks
// the round trips and that both give the same bytes, and times gzip -1 and,
// when installed, compress -b14 on the same data. Each figure is the best of a
// few runs, as the machine may be shared: processor time for one thread, elapsed
// time for the workers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdlib.h>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "mover/xform.h"
#include "mover/xpool.h"
#include "spine/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kUnit = 2097152;

// One unit of each kind in turn.
Bytes MixedData(size_t total) {
  static const char* words[] = {"stage ", "pipe ", "archive ", "member ", "segment\n", "the ", "of ", "42 "};
  std::mt19937 rng(1);
  Bytes b;
  b.reserve(total);
  for (size_t kind = 0; b.size() < total; ++kind) {
    size_t end = std::min(total, b.size() + kUnit);
    switch (kind % 4) {
      case 0:
        while (b.size() < end) {
          const char* w = words[rng() % 8];
          for (; *w && b.size() < end; ++w) b.push_back(uint8_t(*w));
        }
        break;
      case 1:  // records: small counters and flags
        for (uint32_t i = 0; b.size() < end; ++i) b.push_back(uint8_t(i % 16 == 0 ? rng() : (i * 13) >> (i % 5)));
        break;
      case 2:
        b.resize(end, 0);
        break;
      default:
        while (b.size() < end) b.push_back(uint8_t(rng()));
    }
  }
  return b;
}

// Processor seconds used by this process, or by its finished children.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where each sink stage appends what it receives, and where its units ended.
std::map<ModuleData*, Bytes*> gSinks;
std::map<ModuleData*, std::vector<size_t>*> gEnds;

intptr_t sinkPipe(ModuleData* self, TPipe* in, int flag) {
  int n = in->PipeData();
  Bytes* out = gSinks[self];
  out->insert(out->end(), in->PipeRdPtr(), in->PipeRdPtr() + n);
  in->PipeRdNext(n);
  if (flag != kPipeRoom && gEnds[self]) gEnds[self]->push_back(out->size());
  return 0;
}

ModuleData* Stage(ClassData* cls, intptr_t a = 0, intptr_t b = 0) {
  auto* o = FromWord<ModuleData*>(cls->send("New "_fc));
  if (o->send("Setu"_fc, a, b) != 0) {
    std::fprintf(stderr, "set-up failed\n");
    std::exit(1);
  }
  return o;
}

// Runs data through stage unit by unit into sink, the last unit ending the
// stream; the seconds taken (elapsed when wall, else processor).
double Run(ModuleData* stage, ModuleData* sink, const Bytes& data, const std::vector<size_t>& units, bool wall) {
  stage->send("ArSD"_fc, FromWord<TPipe*>(sink->send("Fnpi"_fc)));
  TPipe* in = FromWord<TPipe*>(stage->send("Fnpi"_fc));
  double t = wall ? WallSeconds() : CpuSeconds(RUSAGE_SELF);
  size_t at = 0;
  for (size_t end : units) {
    in->PipeWrite(data.data() + at, int(end - at));
    in->PipeFlush(end == units.back() ? kPipeStreamEnd : kPipeUnitEnd);
    at = end;
  }
  return (wall ? WallSeconds() : CpuSeconds(RUSAGE_SELF)) - t;
}

int gRounds = 3;

// Processor seconds the command took at best, or -1 when it failed.
double Tool(const std::string& cmd) {
  double best = -1;
  for (int r = 0; r < gRounds; ++r) {
    double t = CpuSeconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return -1;
    t = CpuSeconds(RUSAGE_CHILDREN) - t;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

void Line(const char* what, size_t bytes, double secs, size_t outBytes, const char* kind = "cpu") {
  if (secs < 0) {
    std::printf("%-26s failed or missing\n", what);
    return;
  }
  std::printf("%-26s %8.1f MiB/s  %6.2f s %-7s  output %zu bytes\n", what, double(bytes) / 1048576.0 / secs, secs,
              kind, outBytes);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 256;
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  ModMain();
  ClassData* sinkCls = FromWord<ClassData*>(gFilterClass->send("SubC"_fc, "Bnsk"_fc, 0, 0));
  ModDefine(sinkCls, "Pipf"_fc, Hnd<sinkPipe>);

  Bytes data = MixedData(mib << 20);
  std::vector<size_t> units;
  for (size_t at = kUnit; at - kUnit < data.size(); at += kUnit) units.push_back(std::min(at, data.size()));

  Bytes packed, plain;
  std::vector<size_t> packedEnds;
  ModuleData* packedSink = Stage(sinkCls, 65536);
  ModuleData* plainSink = Stage(sinkCls, 65536);
  gSinks[packedSink] = &packed;
  gSinks[plainSink] = &plain;
  gEnds[packedSink] = &packedEnds;
  // Touched beforehand, so that the timing holds no page faults of the sinks.
  packed.resize(data.size());
  packed.clear();
  plain.resize(data.size());
  plain.clear();
  ModuleData* xsc = Stage(gCompressorClass, 65536);
  ModuleData* xsd = Stage(gDecompressorClass, 65536, 0);
  ModuleData* xscThreads = Stage(gCompressorClass, 65536);
  ModuleData* xsdThreads = Stage(gDecompressorClass, 65536, 0);

  std::printf("%zu MiB of mixed data in %zu units, best of %d runs, %d cores\n", mib, units.size(), gRounds,
              XPoolCores());
  Bytes single;
  for (int threaded = 0; threaded < 2; ++threaded) {
    ModuleData* enc = threaded ? xscThreads : xsc;
    ModuleData* dec = threaded ? xsdThreads : xsd;
    double encSecs = 0, decSecs = 0;
    for (int r = 0; r < gRounds; ++r) {
      packed.clear();
      plain.clear();
      packedEnds.clear();
      if (threaded) {
        enc->send("ArSD"_fc, FromWord<TPipe*>(packedSink->send("Fnpi"_fc)));
        dec->send("ArSD"_fc, FromWord<TPipe*>(plainSink->send("Fnpi"_fc)));
        enc->send("ArPs"_fc);
        dec->send("ArPs"_fc);
      }
      double e = Run(enc, packedSink, data, units, threaded);
      std::vector<size_t> ends = packedEnds;
      double d = Run(dec, plainSink, packed, ends, threaded);
      if (r == 0 || e < encSecs) encSecs = e;
      if (r == 0 || d < decSecs) decSecs = d;
    }
    const char* kind = threaded ? "elapsed" : "cpu";
    Line(threaded ? "encoder, workers" : "encoder", data.size(), encSecs, packed.size(), kind);
    Line(threaded ? "decoder, workers (output)" : "decoder (output rate)", data.size(), decSecs, plain.size(), kind);
    if (plain != data) {
      std::printf("round trip differs\n");
      return 1;
    }
    if (!threaded) {
      single = packed;
    } else if (packed != single) {
      std::printf("the workers' bytes differ from one thread's\n");
      return 1;
    }
  }
  uint64_t h = 1469598103934665603ull;  // FNV-1a of the encoder's output: equal runs give equal bytes
  for (uint8_t b : packed) h = (h ^ b) * 1099511628211ull;
  std::printf("encoder output hash %016llx\n", (unsigned long long)h);

  char dir[] = "/tmp/xform-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string d = dir;
  FILE* f = std::fopen((d + "/data").c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  auto size = [&](const char* name) {
    FILE* g = std::fopen((d + "/" + name).c_str(), "rb");
    if (!g) return size_t(0);
    std::fseek(g, 0, SEEK_END);
    size_t n = size_t(std::ftell(g));
    std::fclose(g);
    return n;
  };
  double secs = Tool("gzip -1 -c " + d + "/data > " + d + "/data.gz");
  Line("gzip -1", data.size(), secs, size("data.gz"));
  if (std::system("command -v compress >/dev/null") == 0) {
    secs = Tool("compress -b14 -c " + d + "/data > " + d + "/data.Z");
    Line("compress -b14", data.size(), secs, size("data.Z"));
    Line("compress -d (output)", data.size(), Tool("compress -dc " + d + "/data.Z > /dev/null"), data.size());
  }
  std::system(("rm -rf " + d).c_str());
  for (ModuleData* m : {xsc, xsd, xscThreads, xsdThreads}) m->send("Dspo"_fc);
  return 0;
}
