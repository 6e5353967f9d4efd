// SCSI medium changers: element status, MOVE MEDIUM, and the tapes they load.
#include "devices/devchanger.h"

#include <map>
#include <mutex>

#include "devices/devscsitape.h"
#include "spine/scsitools.h"

namespace {

constexpr uint8_t kReadElementStatus = 0xB8;
constexpr uint8_t kMoveMedium = 0xA5;
constexpr uint8_t kTransport = 1;
constexpr uint8_t kSlot = 2;
constexpr uint8_t kDrive = 4;
constexpr uint32_t kStatusRoom = 65532;
constexpr int32_t kMoveTimeout = 600000;  // ms

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }

// Guarded by gMu: what each changer's tapes were seen to hold, by changer user and tape key.
// gMu is also held through a whole load, one changer at a time.
std::mutex gMu;
std::map<std::pair<int, std::string>, DevMediumInfo> gSeen;

int Command(int user, std::vector<uint8_t> cdb, uint8_t* data, uint32_t n, int32_t timeout) {
  if (ScsiOpen(user, 0) != 0 && ScsiUsed(user) != 'd') return kErrOpenFailed;
  ScsiTransData req;
  req.user = user;
  req.timeout = timeout;
  req.dataIn = n ? 1 : 0;
  req.cdbLength = uint32_t(cdb.size());
  req.cdb = cdb.data();
  req.dataLength = n;
  req.data = n ? data : nullptr;
  req.senseLength = 18;
  int result = ScsiTrans(&req, 0);
  if (result == kScsiCheckCondition) {
    DevTapeSense s;
    DevTapeParseSense(req.sense, 64, &s);
    if (s.present && s.key == 0x06) result = ScsiTrans(&req, 0);  // a unit attention: once more
  }
  return result == 0 ? 0 : kErrReadFault;
}

int Move(int user, uint16_t picker, uint16_t from, uint16_t to) {
  return Command(user,
                 {kMoveMedium, 0, uint8_t(picker >> 8), uint8_t(picker), uint8_t(from >> 8), uint8_t(from),
                  uint8_t(to >> 8), uint8_t(to), 0, 0, 0, 0},
                 nullptr, 0, kMoveTimeout);
}

// The key a tape is remembered by: its volume tag, else the slot it lies in.
std::string Key(const DevElement& e, uint16_t slot) { return e.tag.empty() ? "@" + std::to_string(slot) : e.tag; }

}  // namespace

bool DevParseElements(const uint8_t* d, size_t n, std::vector<DevElement>* out) {
  out->clear();
  if (n < 8) return false;
  size_t end = std::min<size_t>(n, 8 + Be24(d + 5));
  for (size_t page = 8; page + 8 <= end;) {
    const uint8_t type = d[page] & 0x0F;
    const bool tags = d[page + 1] & 0x80;
    const size_t length = Be16(d + page + 2);
    const size_t pageEnd = std::min(end, page + 8 + size_t(Be24(d + page + 5)));
    if (type == 0 && length == 0) break;  // zeros where the count promised more: the end
    if (length < 12) return false;
    for (size_t at = page + 8; at + length <= pageEnd; at += length) {
      const uint8_t* e = d + at;
      DevElement el;
      el.address = Be16(e);
      el.type = type;
      el.full = e[2] & 0x01;
      el.addressValid = type == kDrive && (e[6] & 0x20);
      el.lun = e[6] & 0x07;
      el.target = e[7];
      el.sourceValid = e[9] & 0x80;
      el.source = Be16(e + 10);
      if (tags && length >= 48) {
        el.tag.assign(reinterpret_cast<const char*>(e + 12), 32);
        while (!el.tag.empty() && (el.tag.back() == ' ' || el.tag.back() == '\0')) el.tag.pop_back();
      }
      out->push_back(el);
    }
    page = pageEnd;
  }
  return true;
}

namespace {

// The elements of one type (1 to 4), each asked for by itself: not every changer answers
// all types in one reply.
int ElementsOfType(int user, uint8_t type, std::vector<DevElement>* out) {
  std::vector<uint8_t> data(kStatusRoom);
  // VOLTAG, the type, every element from address 0, the room.
  int r = Command(user,
                  {kReadElementStatus, uint8_t(0x10 | type), 0, 0, 0xFF, 0xFF, 0, uint8_t(kStatusRoom >> 16),
                   uint8_t(kStatusRoom >> 8), uint8_t(kStatusRoom), 0, 0},
                  data.data(), kStatusRoom, kMoveTimeout);
  if (r) return r;
  return DevParseElements(data.data(), data.size(), out) ? 0 : kErrCorrupt;
}

}  // namespace

int DevChangerElements(int user, uint8_t type, std::vector<DevElement>* out) {
  out->clear();
  for (uint8_t t : {kTransport, kSlot, kDrive}) {
    if (type && t != type) continue;
    std::vector<DevElement> some;
    if (int r = ElementsOfType(user, t, &some)) return r;
    for (const DevElement& e : some)
      if (e.type == t) out->push_back(e);
  }
  return 0;
}

bool DevChangerDriveFull(const DevDeviceData* d) {
  std::lock_guard lk(gMu);
  std::vector<DevElement> drives;
  if (DevChangerElements(d->changerUser, kDrive, &drives) != 0) return true;
  for (const DevElement& e : drives)
    if (e.address == d->element) return e.full;
  return true;
}

void DevChangerForget() {
  std::lock_guard lk(gMu);
  gSeen.clear();
}

int DevChangerLoad(const DevDeviceData* d, const std::function<bool(const DevMediumInfo&)>& test,
                   DevMediumInfo* info) {
  std::lock_guard lk(gMu);
  std::vector<DevElement> all;
  if (int r = DevChangerElements(d->changerUser, 0, &all)) return r;
  uint16_t picker = 0;
  const DevElement* drive = nullptr;
  std::vector<DevElement> slots;
  for (const DevElement& e : all) {
    if (e.type == kTransport && !picker) picker = e.address;
    if (e.type == kDrive && e.address == d->element) drive = &e;
    if (e.type == kSlot) slots.push_back(e);
  }
  if (!drive) return kErrNotFound;
  auto emptySlot = [&slots](uint16_t prefer, bool valid) -> DevElement* {
    for (DevElement& s : slots)
      if (valid && s.address == prefer && !s.full) return &s;
    for (DevElement& s : slots)
      if (!s.full) return &s;
    return nullptr;
  };
  // The tape in the drive goes back where it came from, remembered as it was probed.
  if (drive->full) {
    DevElement* to = emptySlot(drive->source, drive->sourceValid);
    if (!to) return kErrNotFound;  // nowhere to put it
    DevScsiTape(d->scsiUser).Unload();
    if (int r = Move(d->changerUser, picker, drive->address, to->address)) return r;
    to->full = true;
    to->tag = drive->tag;
    gSeen[{d->changerUser, Key(*to, to->address)}] = d->info;
  }
  for (DevElement& s : slots) {
    if (!s.full) continue;
    const auto key = std::make_pair(d->changerUser, Key(s, s.address));
    auto seen = gSeen.find(key);
    if (seen != gSeen.end() && !test(seen->second)) continue;
    if (int r = Move(d->changerUser, picker, s.address, drive->address)) return r;
    DevDeviceData probe = *d;
    int r = DevProbe(&probe, info);
    gSeen[key] = r == 0 ? *info : DevMediumInfo{};  // a tape not of this layout serves nothing
    if (r == 0 && test(*info)) return 0;
    DevScsiTape(d->scsiUser).Unload();
    if (int back = Move(d->changerUser, picker, drive->address, s.address)) return back;
    if (r && r != kErrCorrupt) return r;  // a foreign tape is passed over, a fault is not
  }
  *info = DevMediumInfo{};
  return kErrNotFound;
}
