// The server's keys and the links of a client connection.
#include "network/netlinks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "hostio/endian.h"
#include "network/netfind.h"
#include "spine/debuglog.h"
#include "spine/progstate.h"

namespace {

// The server's key and certificate. Guarded by gKeysLock, held only to read or
// replace the pointer: a connect holds its own reference, so keys loaded anew
// meanwhile free the old ones when it ends.
std::mutex gKeysLock;
std::shared_ptr<const ClKeys> gKeys;

constexpr uint32_t kWaitOption = "NtWt"_fc;
constexpr int kWaitDefault = 60000;
constexpr int kFindWait = 6000;  // the longest wait for a name's answer

}  // namespace

int NetKeysLoad(const std::string& settingsFolder, std::string* why) {
  ClKeys* keys = nullptr;
  std::string reason;
  if (const int r = ClKeysLoad(settingsFolder, &keys, &reason)) {
    const TString text = TString::FromUtf8(reason);
    DebugLogf(0x802, "NetKeysLoad: %s", &text);
    if (why) *why = reason;
    return r;
  }
  std::shared_ptr<const ClKeys> loaded(keys, [](const ClKeys* k) { ClKeysFree(const_cast<ClKeys*>(k)); });
  std::lock_guard<std::mutex> hold(gKeysLock);
  gKeys.swap(loaded);
  return 0;
}

std::string NetServerFingerprint() {
  std::shared_ptr<const ClKeys> keys;
  {
    std::lock_guard<std::mutex> hold(gKeysLock);
    keys = gKeys;
  }
  return keys ? ClKeysFingerprint(keys.get()) : std::string();
}

int NetWaitLimit() {
  const int ms = ProgGetOption(kWaitOption);
  return ms > 0 ? ms : kWaitDefault;
}

int NetLinkTake(NetLinks* links, NetLink** out) {
  {
    std::lock_guard<std::mutex> hold(links->lock);
    for (NetLink* l : links->all)
      if (!l->busy) {
        l->busy = true;
        *out = l;
        return 0;
      }
  }
  ClLink* link = nullptr;
  std::string why;
  int r = kClNotPaired;
  // A station found by name is looked up afresh for every new link.
  NetEndpoint at = links->endpoint;
  bool found = true;
  if (at.address.empty()) {
    r = NetFindByName(at.name, std::min(NetWaitLimit(), kFindWait), &at.address, &at.port, &why);
    found = r == 0;
    if (!found) at.address = "(" + at.name + ")";
  }
  if (found) {
    r = kClNotPaired;
    std::shared_ptr<const ClKeys> keys;
    {
      std::lock_guard<std::mutex> hold(gKeysLock);
      keys = gKeys;
    }
    if (keys)
      r = ClConnect(keys.get(), at.address, at.port, at.fingerprint, NetWaitLimit(), &link, &why);
    else
      why = "the server has no key";
  }
  if (r) {
    // %s takes a TString.
    const TString address = TString::FromUtf8(at.address), client = TString::FromUtf8(at.fingerprint),
                  text = TString::FromUtf8(why);
    DebugLogf(0x803, "NetLinkTake: %s:%~d, client %s: %s", &address, at.port, &client, &text);
    return r;
  }
  auto* l = new NetLink{link, true};
  std::lock_guard<std::mutex> hold(links->lock);
  links->all.push_back(l);
  *out = l;
  return 0;
}

void NetLinkGive(NetLinks* links, NetLink* link, bool broken) {
  std::lock_guard<std::mutex> hold(links->lock);
  link->busy = false;
  if (!broken) return;
  ClClose(link->link);
  links->all.erase(std::find(links->all.begin(), links->all.end(), link));
  delete link;
}

void NetLinksCloseIdle(NetLinks* links) {
  std::lock_guard<std::mutex> hold(links->lock);
  auto keep = links->all.begin();
  for (NetLink* l : links->all) {
    if (l->busy) {
      *keep++ = l;
    } else {
      ClClose(l->link);
      delete l;
    }
  }
  links->all.erase(keep, links->all.end());
}

void NetLinksCloseAll(NetLinks* links) {
  std::lock_guard<std::mutex> hold(links->lock);
  for (NetLink* l : links->all) {
    ClClose(l->link);
    delete l;
  }
  links->all.clear();
}

void NetFramePut(uint8_t* header, uint32_t kind, uint32_t selector, uint32_t length) {
  std::memset(header, 0, kNetFrameHeader);
  hostio::PutLE32(header, kind);
  hostio::PutLE32(header + 8, selector);
  hostio::PutLE32(header + 12, length);
}

int NetFrameSend(ClLink* link, uint32_t kind, uint32_t selector, const void* body, uint32_t length, int limitMs) {
  // Header and body in one write: one record reaches the client.
  std::string frame(kNetFrameHeader, '\0');
  NetFramePut(reinterpret_cast<uint8_t*>(frame.data()), kind, selector, length);
  if (length) frame.append(static_cast<const char*>(body), length);
  return ClSend(link, frame.data(), frame.size(), limitMs);
}
