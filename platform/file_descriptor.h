// The records that describe virtual files on the clipboard ("FileGroupDescriptor"), narrow-text
// form. Receivers in other programs read them byte by byte, so the layout is fixed here and
// checked: 332 bytes a record, the group a 4-byte count followed by the records.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct SIZEL {
    LONG cx;
    LONG cy;
};

struct POINTL {
    LONG x;
    LONG y;
};

// Which fields of a FILEDESCRIPTORA hold something; a receiver ignores the others.
constexpr DWORD FD_CLSID = 0x00000001;
constexpr DWORD FD_SIZEPOINT = 0x00000002;
constexpr DWORD FD_ATTRIBUTES = 0x00000004;
constexpr DWORD FD_CREATETIME = 0x00000008;
constexpr DWORD FD_ACCESSTIME = 0x00000010;
constexpr DWORD FD_WRITESTIME = 0x00000020;
constexpr DWORD FD_FILESIZE = 0x00000040;
constexpr DWORD FD_PROGRESSUI = 0x00004000;
constexpr DWORD FD_LINKUI = 0x00008000;

// Longest file name a record holds, terminator included.
constexpr std::size_t MAX_PATH = 260;

struct FILEDESCRIPTORA {
    DWORD dwFlags;
    CLSID clsid;
    SIZEL sizel;
    POINTL pointl;
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    CHAR cFileName[MAX_PATH];
};

struct FILEGROUPDESCRIPTORA {
    UINT cItems;
    FILEDESCRIPTORA fgd[1];  // cItems records in fact
};

static_assert(sizeof(FILEDESCRIPTORA) == 332);
static_assert(offsetof(FILEDESCRIPTORA, dwFlags) == 0);
static_assert(offsetof(FILEDESCRIPTORA, clsid) == 4);
static_assert(offsetof(FILEDESCRIPTORA, sizel) == 20);
static_assert(offsetof(FILEDESCRIPTORA, pointl) == 28);
static_assert(offsetof(FILEDESCRIPTORA, dwFileAttributes) == 36);
static_assert(offsetof(FILEDESCRIPTORA, ftCreationTime) == 40);
static_assert(offsetof(FILEDESCRIPTORA, ftLastAccessTime) == 48);
static_assert(offsetof(FILEDESCRIPTORA, ftLastWriteTime) == 56);
static_assert(offsetof(FILEDESCRIPTORA, nFileSizeHigh) == 64);
static_assert(offsetof(FILEDESCRIPTORA, nFileSizeLow) == 68);
static_assert(offsetof(FILEDESCRIPTORA, cFileName) == 72);
static_assert(alignof(FILEDESCRIPTORA) == 4, "records follow a 4-byte count with no padding");
static_assert(offsetof(FILEGROUPDESCRIPTORA, fgd) == 4);
