/*
 * Decodes the header's little-endian fields in one pass, stopping at the first failed check;
 * sector counts and starting sectors are copied as stored, so S_OK says nothing about their range.
 */
#include "compound/header.h"

#include <cstring>

#include "compound/format.h"

namespace cfb {

// After a failure h may be partly filled, since fields are stored as the checks go.
HRESULT ParseHeader(const uint8_t* b, std::size_t size, Header& h, std::string& why) {
    // Testing the size first keeps memcmp inside inputs shorter than 8 bytes.
    if (size < sizeof kSignature || std::memcmp(b, kSignature, sizeof kSignature) != 0) {
        why = "no compound file signature";
        return STG_E_FILEALREADYEXISTS;
    }
    // Makes every fixed offset below in bounds; 100 bytes with a good signature fail here, not
    // above.
    if (size < kHeaderSize) {
        why = "file ends inside the header (" + std::to_string(size) + " of 512 bytes)";
        return STG_E_INVALIDHEADER;
    }
    h.minorVersion = Le16(b + 24);
    h.majorVersion = Le16(b + 26);
    if (Le16(b + 28) != kByteOrderMark) {
        why = "byte order mark is not 0xFFFE";
        return STG_E_INVALIDHEADER;
    }
    if (h.majorVersion != 3 && h.majorVersion != 4) {
        why = "unknown major version " + std::to_string(h.majorVersion);
        return STG_E_INVALIDHEADER;
    }
    h.sectorShift = Le16(b + 30);
    // Version 3 asks for 512-byte sectors and version 4 for 4096, but writers exist that put
    // 4096-byte sectors in a version 3 file; the shift alone decides.
    if (h.sectorShift != 9 && h.sectorShift != 12) {
        why = "sector shift " + std::to_string(h.sectorShift) + " (only 9 and 12 exist)";
        return STG_E_INVALIDHEADER;
    }
    // Shift 9 gives 512 bytes, shift 12 gives 4096.
    h.sectorSize = 1u << h.sectorShift;
    if (Le16(b + 32) != kMiniSectorShift) {
        why = "mini sector shift " + std::to_string(Le16(b + 32)) + " (must be 6)";
        return STG_E_INVALIDHEADER;
    }
    h.numDirSectors = Le32(b + 40);
    h.numFatSectors = Le32(b + 44);
    h.firstDirSector = Le32(b + 48);
    h.transactionSignature = Le32(b + 52);
    h.miniStreamCutoff = Le32(b + 56);
    h.firstMiniFatSector = Le32(b + 60);
    h.numMiniFatSectors = Le32(b + 64);
    h.firstDifatSector = Le32(b + 68);
    h.numDifatSectors = Le32(b + 72);
    // The last slot, 108, starts at 76 + 432 = 508 and so ends exactly at byte 512.
    for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) h.difat[i] = Le32(b + 76 + 4 * i);
    return S_OK;
}

}  // namespace cfb
