// The upload services of clientd's links: 'Dowl' on "Porlo" installs a program,
// '_gl_' on any service loads its files, and renewprog's 'Updt' applies an update
// (UPLOAD.md). Each speaks courier's pipe frames (courier/PIPE.md) on one socket.
#pragma once

#include <string>

struct CdUploadEnv {
  std::string programs;  // the program folder: files land here, renamed from aside
  bool accept = false;   // the client's `accept-uploads` setting
};

// Reads the start record from fd, then serves commands ('Dowl', '_gl_' and, when
// update is set, 'Updt') until a stop frame or the end of the pipe: 0, or 1 for
// a start record of another form. Each command ends with an exit record: 0, or
// -1017 (uploads off or a program folder that others may use), -1013 (a file
// name not plain), -50 (an unknown program kind or a record of the wrong size),
// or a file error (-1 when there is no better code).
int CdServeUploads(int fd, const CdUploadEnv& env, bool update);

// The file name a program kind is installed as ("courier", "tallyprog",
// "renewprog"), or "" for another kind.
std::string CdProgramName(int kind);
// True for a name that may be installed in the program folder: not empty, at
// most 79 bytes, no '/', NUL or leading '<', not "." or "..".
bool CdPlainName(const std::string& name);
