// beaconcm: socket helpers that the listener, the name service and the
// connections share (module Netutil): socket addresses as text, and the
// listener-ready flag.
#pragma once

#include <cstdint>

#include "windows/winsock.h"

// Room AddressToText expects.
constexpr uint32_t kAddressTextMin = 80;

// Asks for WinSock's notices of events on the socket as message to window
// (events 0 cancels them, whatever the message). 1, or 0 for socket 0 or a
// refusal (both logged). A null window or a message 0 is reported through Debug.
int32_t MakeSocketAsynch(SOCKET s, HWND window, uint32_t events, uint32_t message);
// The address as text by its family: IP dotted (no port), IPX
// "NNNNNNNN:NNNNNNNNNNNN:SSSS" in upper-case hex as stored, AppleTalk
// "net:node:socket", NetBIOS the name up to 16 bytes. 1, or 0 with an empty
// buffer for another family. A null address or buffer, or a length below
// 80, is reported through Debug; null ones then answer 0.
int32_t AddressToText(const SOCKADDR* address, char* buffer, uint32_t length);
// The address's family (its first u16); a null address is reported through
// Debug and answers 0.
uint16_t GetAddressFamily(const SOCKADDR* address);

// The listener-ready flag: 0 when loaded; PSNetStart sets 1 once listening.
void SetListenerReady(uint32_t value);
uint32_t IsListenerReady();
// How long the IPX name query waits for answers: 3000 ms.
uint32_t GetNameQueryWait();
// Looks once at the calling thread's queue, so that messages other threads
// sent to its windows are delivered.
void PeekThreadMessages();
