// The deferral the client's user chose: the file "deferral" of clientd's
// settings folder (COUNTDOWN.md), written by `clientd --defer` and tallyprog.
#pragma once

#include <cstdint>
#include <string>

constexpr char kCdDeferralFile[] = "deferral";
constexpr int64_t kCdDeferralMaxMinutes = 44640;  // 31 days

// Defers backups by minutes from now (0 clears the deferral), saving the file
// atomically: 0, or -1 with why.
int CdDeferralSet(const std::string& folder, int64_t minutes, std::string* why);
// The minutes left of the deferral, rounded up: 0 when none is in force (no
// file, one of another form, or one that has run out).
int64_t CdDeferralLeft(const std::string& folder);
