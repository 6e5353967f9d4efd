// The settings folder as the program's application folder: one program instance
// per folder, held by a lock file in it, and the folder's Windows path.
#pragma once

#include <string>

constexpr int kInstanceTaken = -1020;  // another process holds the folder's lock

// Takes the lock of folder dir (flock on dir/kestrum.lock, made when missing): the
// descriptor that holds it until it is closed or the process ends, kInstanceTaken,
// or -36 when the lock file cannot be opened.
int HostLockInstance(const std::string& dir);
// The Windows path of the Linux folder dir under the drive table's nearest drive
// ("X:\a\b"), or "" when no drive holds it or it does not exist.
std::u16string HostWindowsPath(const std::string& dir);
// The Linux path a Windows path ("X:\a\b", a trailing separator allowed) maps to,
// or "" when no drive of the table holds it.
std::string HostLinuxPath(std::u16string path);
