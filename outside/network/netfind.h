// Finding a client station by its name: a lookup sent to the name service's
// group, answered by the client that holds the name with the address its
// daemon listens on (FIND.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/network.h"

constexpr char kNetFindGroup[] = "224.1.0.38";
constexpr int kNetFindPort = 497;  // the name port; host option 'NtNP' overrides it
constexpr size_t kNetFindPacket = 196;

// The lookup of name (its first 32 bytes) answered to ip:port (IPv4 text).
std::vector<uint8_t> NetFindRequest(const std::string& name, const std::string& ip, uint16_t port,
                                    uint32_t instance);
// Reads an answer to a lookup of name: true with *ip and *port (the reply
// address) for a lookup answer of that name, else false.
bool NetFindAnswer(const uint8_t* bytes, size_t size, const std::string& name, std::string* ip, int* port);
// Sends the lookup of name to group:port and waits up to ms for its answer: 0
// with *ip and *port, kClUnreachable when nobody answers (why says so), or
// kClUnreachable with why when no socket can send to the group.
int NetFindStation(const std::string& name, const std::string& group, int port, int ms, std::string* ip,
                   int* outPort, std::string* why);
// NetFindStation on the group and the name port the host's options give.
int NetFindByName(const std::string& name, int ms, std::string* ip, int* port, std::string* why);
