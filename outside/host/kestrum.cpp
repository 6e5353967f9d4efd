// kestrum: the host program. Loads the plug-ins beside it, builds their
// classes and shows the object system at work.
#include <cstdio>
#include <string>

#include "spine/debuglog.h"
#include "spine/kernel.h"

namespace {

std::string folderOf(const char* path) {
  std::string p = path;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string sigText(uint32_t sig) {
  return {char(sig >> 24), char(sig >> 16), char(sig >> 8), char(sig)};
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  std::string dir = folderOf(argv[0]);
  // The tally plug-in loads first: its parent class does not exist yet.
  for (const char* name : {"kst_tally.so", "kst_counter.so"}) {
    std::string path = dir + "/" + name;
    if (DLLoadLib(path.c_str()) != 0) {
      std::fprintf(stderr, "kestrum: cannot load %s\n", path.c_str());
      return 1;
    }
    std::printf("loaded %s\n", name);
  }
  ModMain();

  ClassData* tally = SpineLookup("@Tly"_fc);
  ClassData* counter = SpineLookup("@Cnt"_fc);
  if (!tally || !counter) {
    std::fprintf(stderr, "kestrum: plug-in classes were not built\n");
    return 1;
  }
  std::printf("class '%s' derives from '%s'; metaclass '%s'\n", sigText(tally->sig).c_str(),
              sigText(tally->superclass->sig).c_str(), sigText(tally->cls->sig).c_str());

  auto* t = FromWord<ModuleData*>(tally->send("New "_fc));
  for (int n : {5, 7, 30}) std::printf("'Add ' %d -> %ld\n", n, long(t->send("Add "_fc, n)));
  std::printf("'Get ' -> %ld, 'Adds' -> %ld\n", long(t->send("Get "_fc)), long(t->send("Adds"_fc)));
  std::printf("'Nope' (undefined) -> %ld\n", long(t->send("Nope"_fc)));

  t->send("poAd"_fc, "Demo"_fc);
  TransPost("Demo"_fc, "Add "_fc, 100);
  std::printf("posted 'Add ' 100 to pool 'Demo': total still %ld\n", long(t->send("Get "_fc)));
  Thread()->spineQFlush();
  std::printf("after serving the queue: total %ld\n", long(t->send("Get "_fc)));

  t->send("Dspo"_fc);
  std::printf("disposed; done\n");
  return 0;
}
