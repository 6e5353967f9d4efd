// wingdi: device contexts, GDI objects, regions, bitmaps and text, drawn with
// cairo and Pango. Every object is a handle of the one handle table; a handle
// of the wrong kind or of a deleted object fails with error 6. A DC is used on
// the thread that made it; a region or bitmap by one thread at a time.
#pragma once

#include "windows/windows.h"

// ---- Types ------------------------------------------------------------------
typedef void* HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;
typedef struct HBRUSH__* HBRUSH;
typedef struct HPEN__* HPEN;
typedef struct HFONT__* HFONT;

#define RGB(r, g, b) \
  ((COLORREF)(((DWORD)(uint8_t)(r)) | ((DWORD)(uint8_t)(g) << 8) | ((DWORD)(uint8_t)(b) << 16)))
#define GetRValue(c) ((uint8_t)(c))
#define GetGValue(c) ((uint8_t)((c) >> 8))
#define GetBValue(c) ((uint8_t)((c) >> 16))

#define LF_FACESIZE 32

struct LOGFONTW {
  int32_t lfHeight;  // < 0: character (em) height in pixels; > 0: cell height; 0: 12 px em
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;  // 0: 400
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char16_t lfFaceName[LF_FACESIZE];
};

struct TEXTMETRICW {
  int32_t tmHeight;
  int32_t tmAscent;
  int32_t tmDescent;
  int32_t tmInternalLeading;
  int32_t tmExternalLeading;
  int32_t tmAveCharWidth;
  int32_t tmMaxCharWidth;
  int32_t tmWeight;
  int32_t tmOverhang;
  int32_t tmDigitizedAspectX;
  int32_t tmDigitizedAspectY;
  char16_t tmFirstChar;
  char16_t tmLastChar;
  char16_t tmDefaultChar;
  char16_t tmBreakChar;
  uint8_t tmItalic;
  uint8_t tmUnderlined;
  uint8_t tmStruckOut;
  uint8_t tmPitchAndFamily;
  uint8_t tmCharSet;
};

// ---- Constants --------------------------------------------------------------
#define MM_TEXT 1
#define MM_ANISOTROPIC 8

#define R2_NOT 6
#define R2_XORPEN 7
#define R2_COPYPEN 13

#define SRCCOPY 0x00CC0020u
#define SRCINVERT 0x00660046u
#define DSTINVERT 0x00550009u

#define TRANSPARENT 1
#define OPAQUE 2

#define PS_SOLID 0
#define PS_NULL 5

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5
#define ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3

#define ETO_OPAQUE 0x0002u
#define ETO_CLIPPED 0x0004u

#define FW_NORMAL 400
#define FW_BOLD 700
#define FIXED_PITCH 1
#define FF_MODERN 0x30

#define HORZRES 8
#define BITSPIXEL 12
#define VERTRES 10
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// ---- Device contexts (gdidc.cpp) ---------------------------------------------
// A memory DC holding a 1 x 1 bitmap until one is selected; hdc is ignored but
// must be null or a DC (6).
HDC CreateCompatibleDC(HDC hdc);
// Deletes a memory DC; 6 for anything else (a window DC is released by its window).
BOOL DeleteDC(HDC hdc);
// LOGPIXELSX/Y answer 96; HORZRES/VERTRES the DC's surface size; BITSPIXEL the display's
// colour depth (32 unless a test set another); 0 otherwise (87).
int GetDeviceCaps(HDC hdc, int index);

// Mapping: device = (logical - window origin) * viewport extent / window
// extent + viewport origin. Extents apply under MM_ANISOTROPIC only; MM_TEXT
// resets them to 1. Set* answer the previous values through old (may be null).
int SetMapMode(HDC hdc, int mode);  // previous mode, 0 on failure (6, 87)
int GetMapMode(HDC hdc);
BOOL SetWindowOrgEx(HDC hdc, int x, int y, POINT* old);
BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* old);
BOOL GetWindowOrgEx(HDC hdc, POINT* out);
BOOL GetViewportOrgEx(HDC hdc, POINT* out);
// Extents are ignored (TRUE) under MM_TEXT as in Win32; 0 extents fail (87).
BOOL SetWindowExtEx(HDC hdc, int x, int y, SIZE* old);
BOOL SetViewportExtEx(HDC hdc, int x, int y, SIZE* old);

// Colours and modes; each answers the previous value (CLR_INVALID / 0 on failure).
#define CLR_INVALID 0xFFFFFFFFu
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
int SetBkMode(HDC hdc, int mode);  // TRANSPARENT or OPAQUE
int SetROP2(HDC hdc, int rop);     // R2_COPYPEN, R2_NOT or R2_XORPEN (87 otherwise)
int GetROP2(HDC hdc);

// Clip region, in device coordinates. SelectClipRgn copies rgn (null: none);
// ExtSelectClipRgn combines it with the current one (RGN_COPY with null: none).
// Both answer the new clip's region type, ERROR on failure.
int SelectClipRgn(HDC hdc, HRGN rgn);
int ExtSelectClipRgn(HDC hdc, HRGN rgn, int mode);
// Copies the clip region into rgn: 1, or 0 when the DC has none (rgn untouched), -1 on error.
int GetClipRgn(HDC hdc, HRGN rgn);
// The bounds of what may be drawn, in logical coordinates; the region type.
int GetClipBox(HDC hdc, RECT* out);

// ---- GDI objects (gdiobjects.cpp) --------------------------------------------
HPEN CreatePen(int style, int width, COLORREF color);  // PS_SOLID or PS_NULL (87)
HBRUSH CreateSolidBrush(COLORREF color);
// A bitmap of w x h pixels (black), 0 x 0 allowed; 87 beyond 32767 or negative,
// 8 when its memory cannot be had.
HBITMAP CreateCompatibleBitmap(HDC hdc, int w, int h);
// A bitmap of w x h pixels from 32-bit premultiplied BGRA rows, top row first
// (bits may be null: transparent black); 87 unless planes 1 and bpp 32.
HBITMAP CreateBitmap(int w, int h, UINT planes, UINT bpp, const void* bits);
// Stock brushes, pens and fonts; DeleteObject leaves them alone. Null (87) for others.
HGDIOBJ GetStockObject(int which);
// Selects a pen, brush, font or bitmap (memory DCs only) and answers the one it
// replaces; a region sets the clip and answers its type. Null on failure (6; a
// bitmap selected into another DC: 87).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
// Deletes a pen, brush, font, bitmap or region; fails (87) while it is
// selected into a DC, 6 for any other handle.
BOOL DeleteObject(HGDIOBJ obj);
// Waits until drawing reached the surfaces (always so here).
BOOL GdiFlush();

// ---- Regions (gdiregion.cpp) ---------------------------------------------------
// Rectangles with left >= right or top >= bottom are empty. Null (8) when the
// region's memory cannot be had.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* r);
BOOL SetRectRgn(HRGN rgn, int left, int top, int right, int bottom);
// dest := src1 op src2 (RGN_COPY: src1); dest may be either source. Answers the
// result's type, ERROR (6, 87, 8: out of memory) on failure.
int CombineRgn(HRGN dest, HRGN src1, HRGN src2, int mode);
int OffsetRgn(HRGN rgn, int dx, int dy);
BOOL PtInRegion(HRGN rgn, int x, int y);
int GetRgnBox(HRGN rgn, RECT* out);  // an empty region answers (0, 0, 0, 0)
BOOL EqualRgn(HRGN a, HRGN b);

// ---- Drawing (gdidraw.cpp) -----------------------------------------------------
// Lines follow the pen and ROP2 and leave out their last point.
BOOL MoveToEx(HDC hdc, int x, int y, POINT* old);
BOOL LineTo(HDC hdc, int x, int y);
BOOL Polyline(HDC hdc, const POINT* points, int count);
// The outline in the pen over (left, top)-(right - 1, bottom - 1), inside filled
// with the brush; both through ROP2.
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
// Fill with the brush (ROP2 does not apply). FrameRect: a one-pixel frame inside r.
int FillRect(HDC hdc, const RECT* r, HBRUSH brush);
int FrameRect(HDC hdc, const RECT* r, HBRUSH brush);
BOOL FillRgn(HDC hdc, HRGN rgn, HBRUSH brush);
// Inverts every pixel of r; twice restores them.
BOOL InvertRect(HDC hdc, const RECT* r);
// Inverts every other pixel of the frame inside r; twice restores them.
BOOL DrawFocusRect(HDC hdc, const RECT* r);
// Filled with the brush (alternate rule) and outlined with the pen; these three
// draw with R2_COPYPEN only (87 under another ROP2). Pie and Arc run
// counter-clockwise from the ray through (x1, y1) to the ray through (x2, y2).
BOOL Polygon(HDC hdc, const POINT* points, int count);
BOOL Pie(HDC hdc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
BOOL Arc(HDC hdc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
// Copies (SRCCOPY), xors in (SRCINVERT) or inverts (DSTINVERT, src unused) a
// w x h block; the source may be the same DC, overlapping. 87 for other rops.
BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop);
// Blends the source block (sw x sh, scaled to w x h) over dst with its own alpha
// (AC_SRC_ALPHA) times SourceConstantAlpha / 255; 87 for another blend.
#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01
struct BLENDFUNCTION {
  uint8_t BlendOp;
  uint8_t BlendFlags;
  uint8_t SourceConstantAlpha;
  uint8_t AlphaFormat;
};
BOOL AlphaBlend(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend);
// Moves the pixels of scroll (null: the whole DC) that lie in clip (null: no
// limit) and may be drawn by dx, dy; the parts of that area the move left
// uncovered go to update and its box to updateRect (device coordinates; either
// may be null).
BOOL ScrollDC(HDC hdc, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update,
              RECT* updateRect);

// ---- Text (gditext.cpp) --------------------------------------------------------
// DejaVu Sans, or DejaVu Sans Mono for a face naming "Mono" or a fixed pitch,
// by pixel height, weight, italic and underline (device pixels: the mapping
// mode does not scale text). Null (87) for a bad record.
HFONT CreateFontIndirectW(const LOGFONTW* lf);
// Draws count characters with the top-left of their cell at (x, y) in the text
// colour, over the background colour when OPAQUE; ETO_OPAQUE fills rect with the
// background colour, ETO_CLIPPED clips to it. dx must be null (87).
BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, const char16_t* text,
                 UINT count, const int* dx);
// The width and cell height of the text in the DC's font.
BOOL GetTextExtentPoint32W(HDC hdc, const char16_t* text, int count, SIZE* out);
BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* out);

// ---- Printing (print.cpp) --------------------------------------------------------
// A printer is a PDF file: the printer DC draws into a PDF at 600 dpi on
// Letter paper, one PDF per document in the print folder the host names.
#ifndef S_OK
typedef int32_t HRESULT;
#define S_OK ((HRESULT)0)
#endif
typedef HANDLE HGLOBAL;  // also in winuser.h
#define E_INVALIDARG_PRINT ((HRESULT)0x80070057u)
#define E_OUTOFMEMORY_PRINT ((HRESULT)0x8007000Eu)

// The folder jobs are written to (UTF-8 Linux path); StartDoc fails (3) without one.
void WinSetPrintFolder(const char* folder);

#define DM_SCALE 0x00000010u
#define CCHDEVICENAME 32
#define CCHFORMNAME 32
// The device mode: the fields up to dmPelsHeight.
struct DEVMODEW {
  char16_t dmDeviceName[CCHDEVICENAME];
  uint16_t dmSpecVersion, dmDriverVersion, dmSize, dmDriverExtra;
  DWORD dmFields;
  int16_t dmOrientation, dmPaperSize, dmPaperLength, dmPaperWidth, dmScale, dmCopies,
      dmDefaultSource, dmPrintQuality;
  int16_t dmColor, dmDuplex, dmYResolution, dmTTOption, dmCollate;
  char16_t dmFormName[CCHFORMNAME];
  uint16_t dmLogPixels;
  DWORD dmBitsPerPel, dmPelsWidth, dmPelsHeight;
};
// The device names: offsets in characters from the start of the block.
struct DEVNAMES {
  uint16_t wDriverOffset, wDeviceOffset, wOutputOffset, wDefault;
};

#define PD_SELECTION 0x00000001u
#define PD_PAGENUMS 0x00000002u
#define PD_NOSELECTION 0x00000004u
#define PD_NOPAGENUMS 0x00000008u
#define PD_RETURNDC 0x00000100u
#define PD_USEDEVMODECOPIESANDCOLLATE 0x00040000u
#define PD_NOCURRENTPAGE 0x00800000u
#define START_PAGE_GENERAL 0xFFFFFFFFu
#define PD_RESULT_CANCEL 0
#define PD_RESULT_PRINT 1
#define PD_RESULT_APPLY 2
#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define PDERR_NODEFAULTPRN 0x1008

struct PRINTPAGERANGE {
  DWORD nFromPage, nToPage;
};
// PrintDlgExW is comdlg32.dll's export (LoadLibrary and GetProcAddress).
struct PRINTDLGEXW {
  DWORD lStructSize;
  HWND hwndOwner;
  HGLOBAL hDevMode, hDevNames;
  HDC hDC;
  DWORD Flags, Flags2, ExclusionFlags, nPageRanges, nMaxPageRanges;
  PRINTPAGERANGE* lpPageRanges;
  DWORD nMinPage, nMaxPage, nCopies;
  HANDLE hInstance;
  const char16_t* lpPrintTemplateName;
  void* lpCallback;
  DWORD nPropertyPages;
  void* lphPropertyPages;
  DWORD nStartPage, dwResultAction;
};
typedef HRESULT (*PrintDlgExWProc)(PRINTDLGEXW* pd);

struct PRINTDLGW {
  DWORD lStructSize;
  HWND hwndOwner;
  HGLOBAL hDevMode, hDevNames;
  HDC hDC;
  DWORD Flags;
  uint16_t nFromPage, nToPage, nMinPage, nMaxPage, nCopies;
  HANDLE hInstance;
  LPARAM lCustData;
  void* lpfnPrintHook;
  void* lpfnSetupHook;
  const char16_t* lpPrintTemplateName;
  const char16_t* lpSetupTemplateName;
  HGLOBAL hPrintTemplate, hSetupTemplate;
};
// The print dialog answering from the policy: true with hDC (PD_RETURNDC),
// the device blocks and the pages; false when cancelled (CommDlgExtendedError 0)
// or on failure (its code).
BOOL PrintDlgW(PRINTDLGW* pd);

#define PSD_MARGINS 0x00000002u
#define PSD_INTHOUSANDTHSOFINCHES 0x00000004u
#define PSD_DISABLEPRINTER 0x00000020u
#define PSD_DISABLEORIENTATION 0x00000100u
#define PSD_DISABLEPAPER 0x00000200u
struct PAGESETUPDLGW {
  DWORD lStructSize;
  HWND hwndOwner;
  HGLOBAL hDevMode, hDevNames;
  DWORD Flags;
  POINT ptPaperSize;
  RECT rtMinMargin, rtMargin;
  HANDLE hInstance;
  LPARAM lCustData;
  void* lpfnPageSetupHook;
  void* lpfnPagePaintHook;
  const char16_t* lpPageSetupTemplateName;
  HGLOBAL hPageSetupTemplate;
};
// The page-setup dialog answering from the policy: true with the margins
// (thousandths of an inch) and the device blocks; false as PrintDlgW.
BOOL PageSetupDlgW(PAGESETUPDLGW* psd);
// The last dialog's failure code; 0 after success or a cancel.
DWORD CommDlgExtendedError();

struct DOCINFOW {
  int cbSize;
  const char16_t* lpszDocName;
  const char16_t* lpszOutput;
  const char16_t* lpszDatatype;
  DWORD fwType;
};
typedef BOOL (*ABORTPROC)(HDC hdc, int error);
#define SP_ERROR (-1)
// A job on a printer DC. StartDoc answers a job id (> 0) or SP_ERROR with the
// error (3: no print folder, 5/19: not writable, 112: disk full). StartPage,
// EndPage, EndDoc answer > 0 or SP_ERROR; EndPage asks the abort procedure
// and ends the job when it says stop. EndDoc renames the finished PDF to the
// document's name made safe; AbortDoc deletes it.
int StartDocW(HDC hdc, const DOCINFOW* di);
int StartPage(HDC hdc);
int EndPage(HDC hdc);
int EndDoc(HDC hdc);
int AbortDoc(HDC hdc);
int SetAbortProc(HDC hdc, ABORTPROC proc);
