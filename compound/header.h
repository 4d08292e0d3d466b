// The file header: the first 512 bytes, checked before anything else is read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace cfb {

struct Header {
    uint16_t minorVersion = 0;
    uint16_t majorVersion = 0;
    uint32_t sectorShift = 0;
    uint32_t sectorSize = 0;
    uint32_t numDirSectors = 0;
    uint32_t numFatSectors = 0;
    uint32_t firstDirSector = 0;
    uint32_t transactionSignature = 0;
    uint32_t miniStreamCutoff = 0;
    uint32_t firstMiniFatSector = 0;
    uint32_t numMiniFatSectors = 0;
    uint32_t firstDifatSector = 0;
    uint32_t numDifatSectors = 0;
    std::array<uint32_t, 109> difat{};
};

// Parses and checks a header. A wrong signature gives STG_E_FILEALREADYEXISTS (the file is not a
// compound file at all); a wrong byte order, version or sector size gives STG_E_INVALIDHEADER.
// `why` receives a description of what is wrong.
HRESULT ParseHeader(const uint8_t* bytes, std::size_t size, Header& out, std::string& why);

}  // namespace cfb
