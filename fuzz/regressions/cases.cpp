#include "regressions/cases.h"

#include "regressions/image.h"

namespace fuzzcase {

namespace {

// A sound file with one small stream, the base the other cases break; it also proves that the
// image builder makes files the reader accepts.
std::vector<uint8_t> SoundFile() {
    // Streams of the cutoff size and above live in regular sectors: here sectors 2 to 9.
    Image im(10);
    for (uint32_t s = 2; s < 9; ++s) im.Fat(s, s + 1);
    im.Fat(9, kEnd);
    im.Dir(0, {u"Root Entry", 5, kFree, kFree, 1, kEnd, 0});
    im.Dir(1, {u"Data", 2, kFree, kFree, kFree, 2, 4096});
    return im.Bytes();
}

}  // namespace

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"sound file", SoundFile},
    };
    return cases;
}

}  // namespace fuzzcase
