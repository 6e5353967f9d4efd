// Program state, host hooks and user login.
#pragma once

#include <cstdint>

#include "footing/footing.h"

class TFolderLoc;

// ---- Program state: each setter answers the old value ----
int SPSetAutoLaunched(int v);
int SPGetAutoLaunched();
int SPSetAutoRun(int v);
int SPGetAutoRun();
int SPSetDestroyed(int v);
int SPGetDestroyed();
int SPSetErrorStop(int v);
int SPGetErrorStop();
int SPSetExecution(int v);
int SPGetExecution();
int SPSetExecCount(int delta);  // adds delta
int SPGetExecCount();
int SPSetProtect(int v);
int SPGetProtect();
// Quit state: 0 running, 1 asking, -1 stopping, -2 operation threads ended, -3 exiting.
int SPSetQuitting(int v);
int SPGetQuitting();
int SPSetTrackStats(int v);
int SPGetTrackStats();
TString SPSetAppName(const TString& name);
TString SPGetAppName();
// The application's folder (the settings folder), for the program's own files in
// it: as footing's file calls name it (path) and as the volumes' file calls name it
// (volumePath, "X:\..."); each empty while there is none. The host sets them only
// while it holds the folder's instance lock, so what the program keeps there
// belongs to this instance alone.
void SPSetAppFolder(const TString& path, const TString& volumePath);
TString SPGetAppFolder();
TString SPGetAppVolumeFolder();

// ---- Host hooks: an unset hook answers -701 (0 where noted) ----
constexpr int kErrNoHook = -701;
constexpr int kErrLoginNeeded = -702;

using ProgAskLoginFn = int (*)(int mode);
using ProgGetOptionFn = int (*)(unsigned key);
using ProgGetOptionBlockFn = int (*)(unsigned key, void* buffer, int size);
using ProgSizeOptionBlockFn = int (*)(unsigned key);
using ProgGetOptRefFn = intptr_t (*)(int index);
using ProgLoadBlockFn = int (*)(int id, void* buffer, int size);
using ProgSaveBlockFn = int (*)(int id, const void* buffer, int size);
using ProgSizeBlockFn = int (*)(int id);
using WindModalFn = int (*)();
using WindAllCloseFn = int (*)(int reason, int mode);
using LogShowFn = void (*)(int show);
using DialogOpenFileFn = int (*)(unsigned flags, TString*, TString*, TFolderLoc*, TFileLoc*, TString*);
using DialogSaveFileFn = int (*)(unsigned flags, TString*, TString*, TFolderLoc*, TString*);

void HookProgAskLogin(ProgAskLoginFn fn);
void HookProgGetOption(ProgGetOptionFn fn);
void HookProgGetOptionBlock(ProgGetOptionBlockFn fn);
void HookProgSizeOptionBlock(ProgSizeOptionBlockFn fn);
void HookProgGetOptRef(ProgGetOptRefFn fn);
void HookProgLoadBlock(ProgLoadBlockFn fn);
void HookProgSaveBlock(ProgSaveBlockFn fn);
void HookProgSizeBlock(ProgSizeBlockFn fn);
void HookWindModal(WindModalFn fn);
void HookWindAllClose(WindAllCloseFn fn);
void HookLogShow(LogShowFn fn);
void HookDialogOpenFile(DialogOpenFileFn fn);
void HookDialogSaveFile(DialogSaveFileFn fn);

// mode 1: -702 when login protection is on, 0 when off; mode 0: prompt, 0 when logged in.
int ProgAskLogin(int mode);
int ProgGetOption(unsigned key);  // 0 without a host
int ProgGetOptionBlock(unsigned key, void* buffer, int size);
int ProgSizeOptionBlock(unsigned key);  // byte count, negative for an error
intptr_t ProgGetOptRef(int index);       // 0 without a host
int ProgLoadBlock(int id, void* buffer, int size);
int ProgSaveBlock(int id, const void* buffer, int size);
int ProgSizeBlock(int id);
int WindModal();                       // 0 without a hook
int WindAllClose(int reason, int mode);  // nonzero: a window refused; 0 without a hook
void LogShow(int show);
int DialogOpenFile(unsigned flags, TString* a, TString* b, TFolderLoc* f, TFileLoc* l, TString* c);
int DialogSaveFile(unsigned flags, TString* a, TString* b, TFolderLoc* f, TString* c);
// Block forms: size by the size hook, then fill (or save) the memory.
int ProgGetOptionBlock(unsigned key, TMemory* memory);
int ProgLoadBlock(int id, TMemory* memory);
int ProgSaveBlock(int id, const TMemory* memory);

// ---- User login ----
extern "C" unsigned UserLoggedIn;
int UserTstProtect();  // 1 when login protection is on
// Makes sure a user is logged in: 0, -702 (another thread's attempt failed),
// -701 (called again from inside the prompt) or the prompt's own failure.
int UserLogin();
int UserTstLogin();    // waits for a running attempt; 1 when logged in or unprotected
void UserLogout();
int UserOK();          // 1 when the current task may interact with the user
void UserSetInteract(int value, unsigned table);
int UserGetInteract();
// 1 while a failed attempt or a logout wants the next user input to ask again.
int UserLoginNeeded();
