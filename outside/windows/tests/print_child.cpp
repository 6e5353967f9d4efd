// A print job killed midway by its test: prints one page of a document named
// argv[2] into the print folder argv[1], says "page" on stdout, then waits.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "windows/wingdi.h"
#include "windows/winuser.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  WinSetPrintFolder(argv[1]);
  PRINTDLGW pd{};
  pd.lStructSize = sizeof pd;
  pd.Flags = PD_RETURNDC;
  if (!PrintDlgW(&pd) || !pd.hDC) return 3;
  std::u16string name(argv[2], argv[2] + std::string(argv[2]).size());
  DOCINFOW di{sizeof di, name.c_str(), nullptr, nullptr, 0};
  if (StartDocW(pd.hDC, &di) <= 0 || StartPage(pd.hDC) <= 0) return 4;
  ExtTextOutW(pd.hDC, 600, 600, 0, nullptr, u"first page", 10, nullptr);
  if (EndPage(pd.hDC) <= 0 || StartPage(pd.hDC) <= 0) return 5;
  std::printf("page\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
