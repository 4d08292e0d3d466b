// The stand-ins that clipboard data travels through: global memory blocks, registered format
// ids, and the rule by which a receiver gives back a filled medium.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/clipboard.h"
#include "platform/data_object.h"
#include "platform/memory.h"
#include "tests/support/fake_stream.h"

namespace {

TEST(GlobalMemory, BlocksKnowTheirSizeAndCanBeMadeToFail) {
    // Other code may already hold blocks, so only the change from this count matters; the last
    // check wants it back exactly.
    const long before = platform::GlobalBlocksOutstanding();
    HGLOBAL zero = GlobalAlloc(GPTR, 1000);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(GlobalSize(zero), 1000u);
    auto* p = static_cast<unsigned char*>(GlobalLock(zero));
    EXPECT_EQ(p, zero) << "a fixed block's handle is its address";
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << "zeroed on request";
    EXPECT_EQ(GlobalUnlock(zero), 0);
    HGLOBAL empty = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(empty, nullptr) << "a 0-byte block is still a block";
    EXPECT_EQ(GlobalSize(empty), 0u);
    EXPECT_EQ(platform::GlobalBlocksOutstanding(), before + 2);

    // One more allocation succeeds, then each one fails until -1 lifts the limit. Left in place,
    // it would make later allocations in this process fail too.
    platform::SetGlobalMemFailAfter(1);
    HGLOBAL one = GlobalAlloc(GMEM_FIXED, 4);
    EXPECT_NE(one, nullptr);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 4), nullptr);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 4), nullptr);
    platform::SetGlobalMemFailAfter(-1);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, SIZE_MAX), nullptr) << "a size that cannot be had is refused, not wrapped";

    // Null is the success result of GlobalFree, and freeing null gives it as well. The refused
    // allocations added nothing to the count, so three frees restore it.
    EXPECT_EQ(GlobalFree(zero), nullptr);
    EXPECT_EQ(GlobalFree(empty), nullptr);
    EXPECT_EQ(GlobalFree(one), nullptr);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(GlobalSize(nullptr), 0u);
    EXPECT_EQ(platform::GlobalBlocksOutstanding(), before);
}

TEST(ClipboardFormats, OneIdPerNameWhateverItsCase) {
    const UINT a = RegisterClipboardFormatA("Varnex Test Format");
    // Windows keeps 0xC000 to 0xFFFF for registered formats, clear of predefined ones such as
    // CF_HDROP.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(RegisterClipboardFormatA("varnex test FORMAT"), a);
    const UINT b = RegisterClipboardFormatA("Varnex Other Format");
    EXPECT_NE(b, a);
    EXPECT_NE(b, 0u);
    // The table object and the API function must share one set of ids; empty and null names get 0,
    // the failure value.
    EXPECT_EQ(platform::ProcessClipboardFormats().Register("Varnex Test Format"), a);
    EXPECT_EQ(RegisterClipboardFormatA(""), 0u);
    EXPECT_EQ(RegisterClipboardFormatA(nullptr), 0u);

    char name[8];
    // Eight bytes hold seven characters and the terminator, which the returned length leaves out.
    // A predefined format has no registered name, so it gives 0 below.
    EXPECT_EQ(GetClipboardFormatNameA(a, name, sizeof name), 7);
    EXPECT_STREQ(name, "Varnex ") << "cut to the buffer, terminated";
    EXPECT_EQ(platform::ClipboardFormatName(a), "Varnex Test Format") << "the name as first registered";
    EXPECT_EQ(GetClipboardFormatNameA(CF_HDROP, name, sizeof name), 0);
    EXPECT_EQ(platform::ClipboardFormatName(0xFFFF), "");
}

TEST(StgMedium, ReleaseGivesBackWhatTheMediumHolds) {
    const long before = platform::GlobalBlocksOutstanding();
    STGMEDIUM m{};
    m.tymed = TYMED_HGLOBAL;
    m.hGlobal = GlobalAlloc(GMEM_FIXED, 16);
    ReleaseStgMedium(&m);
    EXPECT_EQ(platform::GlobalBlocksOutstanding(), before);
    EXPECT_EQ(m.tymed, TYMED_NULL);

    varnex_test::FakeStream stream({});
    // This second reference is the one the medium owns. Release drops 2 to 1, leaving the test's
    // own reference to the local object.
    stream.AddRef();
    m = STGMEDIUM{};
    m.tymed = TYMED_ISTREAM;
    m.pstm = &stream;
    ReleaseStgMedium(&m);
    EXPECT_EQ(stream.Refs(), 1);

    // A sender that keeps the data alive through an object of its own: only that is released.
    varnex_test::FakeStream keeper({});
    keeper.AddRef();
    stream.AddRef();
    m = STGMEDIUM{};
    m.tymed = TYMED_ISTREAM;
    m.pstm = &stream;
    m.pUnkForRelease = &keeper;
    // With pUnkForRelease set, the keeper falls from 2 to 1 while the stream stays at 2: releasing
    // both would take a reference the sender still counts on.
    ReleaseStgMedium(&m);
    EXPECT_EQ(keeper.Refs(), 1);
    EXPECT_EQ(stream.Refs(), 2);
    EXPECT_EQ(m.pUnkForRelease, nullptr);
    ReleaseStgMedium(nullptr);
}

}  // namespace
