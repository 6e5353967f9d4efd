// The client-side loader: opens the network service library through its one
// export, listens for the server, and echoes or drops what its connections
// bring, closing those that stay silent past their receive time-out.
// Usage: loader <library> <settings file>  (settings in LOADER.md)
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Packed from the low byte up, giving 0x44594C4F. main compares this and kVersion with the table's
// first two words before it takes any function from it.
constexpr uintptr_t kTag = 'O' | ('L' << 8) | ('Y' << 16) | (uintptr_t('D') << 24);
constexpr uintptr_t kVersion = 0x03010301;

// The operations the loader uses, by their words in the function table.
struct Porlo {
  int32_t (*NetOpen)(uintptr_t, uint32_t);
  int32_t (*NetClose)();
  int32_t (*ChkData)(int32_t, uint32_t*);
  int32_t (*ChkSpace)(int32_t, uint32_t*);
  int32_t (*DataRead)(int32_t, char*, uint32_t*);
  int32_t (*DataWrite)(int32_t, const char*, uint32_t*);
  int32_t (*RegisterName)(const int32_t*, void*, void*, char*, int32_t);
  uint32_t (*AcceptConnection)(int32_t*);
  uint32_t (*CloseConnection)(int32_t);
  uint32_t (*PSNetStart)(const uint32_t*, void*, uint32_t);
  uint32_t (*GetConnectionTimeout)(int32_t, int32_t);
  int32_t (*GetConnectionState)(int32_t);
  uint32_t (*GetTicks)();
  void (*SetLogLevel)(int32_t);
};

// The target's own type decides the cast, so neither compiler nor run time notices a wrong index
// or signature; each index in main must match the library's table.
template <typename F>
void Word(const uintptr_t* table, int word, F* out) {
  *out = reinterpret_cast<F>(table[word]);
}

struct Settings {
  std::string logFolder = ".";
  int level = 1;
  uint32_t mask = 0;
  bool echo = true;
  int threads = 4;
  uint32_t memory = 16u << 20;
  std::vector<std::string> strings;  // "<id>=<text>" lines for the library
};

// One accepted connection; mu is held by the thread working on it.
struct Conn {
  // Zero once the connection is closed. Another worker may still hold this Conn in its copy of the
  // list, and the zero tells it to skip the entry.
  int32_t id;
  std::mutex mu;
  std::string pending;  // read, not yet echoed
  uint32_t lastActive;  // ticks of the last byte read
};

// gMu guards gConns; each Conn's own fields by its mu.
std::mutex gMu;
std::list<std::shared_ptr<Conn>> gConns;
std::atomic<bool> gStop{false};
std::mutex gOutMu;  // one line at a time on stdout

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::lock_guard<std::mutex> g(gOutMu);
  va_list a;
  va_start(a, format);
  vprintf(format, a);
  va_end(a);
  putchar('\n');
  fflush(stdout);
}

bool ReadSettings(const char* path, Settings* s) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // A line without '=' becomes a key with an empty value, so an unknown bare word fails the
    // whole file.
    std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (!key.empty() && isdigit(static_cast<unsigned char>(key[0]))) {
      s->strings.push_back(line);
    } else if (key == "log") {
      s->logFolder = value;
    } else if (key == "level") {
      s->level = atoi(value.c_str());
    } else if (key == "mask") {
      unsigned a, b, c, d;
      if (sscanf(value.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
      s->mask = a | b << 8 | c << 16 | d << 24;
    } else if (key == "mode") {
      if (value != "echo" && value != "drop") return false;
      s->echo = value == "echo";
    } else if (key == "threads") {
      s->threads = atoi(value.c_str());
      if (s->threads < 1) return false;
    } else if (key == "memory") {
      s->memory = uint32_t(strtoul(value.c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  return true;
}

// Works one connection once: 1 when it did something, 0 when idle, -1 when closed.
int Serve(const Porlo& p, const Settings& s, Conn& c) {
  int did = 0;
  char buf[32768];
  // Old echo data goes out before anything new is read. With 100 bytes pending and room for 40, 60
  // stay and this pass reads nothing, so pending never outgrows one buffer, however slowly the
  // peer reads.
  if (!c.pending.empty()) {
    uint32_t room = 0;
    if (!p.ChkSpace(c.id, &room)) return -1;
    if (room) {
      uint32_t n = uint32_t(std::min<size_t>(room, c.pending.size()));
      // n goes in as the number of bytes offered and comes back as the number taken; only those
      // leave pending.
      if (!p.DataWrite(c.id, c.pending.data(), &n)) return -1;
      c.pending.erase(0, n);
      did = n ? 1 : 0;
    }
  }
  if (c.pending.empty()) {
    uint32_t count = 0;
    if (!p.ChkData(c.id, &count)) return -1;
    if (count) {
      // Bytes beyond the buffer wait for a later pass: of 50000 ready, 32768 are read now.
      uint32_t n = std::min<uint32_t>(count, sizeof buf);
      if (!p.DataRead(c.id, buf, &n)) return -1;
      if (s.echo) c.pending.assign(buf, n);
      c.lastActive = p.GetTicks();
      did = 1;
    }
  }
  if (p.GetConnectionState(c.id) != 0) return -1;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ticks. Only reads renew lastActive, so a peer that leaves its echo untaken stops being read
  // and times out too.
  if (p.GetTicks() - c.lastActive > p.GetConnectionTimeout(c.id, 2)) {
    Say("idle %d closed", c.id);
    return -1;
  }
  return did;
}

// Every worker walks all connections rather than owning some. It copies the list under gMu and
// lets go before serving, so slow library calls hold up neither main's accepts nor the other
// workers; the shared pointers keep a Conn alive after its removal from gConns.
void Worker(const Porlo& p, const Settings& s) {
  while (!gStop.load()) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> g(gMu);
      all.assign(gConns.begin(), gConns.end());
    }
    bool busy = false;
    for (auto& c : all) {
      // A connection another worker is serving is skipped, not waited for; the next round comes
      // back to it.
      std::unique_lock<std::mutex> g(c->mu, std::try_to_lock);
      if (!g.owns_lock() || c->id == 0) continue;
      int r = Serve(p, s, *c);
      if (r < 0) {
        Say("peer %d closed", c->id);
        p.CloseConnection(c->id);
        // Cleared while c->mu is still held, so no other worker can use the closed id.
        c->id = 0;
        // gMu is taken here inside c->mu. Code holding gMu must therefore not wait for a Conn's
        // mu, or the two could deadlock.
        std::lock_guard<std::mutex> l(gMu);
        gConns.remove(c);
      }
      busy |= r > 0;
    }
    // Sleeps only after a round in which no connection moved data, so busy traffic is not slowed
    // and an idle loader does not spin.
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Only sets the flag; the loops in main and Worker notice it on their next turn, and main does the
// shutdown outside the handler.
void OnSignal(int) { gStop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: loader <library> <settings file>\n");
    return 2;
  }
  Settings s;
  if (!ReadSettings(argv[2], &s)) {
    fprintf(stderr, "loader: the settings file %s cannot be read\n", argv[2]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "loader: %s\n", dlerror());
    return 3;
  }
  auto* export_ = static_cast<const uintptr_t*>(dlsym(lib, "PorloTable"));
  // The export is a pair of words: the table's address, then a number that must be 1. The null
  // test comes first so that nothing is read through a missing export.
  const uintptr_t* table = export_ ? reinterpret_cast<const uintptr_t*>(export_[0]) : nullptr;
  if (!table || export_[1] != 1 || table[0] != kTag || table[1] != kVersion) {
    fprintf(stderr, "loader: %s is not the network service library\n", argv[1]);
    return 3;
  }
  // The Linux library's settings: its string table and its log folder.
  auto setStrings = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "_Z13SetStringFilePKc"));
  // These are C++ functions outside the table, found by their mangled names; changing their
  // parameter types in the library would change the names and make this lookup fail.
  auto setLogFolder = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "_Z12SetLogFolderPKc"));
  if (!setStrings || !setLogFolder) {
    fprintf(stderr, "loader: the library takes no settings\n");
    return 3;
  }
  std::string stringsFile = s.logFolder + "/loader-strings.txt";
  {
    // The inner block closes the stream, and so flushes it, before the library is given the file's
    // name.
    std::ofstream f(stringsFile);
    for (const auto& l : s.strings) f << l << "\n";
    if (!f) {
      fprintf(stderr, "loader: %s cannot be written\n", stringsFile.c_str());
      return 2;
    }
  }
  if (!setStrings(stringsFile.c_str())) {
    fprintf(stderr, "loader: the library refused the strings of %s\n", argv[2]);
    return 2;
  }
  setLogFolder(s.logFolder.c_str());

  Porlo p;
  Word(table, 6, &p.NetOpen);
  Word(table, 7, &p.NetClose);
  Word(table, 8, &p.ChkData);
  Word(table, 9, &p.ChkSpace);
  Word(table, 10, &p.DataRead);
  Word(table, 11, &p.DataWrite);
  Word(table, 24, &p.RegisterName);
  Word(table, 27, &p.AcceptConnection);
  Word(table, 28, &p.CloseConnection);
  Word(table, 30, &p.PSNetStart);
  Word(table, 31, &p.GetConnectionTimeout);
  Word(table, 33, &p.GetConnectionState);
  Word(table, 35, &p.GetTicks);
  Word(table, 50, &p.SetLogLevel);

  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  p.SetLogLevel(s.level);
  if (!p.NetOpen(uintptr_t(getpid()), s.memory)) {
    fprintf(stderr, "loader: NetOpen failed\n");
    return 4;
  }
  const uint32_t families[] = {2, 0};
  // From here on a failure must also undo NetOpen. Exit status 2 means usage or settings, 3 the
  // library and 4 the network.
  if (!p.PSNetStart(families, nullptr, s.mask)) {
    fprintf(stderr, "loader: no address to listen on\n");
    p.NetClose();
    return 4;
  }
  const int32_t nameFamilies[] = {2, 0};
  // The caller block travels with every name packet; the library refuses a null one.
  char name[64] = "KESTRUM", block[32] = "loader", text[256] = {};
  // A failed registration is only reported; the loader still accepts connections.
  Say("listening; name registration %s",
      p.RegisterName(nameFamilies, name, block, text, 0) ? "started" : "not available");

  std::vector<std::thread> workers;
  // Workers hold references to main's p and s, so they must be joined before main returns.
  for (int i = 0; i < s.threads; ++i) workers.emplace_back(Worker, std::cref(p), std::cref(s));
  while (!gStop.load()) {
    int32_t id = 0;
    if (p.AcceptConnection(&id) && id) {
      auto c = std::make_shared<Conn>();
      c->id = id;
      // Set before the Conn joins the list, since a worker may measure its idle time at once.
      c->lastActive = p.GetTicks();
      Say("peer %d accepted", id);
      std::lock_guard<std::mutex> g(gMu);
      gConns.push_back(c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Workers finish their current round before NetClose, so none calls into a closed library.
  for (auto& t : workers) t.join();
  p.NetClose();
  Say("stopped");
  return 0;
}
