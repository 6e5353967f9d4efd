// The client station's stored record; the layout is STATION.md's.
#include "network/netstation.h"

#include <arpa/inet.h>

#include <cstring>

#include "hostio/endian.h"

namespace {

// Put and Get mirror each other over one flat little-endian record: a fixed part of 104 bytes,
// then the name in UTF-16 units. Both apply the same checks, and a record with another version
// number is refused whole, so a changed layout needs a new number.
constexpr uint32_t kVersion = 1;
constexpr size_t kAddressBytes = 46;  // the longest numeric IPv6 text and its NUL
constexpr int kFingerprintBytes = 32;

// Offsets of the fields.
constexpr size_t kAtVersion = 0, kAtPort = 4, kAtFingerprint = 8, kAtIdentity = 40, kAtAddress = 56,
                 kAtNameLength = 102, kAtName = kNetStationFixed;
// Ties the offsets together: 56 + 46 = 102 for the name's length, and its two bytes end at 104,
// where the name starts.
static_assert(kAtAddress + kAddressBytes == kAtNameLength && kAtNameLength + 2 == kAtName);

// Parses the text without any name lookup and drops the binary result. The size limit leaves room
// for the NUL in the field.
bool NumericAddress(const std::string& a) {
  if (a.empty() || a.size() >= kAddressBytes) return false;
  uint8_t any[16];
  return inet_pton(AF_INET, a.c_str(), any) == 1 || inet_pton(AF_INET6, a.c_str(), any) == 1;
}

// Uppercase answers -1 like any other stray character, so each fingerprint has just one accepted
// text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool FingerprintBytes(const std::string& hex, uint8_t out[kFingerprintBytes]) {
  if (hex.size() != 2 * kFingerprintBytes) return false;
  for (int i = 0; i < kFingerprintBytes; ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "a7" gives 10 << 4 | 7, the byte 0xa7.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

std::string FingerprintText(const uint8_t in[kFingerprintBytes]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < kFingerprintBytes; ++i) {
    hex += kDigits[in[i] >> 4];
    hex += kDigits[in[i] & 15];
  }
  return hex;
}

}  // namespace

bool NetStationPut(const NetStation& s, std::vector<uint8_t>* out) {
  const NetEndpoint& e = s.endpoint;
  uint8_t fingerprint[kFingerprintBytes];
  // A station found by its name has neither address nor port.
  const bool byName = e.address.empty() && e.port == 0 && s.name.Length() > 0;
  if (s.name.Length() > size_t(kNetStationNameMax) ||
      (!byName && (e.port < 1 || e.port > 65535 || !NumericAddress(e.address))) ||
      !FingerprintBytes(e.fingerprint, fingerprint))
    return false;
  // The zero fill matters: Get refuses a record unless the two bytes after the port and the
  // address field's tail are zero.
  std::vector<uint8_t> rec(kAtName + 2 * s.name.Length(), 0);
  hostio::PutLE32(rec.data() + kAtVersion, kVersion);
  hostio::PutLE16(rec.data() + kAtPort, uint16_t(e.port));
  std::memcpy(rec.data() + kAtFingerprint, fingerprint, sizeof fingerprint);
  std::memcpy(rec.data() + kAtIdentity, s.identity, sizeof s.identity);
  std::memcpy(rec.data() + kAtAddress, e.address.data(), e.address.size());
  hostio::PutLE16(rec.data() + kAtNameLength, uint16_t(s.name.Length()));
  for (size_t i = 0; i < s.name.Length(); ++i) hostio::PutLE16(rec.data() + kAtName + 2 * i, s.name.GetBuffer()[i]);
  *out = std::move(rec);
  return true;
}

bool NetStationGet(const uint8_t* bytes, size_t size, NetStation* out) {
  // The size is tested first, since the reads after it need the whole fixed part.
  if (size < kAtName || hostio::GetLE32(bytes + kAtVersion) != kVersion || bytes[kAtPort + 2] || bytes[kAtPort + 3])
    return false;
  const size_t units = hostio::GetLE16(bytes + kAtNameLength);
  // The size must match exactly: 5 units need 104 + 10 = 114 bytes, so a caller strips any padding
  // first.
  if (units > size_t(kNetStationNameMax) || size != kAtName + 2 * units) return false;
  const auto* address = reinterpret_cast<const char*>(bytes + kAtAddress);
  // Bounded because a damaged field may hold no NUL; its length is then 46, which NumericAddress
  // refuses.
  const size_t addressLength = strnlen(address, kAddressBytes);
  // The address ends at its NUL, and the rest of its field is NULs too.
  for (size_t i = addressLength; i < kAddressBytes; ++i)
    if (address[i]) return false;
  NetStation s;
  s.endpoint.address.assign(address, addressLength);
  s.endpoint.port = hostio::GetLE16(bytes + kAtPort);
  s.endpoint.fingerprint = FingerprintText(bytes + kAtFingerprint);
  const bool byName = s.endpoint.address.empty() && s.endpoint.port == 0 && units > 0;
  // An empty address with a port, or an address with port 0, is refused even when the record has a
  // name.
  if (!byName && (s.endpoint.port == 0 || !NumericAddress(s.endpoint.address))) return false;
  std::memcpy(s.identity, bytes + kAtIdentity, sizeof s.identity);
  std::u16string name(units, u'\0');
  for (size_t i = 0; i < units; ++i) name[i] = char16_t(hostio::GetLE16(bytes + kAtName + 2 * i));
  s.name = TString(std::move(name));
  *out = std::move(s);
  return true;
}
