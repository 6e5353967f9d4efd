// kestrum_faketape: the kestrum program itself (kestrum.cpp, its main renamed) on the
// transport's fake backend, for tests that need a drive to fail on cue: a changer
// (target 2) of TapeDouble (devices/tests/scsitapedouble.h) and its tape drive
// (target 1, "Tape 1"). Its tapes live in memory while it runs and in a file between
// runs. The environment:
//   KESTRUM_FAKE_TAPES       the tapes' file (none: no fake; the program as built)
//   KESTRUM_FAKE_SLOTS       slots of blank tapes when that file does not exist yet
//   KESTRUM_FAKE_WARN        data bytes on a tape past which a write meets the early warning
//   KESTRUM_FAKE_FAIL_WRITE  the n-th WRITE(6) of this run fails with a medium error
// The tapes' file is faketapes.h's; a tape still in the drive at the end is written as
// back in the slot it came from.
#define main KestrumMain
#include "kestrum.cpp"
#undef main

#include <filesystem>

#include "devices/tests/scsitapedouble.h"
#include "faketapes.h"

namespace {

bool LoadTapes(const std::string& path, TapeDouble* fake) {
  std::vector<FakeSlot> slots;
  if (!FakeTapesRead(path, &slots)) return false;
  fake->AddChanger(int(slots.size()));
  std::lock_guard lk(fake->mu);
  for (size_t i = 0; i < slots.size(); ++i) {
    fake->slotFull[i] = slots[i].full;
    fake->slotTags[i] = slots[i].tag;
    for (FakeRecord& r : slots[i].tape) fake->slotTapes[i].push_back({r.mark, std::move(r.data)});
  }
  return true;
}

bool SaveTapes(const std::string& path, TapeDouble* fake) {
  std::lock_guard lk(fake->mu);
  if (fake->present && fake->driveSource >= 0) {
    const size_t i = size_t(fake->driveSource);
    fake->slotTapes[i] = std::move(fake->tape);
    fake->slotFull[i] = true;
    fake->slotTags[i] = fake->driveTag;
    fake->present = false;
  }
  std::vector<FakeSlot> slots(fake->slotTapes.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].full = fake->slotFull[i];
    slots[i].tag = fake->slotTags[i];
    for (TapeDouble::Record& r : fake->slotTapes[i]) slots[i].tape.push_back({r.mark, std::move(r.data)});
  }
  return FakeTapesWrite(path, slots);
}

long long EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tapes = std::getenv("KESTRUM_FAKE_TAPES");
  if (!tapes || !*tapes) return KestrumMain(argc, argv);
  TapeDouble fake;
  if (!LoadTapes(tapes, &fake)) {
    if (std::filesystem::exists(tapes)) {
      std::fprintf(stderr, "kestrum_faketape: %s cannot be read\n", tapes);
      return 1;
    }
    fake.AddChanger(int(EnvNumber("KESTRUM_FAKE_SLOTS")));
  }
  {
    std::lock_guard lk(fake.mu);
    if (const long long warn = EnvNumber("KESTRUM_FAKE_WARN")) fake.earlyWarning = uint64_t(warn);
    fake.failWriteIn = int(EnvNumber("KESTRUM_FAKE_FAIL_WRITE"));
  }
  ScsiSetBackend(&fake);
  const int status = KestrumMain(argc, argv);
  ScsiSetBackend(nullptr);
  if (!SaveTapes(tapes, &fake)) {
    std::fprintf(stderr, "kestrum_faketape: %s cannot be written\n", tapes);
    return 1;
  }
  return status;
}
