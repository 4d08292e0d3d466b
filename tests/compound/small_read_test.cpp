// Small streams: one whose bytes lie in one piece of the file is read from there at once, one
// that does not goes through its runs and the mini stream's; both give their bytes in pieces of
// every size, from any position, to a clone and on several threads at once, and one that runs
// into another stream's sectors gives its own bytes and then fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "compound/format.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

// Sizes around the mini sector (64), the regular sector (512) and the cutoff (4096), with
// regular streams below the size at which a stream reads ahead by itself.
const uint32_t kSizes[] = {1, 63, 64, 65, 500, 511, 512, 513, 1000, 1024, 2047, 3000, 4095, 4096, 4097, 10000, 200000};

std::u16string NameOf(std::size_t i) {
    const std::string s = "s" + std::to_string(i);
    return {s.begin(), s.end()};
}

// Lays the sectors of an element's chain out anew, each pair after the first sector swapped in
// the file, so that the chain is made of short runs out of order and its bytes are the same.
void BreakUp(CfbImage& img, uint32_t id) {
    const std::vector<uint32_t> old = img.ChainOf(id);
    std::vector<uint32_t> now = old;
    for (std::size_t k = 1; k + 1 < now.size(); k += 3) std::swap(now[k], now[k + 1]);
    const uint32_t ss = img.SectorSize();
    std::vector<uint8_t> data;
    for (uint32_t sector : old) {
        const auto at = img.bytes.begin() + static_cast<std::ptrdiff_t>(img.SectorOffset(sector));
        data.insert(data.end(), at, at + ss);
    }
    for (std::size_t k = 0; k < now.size(); ++k) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(k * ss), ss,
                    img.bytes.begin() + static_cast<std::ptrdiff_t>(img.SectorOffset(now[k])));
        img.SetFat(now[k], k + 1 < now.size() ? now[k + 1] : cfb::ENDOFCHAIN);
    }
}

// With `interleave`, every stream's sectors (and mini sectors) are dealt out in short runs; with
// `brokenMini`, the mini stream's own chain is broken up, so that small streams in one run of mini
// sectors cross from one of its runs to another.
CfbImage Streams(bool interleave, bool brokenMini) {
    CfbBuilder b(3);
    b.Interleave(interleave);
    for (std::size_t i = 0; i < std::size(kSizes); ++i)
        b.AddStream(CfbBuilder::Root(), NameOf(i), Pattern(kSizes[i], static_cast<uint32_t>(100 + i)));
    CfbImage img = b.Build();
    if (brokenMini) BreakUp(img, CfbBuilder::Root());
    return img;
}

// Reads the stream from `from` on in pieces of `piece` bytes; a failure ends it.
std::vector<uint8_t> ReadFrom(IStream* s, uint64_t from, ULONG piece, HRESULT* failure = nullptr) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(from);
    EXPECT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<uint8_t> out, buf(piece);
    if (failure) *failure = S_OK;
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = s->Read(buf.data(), piece, &got);
        if (FAILED(hr)) {
            if (failure) *failure = hr;
            return out;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece) return out;
    }
}

TEST(SmallReads, EveryPieceFromEveryPlaceGivesTheBytes) {
    const struct {
        const char* what;
        bool interleave, brokenMini;
    } layouts[] = {{"every chain in one run", false, false},
                   {"the mini stream's chain broken up", false, true},
                   {"every chain in short runs", true, false}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const CfbImage img = Streams(layout.interleave, layout.brokenMini);
        ComPtr<IStorage> root;
        ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            SCOPED_TRACE(kSizes[i]);
            const std::vector<uint8_t> want = Pattern(kSizes[i], static_cast<uint32_t>(100 + i));
            ComPtr<IStream> s;
            ASSERT_EQ(root->OpenStream(NameOf(i).c_str(), nullptr, kChildMode, 0, s.Put()), S_OK);
            for (ULONG piece : {1u, 7u, 64u, 1000u, 1024u, 4096u, 65536u})
                for (uint64_t from : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{511}, uint64_t{kSizes[i] / 2}}) {
                    if (piece == 1 && kSizes[i] > 5000) continue;
                    const uint64_t start = std::min<uint64_t>(from, want.size());
                    ASSERT_EQ(ReadFrom(s.Get(), from, piece), std::vector<uint8_t>(want.begin() + static_cast<std::ptrdiff_t>(start), want.end()))
                        << "piece " << piece << " from " << from;
                }
            // A clone made halfway reads on from there, and the source stays where it was.
            ULONG got = 0;
            const ULONG half = kSizes[i] / 2;
            std::vector<uint8_t> buf(half + 1);
            LARGE_INTEGER zero{};
            ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
            ASSERT_EQ(s->Read(buf.data(), half, &got), S_OK);
            ASSERT_EQ(got, half);
            ComPtr<IStream> clone;
            ASSERT_EQ(s->Clone(clone.Put()), S_OK);
            const std::vector<uint8_t> rest(want.begin() + half, want.end());
            EXPECT_EQ(ReadAll(clone.Get(), nullptr, 1000), rest);
            EXPECT_EQ(ReadAll(s.Get(), nullptr, 333), rest);
        }
    }
}

TEST(SmallReads, ACloneReadsOnAfterTheStreamsBeforeItAreReleased) {
    // Large streams in short runs too: their chains are long, and a clone shares them.
    for (uint32_t size : {3000u, 200000u, 3u << 20}) {
        SCOPED_TRACE(size);
        CfbBuilder builder(3);
        builder.Interleave(true);
        builder.AddStream(CfbBuilder::Root(), u"a", Pattern(size, 9));
        builder.AddStream(CfbBuilder::Root(), u"b", Pattern(size, 10));
        ComPtr<IStorage> root;
        ASSERT_EQ(OpenBytes(builder.Build().bytes, root), S_OK);
        const std::vector<uint8_t> want = Pattern(size, 9);
        ComPtr<IStream> s, first, second;
        ASSERT_EQ(root->OpenStream(u"a", nullptr, kChildMode, 0, s.Put()), S_OK);
        std::vector<uint8_t> buf(size / 3);
        ULONG got = 0;
        ASSERT_EQ(s->Read(buf.data(), size / 3, &got), S_OK);
        ASSERT_EQ(s->Clone(first.Put()), S_OK);
        s = nullptr;
        root = nullptr;
        ASSERT_EQ(first->Read(buf.data(), size / 3, &got), S_OK);
        ASSERT_EQ(first->Clone(second.Put()), S_OK);
        first = nullptr;
        const std::vector<uint8_t> rest(want.begin() + 2 * (size / 3), want.end());
        EXPECT_EQ(ReadAll(second.Get(), nullptr, 1024), rest);
    }
}

TEST(SmallReads, AStreamThatRunsIntoAnothersSectorsGivesItsOwnBytesThenFails) {
    // a: mini sectors a0 a1 a2 ... ; its second link is bent onto b's third sector, so that a's
    // chain runs on through b's sectors. Whichever is opened first keeps them: the other gives
    // the bytes before the shared sector, in one piece of the file, and then fails.
    for (bool aFirst : {false, true}) {
        SCOPED_TRACE(aFirst ? "a opened first" : "b opened first");
        CfbBuilder builder(3);
        const uint32_t a = builder.AddStream(CfbBuilder::Root(), u"a", Pattern(1000, 1));
        const uint32_t b = builder.AddStream(CfbBuilder::Root(), u"b", Pattern(3000, 2));
        CfbImage img = builder.Build();
        img.SetMiniFat(img.ChainOf(a)[1], img.ChainOf(b)[2]);
        ComPtr<IStorage> root;
        ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
        ComPtr<IStream> first, second;
        ASSERT_EQ(root->OpenStream(aFirst ? u"a" : u"b", nullptr, kChildMode, 0, first.Put()), S_OK);
        ASSERT_EQ(root->OpenStream(aFirst ? u"b" : u"a", nullptr, kChildMode, 0, second.Put()), S_OK);
        // The first gives all its bytes (a: its two own sectors, then b's from the third on).
        std::vector<uint8_t> wantFirst = Pattern(aFirst ? 1000 : 3000, aFirst ? 1 : 2);
        if (aFirst) {
            const std::vector<uint8_t> bs = Pattern(3000, 2);
            std::copy(bs.begin() + 128, bs.begin() + 1000, wantFirst.begin() + 128);
        }
        EXPECT_EQ(ReadFrom(first.Get(), 0, 1024), wantFirst);
        for (ULONG piece : {1u, 100u, 128u, 1024u}) {
            SCOPED_TRACE(piece);
            HRESULT failure = S_OK;
            const std::vector<uint8_t> got = ReadFrom(second.Get(), 0, piece, &failure);
            EXPECT_EQ(Hex(failure), Hex(STG_E_DOCFILECORRUPT));
            const std::vector<uint8_t> want = Pattern(aFirst ? 3000 : 1000, aFirst ? 2 : 1);
            ASSERT_EQ(got.size(), 128 / piece * piece);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
        }
    }
}

TEST(SmallReads, SeveralThreadsReadStreamsOfOneFileAtOnce) {
    CfbBuilder builder(3);
    builder.Interleave(true);
    constexpr std::size_t kStreams = 400;
    auto sizeOf = [](std::size_t i) { return static_cast<uint32_t>(1 + (i * 997) % 6000); };
    for (std::size_t i = 0; i < kStreams; ++i)
        builder.AddStream(CfbBuilder::Root(), NameOf(i), Pattern(sizeOf(i), static_cast<uint32_t>(i)));
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(builder.Build().bytes, root), S_OK);
    // Each thread opens every stream, reads a part, and reads the rest through a clone, in an
    // order of its own, so that the threads meet in the same blocks of the file.
    constexpr int kThreads = 4;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < kStreams; ++k) {
                const std::size_t i = (k * (2 * t + 1) + static_cast<std::size_t>(t) * 37) % kStreams;
                ComPtr<IStream> s, clone;
                if (FAILED(root->OpenStream(NameOf(i).c_str(), nullptr, kChildMode, 0, s.Put()))) {
                    ++failed;
                    continue;
                }
                std::vector<uint8_t> got(sizeOf(i));
                ULONG n = 0, m = 0;
                const ULONG part = static_cast<ULONG>(got.size() / 3);
                if (FAILED(s->Read(got.data(), part, &n)) || FAILED(s->Clone(clone.Put())) ||
                    FAILED(clone->Read(got.data() + n, static_cast<ULONG>(got.size() - n), &m))) {
                    ++failed;
                    continue;
                }
                if (n + m != got.size() || got != Pattern(got.size(), static_cast<uint32_t>(i))) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace cfbtest
