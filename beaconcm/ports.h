// beaconcm: the listen ports of the settings (module Ports). One slot per
// family holds its port in network byte order as a 32-bit number: the last
// two bytes in memory are the u16 a socket address needs. Guarded by the
// ports lock (a spin lock never held with another).
#pragma once

#include <cstdint>

// Loads strings 3004 (IP), 3005 (IPX) and 3006 (AppleTalk) and stores their
// decimal values in network byte order; a missing string is logged and gives 0.
void InitializeServerPorts();
// 1 with the slot of family 2, 6, 17 or 16 (NetBIOS is never set: 0); 0 for
// another family. A null out place is reported through Debug and answers 0.
int32_t GetServerPort(int32_t family, uint32_t* value);
// 1 after storing value in the family's slot; 0 for another family.
int32_t SetServerPort(int32_t family, uint32_t value);
// The u16 port in network byte order held in a slot value.
uint16_t ServerPortOfSlot(uint32_t slot);
