#include "regressions/cases.h"

#include <string>

#include "regressions/image.h"

namespace fuzzcase {

namespace {

// A sound file with one stream in regular sectors (it is as large as the mini stream cutoff),
// the base the other cases break; it also shows that the image builder makes files the reader
// takes.
std::vector<uint8_t> SoundFile() {
    Image im(10);
    im.Chain(2, 8);
    im.Dir(0, {u"Root Entry", 5, kFree, kFree, 1, kEnd, 0});
    im.Dir(1, {u"Data", 2, kFree, kFree, kFree, 2, 4096});
    return im.Bytes();
}

// Nine hundred streams that all start at the same mini sector of a mini chain that hops over
// every other mini sector, with a cutoff that sends every stream to the mini stream. Each stream
// is thousands of one-mini-sector runs, and the whole-file check reads them all. Made by hand
// while looking for slow inputs of the fuzzer's size limit: the slowest found (about a second
// under the sanitizers), kept so that a reading cost per run that grows shows as a timeout.
std::vector<uint8_t> SharedHoppingMiniChain() {
    constexpr uint32_t kStreams = 900, kDirSectors = (kStreams + 1 + 3) / 4;
    constexpr uint32_t kMiniStreamSectors = 200, kMiniUnits = kMiniStreamSectors * 8;
    constexpr uint32_t kMiniFatSectors = kMiniUnits / 128 + 1;
    Image im(511, 4, kDirSectors);
    const uint32_t miniFat = im.FirstFree(), miniStream = miniFat + kMiniFatSectors;
    im.Chain(miniFat, kMiniFatSectors);
    im.Chain(miniStream, kMiniStreamSectors);
    im.Put32(56, 0xFFFFFFFF);  // cutoff: every stream is a mini stream
    im.Put32(60, miniFat);
    im.Put32(64, kMiniFatSectors);
    // Even mini sectors first, then the odd ones: no two neighbours in a row.
    uint32_t prev = kFree;
    auto link = [&](uint32_t unit) {
        if (prev != kFree) im.Put32(Image::SectorOffset(miniFat) + 4u * prev, unit);
        prev = unit;
    };
    for (uint32_t u = 0; u < kMiniUnits; u += 2) link(u);
    for (uint32_t u = 1; u < kMiniUnits; u += 2) link(u);
    im.Put32(Image::SectorOffset(miniFat) + 4u * prev, kEnd);

    im.Dir(0, {u"Root Entry", 5, kFree, kFree, 1, miniStream, uint64_t{kMiniStreamSectors} * 512});
    std::vector<std::u16string> names(kStreams + 1);
    for (uint32_t i = 1; i <= kStreams; ++i) {
        const std::string n = "S" + std::to_string(i);
        names[i].assign(n.begin(), n.end());
        im.Dir(i, {names[i], 2, kFree, i < kStreams ? i + 1 : kFree, kFree, 0, uint64_t{kMiniUnits} * 64 - 1});
    }
    return im.Bytes();
}

// A file past the size where the header's 109 FAT sector slots are enough: FAT sectors 109 and
// 110 are listed in a DIFAT sector, and the stream at the far end has its chain in the last one.
std::vector<uint8_t> StreamBehindDifat() {
    constexpr uint32_t kSectors = 14100;
    Image im(kSectors, 111);
    const uint32_t start = kSectors - 10;
    im.Chain(start, 8);
    for (uint32_t k = 0; k < 8 * 512; ++k) im.Bytes()[Image::SectorOffset(start) + k] = uint8_t(k * 7 + 1);
    im.Dir(0, {u"Root Entry", 5, kFree, kFree, 1, kEnd, 0});
    im.Dir(1, {u"Far", 2, kFree, kFree, kFree, start, 4096});
    return im.Bytes();
}

}  // namespace

// Entries no folder lists, in tangles: a storage whose list holds itself, two storages that
// list each other, an orphan stream whose chain is a live stream's, and an orphan storage that
// holds another orphan storage (which must then not stand alone). Made by hand for the listing
// of what a damaged file left behind.
std::vector<uint8_t> TangledOrphans() {
    Image im(12, 1, 2);
    im.Chain(3, 8);
    im.Dir(0, {u"Root Entry", 5, kFree, kFree, 1, kEnd, 0});
    im.Dir(1, {u"Live", 2, kFree, kFree, kFree, 3, 4096});
    im.Dir(2, {u"Self", 1, kFree, kFree, 2, kEnd, 0});
    im.Dir(3, {u"PingA", 1, kFree, kFree, 4, kEnd, 0});
    im.Dir(4, {u"PingB", 1, kFree, kFree, 3, kEnd, 0});
    im.Dir(5, {u"Thief", 2, kFree, kFree, kFree, 3, 4096});
    im.Dir(6, {u"Outer", 1, kFree, kFree, 7, kEnd, 0});
    im.Dir(7, {u"Inner", 1, kFree, kFree, 5, kEnd, 0});
    return im.Bytes();
}

// A small stream no folder lists, whose mini sectors lie in the mini stream's last sector where
// the file was cut short: its chain is whole, but it cannot be read to its end, so it is not
// sound. Found by the fuzzer (the mini stream of a mail message's properties ran past the end).
std::vector<uint8_t> SmallOrphanPastTheEnd() {
    Image im(4);
    im.Chain(2, 1);  // the mini FAT
    im.Chain(3, 1);  // the mini stream
    im.Put32(60, 2);
    im.Put32(64, 1);
    auto link = [&](uint32_t from, uint32_t count) {
        for (uint32_t u = from; u < from + count; ++u) im.Put32(Image::SectorOffset(2) + 4u * u, u + 1 < from + count ? u + 1 : kEnd);
    };
    link(0, 2);  // "Live": 100 bytes
    link(2, 5);  // "Lost": 300 bytes
    im.Dir(0, {u"Root Entry", 5, kFree, kFree, 1, 3, 7 * 64});
    im.Dir(1, {u"Live", 2, kFree, kFree, kFree, 0, 100});
    im.Dir(2, {u"Lost", 2, kFree, kFree, kFree, 2, 300});
    std::vector<uint8_t> bytes = im.Bytes();
    bytes.resize(Image::SectorOffset(3) + 2 * 64 + 10);
    return bytes;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"sound file", SoundFile},
        {"streams sharing a hopping mini chain", SharedHoppingMiniChain},
        {"a stream whose chain is in a FAT sector the DIFAT lists", StreamBehindDifat},
        {"entries no folder lists, in tangles", TangledOrphans},
        {"a small orphan past the end of a cut file", SmallOrphanPastTheEnd},
    };
    return cases;
}

}  // namespace fuzzcase
