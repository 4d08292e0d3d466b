// Basic platform types: status codes, GUIDs, time stamps and the element statistics record.
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using OLECHAR = char16_t;
using WCHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using SNB = OLECHAR**;

// The sign bit marks failure, so every non-negative code is a success, S_FALSE included; comparing
// with S_OK instead would treat S_FALSE as an error.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Failure codes have the top bit set and do not fit a signed 32-bit literal: 0x80004005 becomes
// -2147467259, which is what makes FAILED true for it.
constexpr HRESULT MakeHr(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002u);
constexpr HRESULT E_POINTER = MakeHr(0x80004003u);
constexpr HRESULT E_FAIL = MakeHr(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057u);

// Storage codes share the upper half 0x8003; the lower half tells them apart.
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHr(0x80030001u);
constexpr HRESULT STG_E_FILENOTFOUND = MakeHr(0x80030002u);
constexpr HRESULT STG_E_ACCESSDENIED = MakeHr(0x80030005u);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHr(0x80030009u);
constexpr HRESULT STG_E_WRITEFAULT = MakeHr(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = MakeHr(0x8003001Eu);
constexpr HRESULT STG_E_SHAREVIOLATION = MakeHr(0x80030020u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHr(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHr(0x80030057u);
constexpr HRESULT STG_E_INVALIDHEADER = MakeHr(0x800300FBu);
constexpr HRESULT STG_E_INVALIDNAME = MakeHr(0x800300FCu);
constexpr HRESULT STG_E_INVALIDFLAG = MakeHr(0x800300FFu);
constexpr HRESULT STG_E_DOCFILECORRUPT = MakeHr(0x80030109u);

// A short English description of a status code, for messages that must say more than a number.
const char* StatusText(HRESULT hr);

// Sixteen bytes without padding. Records with a fixed layout, such as FILEDESCRIPTORA, depend on
// this size.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Comparing raw bytes works because the fields leave no padding between them, whose content could
// differ.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
constexpr IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IStorage = {0x0000000b, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumSTATSTG = {0x0000000d, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Two 32-bit halves rather than one 64-bit integer keep the alignment at 4, which FILEDESCRIPTORA
// asserts for itself.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

inline uint64_t FileTimeToU64(const FILETIME& ft) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(uint64_t v) {
    // The first cast keeps just the low 32 bits, so this exactly reverses FileTimeToU64.
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// 64-bit integers seen as a whole or as two 32-bit halves, the way the stream interfaces pass
// positions and sizes.
union LARGE_INTEGER {
    // LowPart comes first, so it overlays the low half of QuadPart on a little-endian machine
    // only.
    struct {
        DWORD LowPart;
        // Signed here, unlike in ULARGE_INTEGER, because seek offsets can be negative: -1 is
        // LowPart 0xFFFFFFFF with HighPart -1.
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    uint64_t QuadPart;
};

inline LARGE_INTEGER MakeLarge(int64_t v) { LARGE_INTEGER li; li.QuadPart = v; return li; }
inline ULARGE_INTEGER MakeULarge(uint64_t v) { ULARGE_INTEGER li; li.QuadPart = v; return li; }

struct STATSTG {
    // A name handed out here is task memory, which the caller frees with CoTaskMemFree.
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

// Access and sharing modes.
constexpr DWORD STGM_READ = 0x00000000;
// The access modes are values of one small field, not separate flags. STGM_READ is 0, so testing
// for its bit never succeeds; mask the field and compare.
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
// The sharing modes are also values of one field: STGM_SHARE_DENY_READ (0x30) contains the bits of
// both 0x20 and 0x10, so mask with 0x70 and compare instead of testing single bits.
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_PRIORITY = 0x00040000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_CONVERT = 0x00020000;
// Zero, like STGM_DIRECT below: each names the default that holds when the competing flags are
// absent, and cannot be detected by a bit test.
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_NOSCRATCH = 0x00100000;
constexpr DWORD STGM_NOSNAPSHOT = 0x00200000;
constexpr DWORD STGM_SIMPLE = 0x08000000;
constexpr DWORD STGM_DIRECT_SWMR = 0x00400000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;

constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STGTY_LOCKBYTES = 3;
constexpr DWORD STGTY_PROPERTY = 4;

constexpr DWORD STATFLAG_DEFAULT = 0;
// Asks for the statistics without the name, which spares the caller freeing it.
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STATFLAG_NOOPEN = 2;

// The origin a seek offset is counted from: the start, the current position or the end of the
// stream.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// Region lock types. The system's <fcntl.h> takes the platform's plain names as macros.
constexpr DWORD kLockWrite = 1;
constexpr DWORD kLockExclusive = 2;
constexpr DWORD kLockOnlyOnce = 4;
