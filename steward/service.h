// steward's command line and the helper service "Kestrum Helper": install,
// re-point, stop, uninstall, the service's main function and the pass wrapper.
#pragma once

// Runs the command line (the program's arguments as one text) and answers the
// exit code: 0, or -1 when -i fails or may not run.
int StwMain(const char16_t* commandLine);

// Parses the command line: the option letter (0 for none), or -1 (more than
// one word), -2 (no leading '-' or '/'), -3 (an unknown letter).
int StwParseOption(const char16_t* commandLine);
