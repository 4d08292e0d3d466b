// Valid files written by the test builder read back exactly: tree, types, sizes, times, names and
// every byte, in both sector sizes, with either tree shape and with chains in one piece or in many.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "platform/memory.h"
#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

// Raw FILETIME values. Where an element gets both, one is its creation time and the other its
// modification time, so a reader that swapped the two fields would be caught.
constexpr uint64_t kTime1 = 0x01D9A1B2C3D4E5F6;  // 2023
constexpr uint64_t kTime2 = 0x01A8E79FE1D58000;  // 1980-01-01

// Sizes around the mini stream cutoff and the sector sizes of both versions.
const uint32_t kSizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 8192, 12288, 12289, 3 * 4096 - 1, 65536};

// Builds the tree that both RoundTrip tests read. The arguments change only how the file is laid
// out, not its names or contents, so the same expectations hold for every layout.
CfbBuilder SampleFile(uint16_t version, TreeShape shape, bool interleave) {
    CfbBuilder b(version);
    b.Shape(shape).Interleave(interleave);
    b.At(0).ctime = 0;
    b.At(0).mtime = kTime1;
    // Each stream gets its own seed, so bytes taken from the wrong stream do not match. The stream
    // for kSizes[i] has seed i + 1, which ReadSizesDoNotChangeContents computes again; keep this
    // loop ahead of the other streams.
    uint32_t seed = 1;
    // The sizes must differ from one another, since each one names its stream.
    for (uint32_t size : kSizes) b.AddStream(CfbBuilder::Root(), u"size " + platform::ToWide(std::to_string(size)), Pattern(size, seed++));

    const uint32_t folder = b.AddStorage(CfbBuilder::Root(), u"Folder");
    b.At(folder).ctime = kTime2;
    b.At(folder).mtime = kTime1;
    // No two bytes of the first three fields are alike, so reading them in the wrong byte order
    // gives a different GUID.
    b.At(folder).clsid = GUID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    b.At(folder).stateBits = 0xA5;
    // A \x escape takes in every hex digit that follows it; this one ends at 05 because S is not a
    // hex digit.
    b.AddStream(folder, u"\x05SummaryInformation", Pattern(300, seed++));
    // 31 units, the longest a name may be.
    b.AddStream(folder, u"abcdefghijklmnopqrstuvwxyz01234", Pattern(5000, seed++));
    b.AddStream(folder, u"\u00DCber \u540D\u524D \u0416", Pattern(70, seed++));
    // A character outside the basic plane takes two units.
    b.AddStream(folder, u"smile \U0001F600", Pattern(9000, seed++));
    // A second level of nesting, with a stream just past the cutoff and a storage without
    // children.
    const uint32_t inner = b.AddStorage(folder, u"Inner");
    b.At(inner).mtime = kTime2;
    b.AddStream(inner, u"deep", Pattern(4097, seed++));
    b.AddStorage(inner, u"Empty");
    b.AddStorage(CfbBuilder::Root(), u"empty storage");
    return b;
}

using Layout = std::tuple<uint16_t, TreeShape, bool>;

class RoundTrip : public ::testing::TestWithParam<Layout> {};

// Checks the root by hand, then leaves the tree below it to ExpectTree, and last asks the checker,
// which must find nothing in a valid file.
TEST_P(RoundTrip, TreeSizesTimesAndBytes) {
    const auto [version, shape, interleave] = GetParam();
    const CfbBuilder model = SampleFile(version, shape, interleave);
    const CfbImage img = model.Build();
    ComPtr<IStorage> root;
    std::string why;
    ASSERT_EQ(Hex(OpenBytes(img.bytes, root, &why)), Hex(S_OK)) << why;

    STATSTG st{};
    // With STATFLAG_NONAME no name is allocated, so there is nothing to free here.
    ASSERT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(st.type, STGTY_STORAGE);
    EXPECT_EQ(FileTimeToU64(st.mtime), kTime1);
    EXPECT_EQ(st.grfMode, kRootMode);

    ExpectTree(root.Get(), model);

    std::vector<cfb::FileProblem> problems;
    ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
    // The streamed message is evaluated only when the check fails, so problems[0] is not touched
    // while the vector is empty.
    EXPECT_TRUE(problems.empty()) << platform::ToNarrow(problems[0].path) << ": " << problems[0].what;
}

// The same bytes come out whatever the read size, including reads that end inside a sector and
// reads that span the end of one run of sectors and the start of the next.
TEST_P(RoundTrip, ReadSizesDoNotChangeContents) {
    // Reads two mini streams (65 and 513 bytes) and two regular ones (4097 and 65536 bytes). The
    // stream is opened anew for each block size, so every pass begins at position 0.
    const auto [version, shape, interleave] = GetParam();
    const CfbBuilder model = SampleFile(version, shape, interleave);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(model.Build().bytes, root), S_OK);
    // 7, 511 and 4099 do not divide a sector, so the reads drift across sector borders; 4096 stays
    // aligned with them.
    for (ULONG block : {1u, 7u, 64u, 511u, 4096u, 4099u}) {
        for (const char16_t* name : {u"size 65536", u"size 4097", u"size 513", u"size 65"}) {
            SCOPED_TRACE(platform::ToNarrow(name) + " in blocks of " + std::to_string(block));
            ComPtr<IStream> stream;
            ASSERT_EQ(root->OpenStream(name, nullptr, kChildMode, 0, stream.Put()), S_OK);
            HRESULT hr = S_OK;
            const std::vector<uint8_t> got = ReadAll(stream.Get(), &hr, block);
            EXPECT_EQ(hr, S_OK);
            // Recovers size and seed from the name: "size 4097" gives 4097, which is kSizes[10],
            // so the seed is 11. A name added to the loop must therefore have its size in kSizes.
            const uint32_t size = static_cast<uint32_t>(std::stoul(platform::ToNarrow(name).substr(5)));
            const auto it = std::find(std::begin(kSizes), std::end(kSizes), size);
            EXPECT_TRUE(got == Pattern(size, static_cast<uint32_t>(it - std::begin(kSizes)) + 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip,
                         ::testing::Combine(::testing::Values(uint16_t{3}, uint16_t{4}),
                                            ::testing::Values(TreeShape::RightChain, TreeShape::Balanced),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Layout>& test) {
                             return "v" + std::to_string(std::get<0>(test.param)) +
                                    (std::get<1>(test.param) == TreeShape::RightChain ? "_chain" : "_balanced") +
                                    (std::get<2>(test.param) ? "_fragmented" : "_contiguous");
                         });

// The names are the longest allowed, a lone surrogate pair, accented letters, a single space and
// one with path separators. Each must open under exactly the spelling that the enumeration
// returned.
TEST(RoundTripNames, OpenedByTheNameEnumerated) {
    CfbBuilder b(3);
    const std::u16string names[] = {u"abcdefghijklmnopqrstuvwxyz01234", u"\U0001F600", u"\u00E9t\u00E9", u" ", u"a/b\\c"};
    for (const auto& n : names) b.AddStream(CfbBuilder::Root(), n, Pattern(10, 7));
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
    HRESULT end = S_OK;
    const std::vector<Listed> listed = List(root.Get(), &end);
    // The comparison is by count and not by position, because the enumeration follows the order of
    // the directory tree and not that of the Add calls.
    ASSERT_EQ(listed.size(), std::size(names));
    for (const Listed& l : listed) {
        ComPtr<IStream> s;
        EXPECT_EQ(root->OpenStream(l.name.c_str(), nullptr, kChildMode, 0, s.Put()), S_OK) << platform::ToNarrow(l.name);
    }
    // A surrogate pair stays two units, not one replacement character.
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Listed& l) { return l.name == u"\U0001F600"; }));
}

// Covers ASCII letters and also U+00E9 against U+00C9, so folding only A to Z would not pass.
TEST(RoundTripNames, NameLookupIgnoresCaseLikeTheFormat) {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"Workbook", Pattern(10, 1));
    b.AddStream(CfbBuilder::Root(), u"\u00E9cole", Pattern(10, 2));
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
    // Every spelling here differs from the stored one; the inequality check on the Stat name below
    // depends on that.
    for (const char16_t* name : {u"WORKBOOK", u"workbook", u"\u00C9COLE"}) {
        ComPtr<IStream> s;
        ASSERT_EQ(root->OpenStream(name, nullptr, kChildMode, 0, s.Put()), S_OK) << platform::ToNarrow(name);
        STATSTG st{};
        ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
        // The stored spelling is what Stat reports.
        EXPECT_NE(std::u16string(st.pwcsName), std::u16string(name));
        // Stat allocated the name, and the caller has to free it.
        CoTaskMemFree(st.pwcsName);
    }
}

TEST(RoundTripNames, BadNamesAreRefused) {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"abcdefghijklmnopqrstuvwxyz01234", Pattern(10, 1));
    b.AddStorage(CfbBuilder::Root(), u"Storage");
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
    ComPtr<IStream> s;
    ComPtr<IStorage> g;
    // This name has 32 units, one more than the limit, and is refused as invalid rather than
    // reported as not found.
    EXPECT_EQ(root->OpenStream(u"abcdefghijklmnopqrstuvwxyz012345", nullptr, kChildMode, 0, s.Put()), STG_E_INVALIDNAME);
    EXPECT_EQ(root->OpenStream(nullptr, nullptr, kChildMode, 0, s.Put()), STG_E_INVALIDNAME);
    EXPECT_EQ(root->OpenStream(u"missing", nullptr, kChildMode, 0, s.Put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(root->OpenStream(u"", nullptr, kChildMode, 0, s.Put()), STG_E_FILENOTFOUND);
    // The right name but the wrong kind of element.
    EXPECT_EQ(root->OpenStream(u"Storage", nullptr, kChildMode, 0, s.Put()), STG_E_FILENOTFOUND);
    // The reverse case: the name belongs to a stream and is asked for as a storage.
    EXPECT_EQ(root->OpenStorage(u"abcdefghijklmnopqrstuvwxyz01234", nullptr, kChildMode, nullptr, 0, g.Put()),
              STG_E_FILENOTFOUND);
    // None of the refused calls may leave an object behind in its out pointer.
    EXPECT_FALSE(s);
    EXPECT_FALSE(g);
}

// Goes through StgOpenStorage with a real path, since the name that Stat gives for a root is the
// path it was opened with and not the name in the root's directory entry.
TEST(RoundTripRoot, StatNamesTheOpenedPath) {
    CfbBuilder b(3);
    b.At(0).mtime = kTime1;
    b.At(0).ctime = kTime2;
    const TempFile file(b.Build().bytes);
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(file.WidePath().c_str(), nullptr, kRootMode, nullptr, 0, root.Put()), S_OK);
    STATSTG st{};
    ASSERT_EQ(root->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), file.WidePath());
    CoTaskMemFree(st.pwcsName);
    EXPECT_EQ(FileTimeToU64(st.mtime), kTime1);
    EXPECT_EQ(FileTimeToU64(st.ctime), kTime2);
    HRESULT end = S_OK;
    EXPECT_TRUE(List(root.Get(), &end).empty());
    // S_FALSE is the normal end of an enumeration, also when the root has no elements at all.
    EXPECT_EQ(end, S_FALSE);
}

// A file with more FAT sectors than the header can list keeps the rest in DIFAT sectors.
TEST(RoundTripDifat, LargeFileWithDifatSectors) {
    CfbBuilder b(3);
    // The 109 FAT sectors listed in the header map 109 * 128 = 13952 sectors. This stream alone
    // has 16384, so it cannot be read to its end without the DIFAT sector.
    b.AddStream(CfbBuilder::Root(), u"big", Pattern(8u << 20, 11));
    b.AddStream(CfbBuilder::Root(), u"small", Pattern(100, 12));
    b.AddStream(CfbBuilder::Root(), u"after", Pattern(10000, 13));
    const CfbImage img = b.Build();
    // These two checks guard the premise: if the file shrank, the test would still pass but no
    // longer reach the DIFAT.
    ASSERT_GT(img.fatSectors.size(), 109u);
    ASSERT_FALSE(img.difatSectors.empty());
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    ExpectTree(root.Get(), b);
}

// The ranges of the file GetStreamExtents names for `count` bytes at `pos` of `s` hold those
// bytes of `data`, in order (fewer at its end).
void ExpectRangesHold(IStream* s, uint64_t pos, uint64_t count, const std::vector<uint8_t>& data, bool small,
                      std::vector<cfb::FileExtent>& ext) {
    int fd = -1;
    ASSERT_EQ(cfb::GetStreamExtents(s, pos, count, &fd, ext, small), S_OK);
    std::vector<uint8_t> got;
    for (const auto& e : ext) {
        std::vector<uint8_t> part(e.length);
        ASSERT_EQ(pread(fd, part.data(), part.size(), static_cast<off_t>(e.offset)), static_cast<ssize_t>(e.length));
        got.insert(got.end(), part.begin(), part.end());
    }
    const uint64_t from = std::min<uint64_t>(pos, data.size());
    const uint64_t to = std::min<uint64_t>(pos + count, data.size());
    EXPECT_TRUE(got == std::vector<uint8_t>(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to)));
}

// Streams outside the mini stream can be copied straight from the file: the extents must cover
// exactly the stream's bytes, in order, even when its chain is in pieces.
TEST(StreamExtents, CoverTheStreamInOrder) {
    CfbBuilder b(3);
    b.Interleave(true);
    const std::vector<uint8_t> data = Pattern(20000, 5);
    b.AddStream(CfbBuilder::Root(), u"a", data);
    b.AddStream(CfbBuilder::Root(), u"b", Pattern(9000, 6));
    b.AddStream(CfbBuilder::Root(), u"mini", Pattern(100, 7));
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"a", nullptr, kChildMode, 0, s.Put()), S_OK);
    for (auto [pos, count] : {std::pair<uint64_t, uint64_t>{0, 20000}, {100, 1000}, {511, 2}, {19999, 50}, {30000, 1}}) {
        SCOPED_TRACE(std::to_string(pos) + "+" + std::to_string(count));
        std::vector<cfb::FileExtent> ext;
        ExpectRangesHold(s.Get(), pos, count, data, false, ext);
    }
    ComPtr<IStream> mini;
    ASSERT_EQ(root->OpenStream(u"mini", nullptr, kChildMode, 0, mini.Put()), S_OK);
    std::vector<cfb::FileExtent> ext;
    int fd = -1;
    EXPECT_EQ(cfb::GetStreamExtents(mini.Get(), 0, 100, &fd, ext), E_NOINTERFACE);
}

// Asked for, the streams inside the mini stream name their ranges of the file too: each mini
// sector where the mini stream keeps it, through chains in pieces on both levels.
TEST(StreamExtents, SmallStreamsWhenAskedFor) {
    CfbBuilder b(3);
    b.Interleave(true);
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> streams = {
        {u"one", Pattern(3000, 21)}, {u"two", Pattern(2500, 22)}, {u"tiny", Pattern(5, 23)}, {u"empty", {}},
        {u"big", Pattern(9000, 24)}};
    for (const auto& [name, data] : streams) b.AddStream(CfbBuilder::Root(), name, data);
    CfbImage img = b.Build();
    // The mini stream's second and third sectors trade places in the file, its chain taking them
    // in its order still: the mini stream is then in runs of one sector each at its start.
    const std::vector<uint32_t> ms = img.miniStreamSectors;
    ASSERT_GE(ms.size(), 4u);
    std::vector<uint8_t> second(img.bytes.begin() + static_cast<long>(img.SectorOffset(ms[1])),
                                img.bytes.begin() + static_cast<long>(img.SectorOffset(ms[1]) + img.SectorSize()));
    std::copy_n(img.bytes.begin() + static_cast<long>(img.SectorOffset(ms[2])), img.SectorSize(),
                img.bytes.begin() + static_cast<long>(img.SectorOffset(ms[1])));
    std::copy(second.begin(), second.end(), img.bytes.begin() + static_cast<long>(img.SectorOffset(ms[2])));
    img.SetFat(ms[0], ms[2]);
    img.SetFat(ms[2], ms[1]);
    img.SetFat(ms[1], ms[3]);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    for (const auto& [name, data] : streams) {
        ComPtr<IStream> s;
        ASSERT_EQ(root->OpenStream(name.c_str(), nullptr, kChildMode, 0, s.Put()), S_OK);
        for (auto [pos, count] : {std::pair<uint64_t, uint64_t>{0, 1u << 20}, {1, 63}, {63, 2}, {64, 64}, {1000, 1500}, {4, 10}}) {
            SCOPED_TRACE(platform::ToNarrow(name) + " " + std::to_string(pos) + "+" + std::to_string(count));
            std::vector<cfb::FileExtent> ext;
            ExpectRangesHold(s.Get(), pos, count, data, true, ext);
            // Neighbours joined: no range begins where the one before it ends.
            for (std::size_t i = 1; i < ext.size(); ++i) EXPECT_NE(ext[i - 1].offset + ext[i - 1].length, ext[i].offset);
        }
    }
}

}  // namespace
}  // namespace cfbtest
