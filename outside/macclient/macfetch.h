// "RfsFetch" 'FFet' of the simulated Mac client: the files the server asks for,
// each sent as its information, its data fork and then its resource fork from
// the position asked, and the backup dates it stamps (PROTOCOL.md).
#pragma once

#include <cstdint>

#include "macclient/macservice.h"

constexpr size_t kMacStampSize = 40;  // RFStampData
constexpr size_t kMacFileBeginSize = 204;  // RFFileBegin

// Serves the command's messages on volume v until 'Stop': 0, a Mac code that
// ends the command (-50 for a message of another tag or size), kMacAborted
// or kMacEnded. A file's own failure travels in its 'RdEd' and the command
// goes on.
int32_t MacFetch(MacLink& link, const MacConfig& conf, const MacVolume& v, MacLogFn log);
