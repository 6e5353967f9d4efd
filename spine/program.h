// Program entry, start-up and shut-down, and plug-in loading.
#pragma once

#include "spine/objects.h"

// The entry the host calls once its libraries are loaded and its hooks set.
// Answers -1 when the environment is unusable, the code that stopped start-up,
// or 0 after an orderly quit.
extern "C" int Spine(int unused);

// Asks the program to end (bit 0x100: forced, the session is ending).
// 1 when it is, now or already, stopping; 0 when it is not.
int Quit(int flags);

// Start routine of the "Quit handler thread", and its counterpart.
intptr_t QuitWindowStart(const intptr_t* words);
void QuitWindowEnd();

// Loads the plug-in library at loc: 0, or the loader's error. A library asked for
// again answers what its classes store on 'DyRo'.
int ExtLoadFile(const TFileLoc* loc);
