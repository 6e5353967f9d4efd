// The device-setup face: the device interfaces of the CD-ROM, tape and changer
// classes over the backend in use.
#include <cstdio>
#include <string>
#include <vector>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace {

// Turns each byte into one UTF-16 unit without decoding, so it suits ASCII text only.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Inquiry text at from, n bytes, trailing blanks cut and inner ones as '_'.
std::string field(const std::vector<uint8_t>& inq, size_t from, size_t n) {
  std::string s;
  // Bytes outside 0x21 to 0x7E count as blanks, so NUL padding is trimmed like spaces. Inquiry
  // data that ends early gives a shorter or empty field.
  for (size_t i = from; i < from + n && i < inq.size(); ++i) s += (inq[i] >= 0x21 && inq[i] < 0x7F) ? char(inq[i]) : ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

}  // namespace

int ScsiPnpListInterfaces(int classKind, std::vector<ScsiPnpInterface>* out) {
  struct Class {
    int kind;
    const char* guid;
    const char* name;
  };
  static const Class kClasses[] = {{kScsiClassCd, "{4D36E965-E325-11CE-BFC1-08002BE10318}", "CdRom"},
                                   {kScsiClassTape, "{6D807884-7D21-11CF-801C-08002BE10318}", "Sequential"},
                                   {kScsiClassChanger, "{CE5939AE-EBDE-11D0-B181-0000F8753EC4}", "Changer"}};
  out->clear();
  const Class* c = nullptr;
  for (const Class& k : kClasses)
    if (k.kind == classKind) c = &k;
  // An unknown kind answers 0 with the list already emptied.
  if (!c) return 0;
  std::vector<ScsiDeviceSpec> devices;
  ScsiGetBackend()->Devices(&devices);
  int count = 0;
  for (const ScsiDeviceSpec& d : devices) {
    // The class number plays no part here: every claimed unit of the kind is listed, in the
    // backend's order.
    if (!d.claimed || d.classKind != classKind) continue;
    ++count;
    std::string hctl = std::to_string(d.port) + ":" + std::to_string(d.bus) + ":" + std::to_string(d.target) + ":" +
                       std::to_string(d.lun);
    std::string enumerator = d.pnpBus == 4 ? "USBSTOR" : d.pnpBus == 3 ? "SBP2" : "SCSI";
    char number[16];
    std::snprintf(number, sizeof number, "%04d", d.classNumber);
    ScsiPnpInterface i;
    i.path = u"\\\\?\\scsi#" + wide(hctl);
    i.enumerator = wide(enumerator);
    // Vendor, product and revision sit at bytes 8, 16 and 32 of the inquiry data. The LUN is
    // appended to the bus device's name because several units can hang from one device: instance
    // "1-2" with LUN 1 ends in "1-2&1". Without an instance the address stands in, as in
    // "2:0:4:0".
    i.instanceId = wide(enumerator + "\\" + c->name + "&Ven_" + field(d.inquiry, 8, 8) + "&Prod_" +
                        field(d.inquiry, 16, 16) + "&Rev_" + field(d.inquiry, 32, 4) + "\\" +
                        (d.instance.empty() ? hctl : d.instance + "&" + std::to_string(d.lun)));
    i.classGuid = wide(c->guid);
    // Class number 3 ends the key in "\0003".
    i.driverKey = i.classGuid + u"\\" + wide(number);
    out->push_back(std::move(i));
  }
  return count;
}
