// The settings store: options, option blocks, stored blocks and the login
// password, kept as files in the settings folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

constexpr int kStoreIOError = -36;   // a file could not be read or written
constexpr int kStoreNotFound = -43;  // no such option block or block
constexpr int kStoreBadParam = -50;  // a buffer too small, a negative size, no folder

// Makes folder dir if missing (one level, mode 0700). 0, or kStoreIOError.
int StoreMakeFolder(const std::string& dir);
// Replaces dir/name (made with mode) by way of a temporary file in dir, made when
// missing: 0, or kStoreIOError with errno saying why.
int StoreWriteFile(const std::string& dir, const std::string& name, const void* data, size_t size,
                   mode_t mode = 0600);
// 0 when dir is a folder that group and others cannot write; else kStoreBadParam
// with errno (EPERM when others could write it).
int StoreCheckFolder(const std::string& dir);
// Serves the store from folder dir, which must pass StoreCheckFolder; "" closes
// it. 0 or kStoreBadParam.
int StoreOpen(const std::string& dir);
// The folder served, or "" when closed.
std::string StoreFolder();

// The int option of a four-char key from options.txt ("KEY value" lines); when absent,
// the host's default ('LAhd' 24), else 0.
int StoreGetOption(unsigned key);
// Byte count of option block key (options/<hex key>.bin), or a negative code.
int StoreSizeOptionBlock(unsigned key);
// Copies option block key into buffer: its byte count, or a negative code
// (kStoreBadParam, nothing copied, when it does not fit).
int StoreGetOptionBlock(unsigned key, void* buffer, int size);
// Option references: none yet, always 0.
intptr_t StoreGetOptRef(int index);
// The same for blocks by id (blocks/<id>.bin).
int StoreSizeBlock(int id);
int StoreLoadBlock(int id, void* buffer, int size);
// Replaces block id atomically: 0, or a negative code with the old contents kept.
int StoreSaveBlock(int id, const void* buffer, int size);

// The path of a block or option block file, made from the number alone.
std::string StoreBlockPath(int id);
std::string StoreOptionBlockPath(unsigned key);

// Login: mode 1 answers -702 when options.txt sets "LogP 1" or exists but cannot
// be read (not a file, over 1 MiB), else 0; mode 0
// asks for the password and answers 0 when it matches the stored hash, else -702.
int StoreAskLogin(int mode);
// Stores a salted hash of password (never the password): 0 or a negative code.
int StoreSetPassword(const std::string& password);

// Test seams. The write step of saves (write(2) by default; null restores it).
using StoreWriteFn = ssize_t (*)(int fd, const void* data, size_t size);
void StoreSetWriter(StoreWriteFn fn);
// Reads the password typed by the user: false when none could be read (null restores
// the terminal prompt).
using StoreReadPasswordFn = bool (*)(std::string* out);
void StoreSetPasswordReader(StoreReadPasswordFn fn);
