// A large stream read in order in small pieces is read ahead by the stream itself: what it gives,
// and where and how it fails, is what reads that do not continue one another give (those go
// through the file's shared block cache), on long runs, run ends, fragmented chains, a file cut
// short and a chain that runs into another stream's sectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "compound/format.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

struct Outcome {
    std::vector<uint8_t> data;  // what the reads gave before the first failure
    HRESULT failure = S_OK;     // that failure, S_OK when the stream was read to its end
    bool operator==(const Outcome&) const = default;
};

// Reads the stream from the start in pieces of `piece` bytes. With `apart`, the position is moved
// away and back before each read, so that no read continues the one before it.
Outcome ReadInPieces(IStream* s, ULONG piece, bool apart) {
    Outcome out;
    LARGE_INTEGER zero{};
    EXPECT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<uint8_t> buf(piece);
    for (;;) {
        if (apart) {
            LARGE_INTEGER one{}, back{};
            one.QuadPart = 1;
            back.QuadPart = -1;
            EXPECT_EQ(s->Seek(one, STREAM_SEEK_CUR, nullptr), S_OK);
            EXPECT_EQ(s->Seek(back, STREAM_SEEK_CUR, nullptr), S_OK);
        }
        ULONG got = 7;
        const HRESULT hr = s->Read(buf.data(), piece, &got);
        if (FAILED(hr)) {
            EXPECT_EQ(got, 0u);
            out.failure = hr;
            return out;
        }
        out.data.insert(out.data.end(), buf.begin(), buf.begin() + got);
        if (got < piece) return out;
    }
}

constexpr std::size_t kBig = 3u << 20;  // 6144 sectors

struct Case {
    const char* what;
    bool interleave;
    std::function<void(CfbImage&, uint32_t a, uint32_t b)> change;
    HRESULT failure;  // how reading "a" in order ends
    // Where the file is cut short once it is open (0: it is not), as a sector of "a" and a byte
    // in it.
    std::size_t cutSector = 0;
};

// Writes the image to a file of its own, opens it, and cuts the file short at `cut` (when not 0)
// with the storage open.
HRESULT OpenFile(const CfbImage& img, uint64_t cut, ComPtr<IStorage>& root) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-read-ahead-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return E_FAIL;
    const char* path = name.c_str();
    const bool written = ::write(fd, img.bytes.data(), img.bytes.size()) == static_cast<ssize_t>(img.bytes.size());
    ::close(fd);
    HRESULT hr = written ? cfb::OpenStorageFile(path, kRootMode, root.Put(), nullptr) : E_FAIL;
    if (SUCCEEDED(hr) && cut != 0 && ::truncate(path, static_cast<off_t>(cut)) != 0) hr = E_FAIL;
    ::unlink(path);
    return hr;
}

TEST(ReadAhead, GivesWhatReadsThatDoNotContinueGive) {
    const Case cases[] = {
        {"one long run", false, [](CfbImage&, uint32_t, uint32_t) {}, S_OK},
        {"three runs of 1 MiB, out of order",
         false,
         [](CfbImage& img, uint32_t a, uint32_t) {
             const std::vector<uint32_t> c = img.ChainOf(a);
             img.SetFat(c[2047], c[4096]);
             img.SetFat(c[6143], c[2048]);
             img.SetFat(c[4095], cfb::ENDOFCHAIN);
         },
         S_OK},
        {"a chain of one-sector runs", true, [](CfbImage&, uint32_t, uint32_t) {}, S_OK},
        {"the file cut short inside the stream while it is open", false, [](CfbImage&, uint32_t, uint32_t) {},
         STG_E_READFAULT, 3000},
        {"the stream runs into another one's sectors after 2 MiB",
         false,
         [](CfbImage& img, uint32_t a, uint32_t b) { img.SetFat(img.ChainOf(a)[4095], img.ChainOf(b)[4096]); },
         STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder builder(3);
        builder.Interleave(c.interleave);
        const uint32_t b = builder.AddStream(CfbBuilder::Root(), u"b", Pattern(kBig, 2));
        const uint32_t a = builder.AddStream(CfbBuilder::Root(), u"a", Pattern(kBig, 1));
        CfbImage img = builder.Build();
        c.change(img, a, b);
        ComPtr<IStorage> root;
        const uint64_t cut = c.cutSector ? img.SectorOffset(img.ChainOf(a)[c.cutSector]) + 100 : 0;
        ASSERT_EQ(OpenFile(img, cut, root), S_OK);
        if (c.failure == STG_E_DOCFILECORRUPT) {
            // The other stream is read first, and so owns the sectors both chains hold.
            ComPtr<IStream> other;
            ASSERT_EQ(root->OpenStream(u"b", nullptr, kChildMode, 0, other.Put()), S_OK);
            EXPECT_EQ(ReadInPieces(other.Get(), 64 * 1024, false).failure, S_OK);
        }
        ComPtr<IStream> s;
        ASSERT_EQ(root->OpenStream(u"a", nullptr, kChildMode, 0, s.Put()), S_OK);
        const Outcome apart = ReadInPieces(s.Get(), 1024, true);
        EXPECT_EQ(Hex(apart.failure), Hex(c.failure));
        if (c.failure == S_OK) EXPECT_EQ(apart.data.size(), kBig);
        else EXPECT_GT(apart.data.size(), 1u << 20);
        // In order, in pieces of several sizes, on this object and on a second open of it.
        for (ULONG piece : {1024u, 1000u, 4095u, 8192u}) {
            SCOPED_TRACE(piece);
            const Outcome inOrder = ReadInPieces(s.Get(), piece, false);
            EXPECT_EQ(Hex(inOrder.failure), Hex(apart.failure));
            // Pieces that do not divide the readable part stop at the piece that would cross its end.
            const std::size_t whole = apart.failure == S_OK ? apart.data.size() : apart.data.size() / piece * piece;
            ASSERT_GE(inOrder.data.size(), whole - (apart.failure == S_OK ? 0 : piece));
            EXPECT_TRUE(std::equal(inOrder.data.begin(), inOrder.data.end(), apart.data.begin()));
            EXPECT_LE(inOrder.data.size(), apart.data.size());
        }
        ComPtr<IStream> again;
        ASSERT_EQ(root->OpenStream(u"a", nullptr, kChildMode, 0, again.Put()), S_OK);
        EXPECT_EQ(ReadInPieces(again.Get(), 1024, false), apart);
    }
}

TEST(ReadAhead, ASeekInsideWhatWasReadAheadGivesThatPlace) {
    CfbBuilder builder(3);
    builder.AddStream(CfbBuilder::Root(), u"a", Pattern(kBig, 5));
    const std::vector<uint8_t> want = Pattern(kBig, 5);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(builder.Build().bytes, root), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"a", nullptr, kChildMode, 0, s.Put()), S_OK);
    std::vector<uint8_t> buf(1024);
    ULONG got = 0;
    for (int i = 0; i < 400; ++i) ASSERT_EQ(s->Read(buf.data(), 1024, &got), S_OK);  // 400 KiB in order
    // Back by 10 bytes, forward by 50 KiB, back to a place long before: each read gives that place.
    for (int64_t move : {-10, 50 * 1024, -300 * 1024, 3}) {
        SCOPED_TRACE(move);
        LARGE_INTEGER m{};
        m.QuadPart = move;
        ULARGE_INTEGER at{};
        ASSERT_EQ(s->Seek(m, STREAM_SEEK_CUR, &at), S_OK);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(s->Read(buf.data(), 1024, &got), S_OK);
            ASSERT_EQ(got, 1024u);
            ASSERT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + static_cast<std::ptrdiff_t>(at.QuadPart + i * 1024u)));
        }
    }
    // A clone starts where its source is and reads on by itself.
    ComPtr<IStream> clone;
    ASSERT_EQ(s->Clone(clone.Put()), S_OK);
    ULARGE_INTEGER here{};
    ASSERT_EQ(s->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &here), S_OK);
    ASSERT_EQ(clone->Read(buf.data(), 1024, &got), S_OK);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + static_cast<std::ptrdiff_t>(here.QuadPart)));
}

}  // namespace
}  // namespace cfbtest
