// Stream positions: Seek from each origin, reads at and past the end, clones with their own
// position, random access across fragmented chains.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/memory.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

// Runs the same seek, read and clone checks against three streams that sit together in one
// in-memory compound file. The fixture builds that file afresh for each test, opens the stream
// picked by the parameter and keeps its pattern as the reference. Reads start wherever the last
// seek or read left the stream, so the order of calls inside a test matters. A separate test at
// the end covers a stream of no bytes.
struct Sample {
    const char* id;
    const char16_t* name;
    uint32_t size;
    // Goes to Pattern twice, for the file and for m_data, so the reference is computed rather than
    // read back through the reader.
    uint32_t seed;
};
// A mini stream, a regular one whose size is not a sector multiple, and one that is.
const Sample kSamples[] = {{"mini", u"mini", 3000, 40}, {"regular", u"regular", 10000, 41}, {"whole", u"whole", 8192, 42}};

// googletest finds this by argument-dependent lookup and prints the id instead of dumping the
// struct's raw bytes.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.id; }

class StreamPosition : public ::testing::TestWithParam<Sample> {
protected:
    void SetUp() override {
        CfbBuilder b(3);
        b.Interleave(true);
        for (const Sample& s : kSamples) b.AddStream(CfbBuilder::Root(), s.name, Pattern(s.size, s.seed));
        ASSERT_EQ(OpenBytes(b.Build().bytes, m_root), S_OK);
        ASSERT_EQ(m_root->OpenStream(GetParam().name, nullptr, kChildMode, 0, m_stream.Put()), S_OK);
        m_data = Pattern(GetParam().size, GetParam().seed);
    }

    // Callers that expect a failure ignore the result, since it is then just whatever Seek left in
    // pos.
    uint64_t SeekTo(int64_t move, DWORD origin, HRESULT expect = S_OK) {
        ULARGE_INTEGER pos = MakeULarge(0xDEAD);
        EXPECT_EQ(Hex(m_stream->Seek(MakeLarge(move), origin, &pos)), Hex(expect));
        return pos.QuadPart;
    }
    // A move of zero from the current position reports it without changing it.
    uint64_t Where() {
        ULARGE_INTEGER pos{};
        EXPECT_EQ(m_stream->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos), S_OK);
        return pos.QuadPart;
    }
    std::vector<uint8_t> Expected(uint64_t from, uint64_t count) const {
        // Clamping the start first keeps the subtraction below from wrapping. With 3000 bytes, a
        // start of 3050 becomes 3000 and the count 0, while 2990 with a count of 4096 gives the
        // last 10 bytes.
        from = std::min<uint64_t>(from, m_data.size());
        count = std::min<uint64_t>(count, m_data.size() - from);
        return {m_data.begin() + static_cast<long>(from), m_data.begin() + static_cast<long>(from + count)};
    }
    std::vector<uint8_t> Read(IStream* s, ULONG n, HRESULT expect = S_OK) {
        // The spare byte keeps data() usable when n is 0, as an empty vector may return null.
        std::vector<uint8_t> buf(n + 1);
        // If Read left the count unset, the buffer would grow to 65535 bytes and fail the
        // comparison.
        ULONG got = 0xFFFF;
        EXPECT_EQ(s->Read(buf.data(), n, &got), expect);
        buf.resize(got);
        return buf;
    }

    ComPtr<IStorage> m_root;
    ComPtr<IStream> m_stream;
    std::vector<uint8_t> m_data;
};

TEST_P(StreamPosition, SeekFromEachOrigin) {
    const uint64_t size = m_data.size();
    EXPECT_EQ(SeekTo(100, STREAM_SEEK_SET), 100u);
    EXPECT_EQ(SeekTo(50, STREAM_SEEK_CUR), 150u);
    EXPECT_EQ(SeekTo(-20, STREAM_SEEK_CUR), 130u);
    EXPECT_TRUE(Read(m_stream.Get(), 10) == Expected(130, 10));
    EXPECT_EQ(SeekTo(-1, STREAM_SEEK_END), size - 1);
    EXPECT_TRUE(Read(m_stream.Get(), 10) == Expected(size - 1, 1));
    EXPECT_EQ(SeekTo(0, STREAM_SEEK_END), size);
    // A null position pointer is allowed.
    EXPECT_EQ(m_stream->Seek(MakeLarge(5), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(Where(), 5u);
}

TEST_P(StreamPosition, SeekPastTheEndIsAllowedAndReadsNothing) {
    const uint64_t size = m_data.size();
    EXPECT_EQ(SeekTo(1000, STREAM_SEEK_END), size + 1000);
    EXPECT_TRUE(Read(m_stream.Get(), 100).empty());
    // The low 32 bits of this offset are all zero, so a position cut to 32 bits would land at 0
    // and return data.
    EXPECT_EQ(SeekTo(int64_t{1} << 40, STREAM_SEEK_SET), uint64_t{1} << 40);
    EXPECT_TRUE(Read(m_stream.Get(), 100).empty());
    // And back again.
    EXPECT_EQ(SeekTo(0, STREAM_SEEK_SET), 0u);
    EXPECT_TRUE(Read(m_stream.Get(), 16) == Expected(0, 16));
}

TEST_P(StreamPosition, SeekBeforeTheStartFailsAndKeepsThePosition) {
    SeekTo(77, STREAM_SEEK_SET);
    SeekTo(-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION);
    // From 77 this lands on -1, the nearest position that must be refused; the next line does the
    // same from the end.
    SeekTo(-78, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION);
    SeekTo(-static_cast<int64_t>(m_data.size()) - 1, STREAM_SEEK_END, STG_E_INVALIDFUNCTION);
    SeekTo(std::numeric_limits<int64_t>::min(), STREAM_SEEK_END, STG_E_INVALIDFUNCTION);
    SeekTo(0, 3, STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Where(), 77u);
    // A move that overflows is refused rather than wrapped.
    SeekTo(std::numeric_limits<int64_t>::max(), STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Where(), 77u);
}

TEST_P(StreamPosition, ReadAtTheEndReturnsFewerBytesWithSuccess) {
    const uint64_t size = m_data.size();
    SeekTo(-10, STREAM_SEEK_END);
    EXPECT_TRUE(Read(m_stream.Get(), 4096) == Expected(size - 10, 10));
    EXPECT_EQ(Where(), size);
    EXPECT_TRUE(Read(m_stream.Get(), 4096).empty());
    EXPECT_TRUE(Read(m_stream.Get(), 0).empty());
    // No count pointer is fine too.
    SeekTo(0, STREAM_SEEK_SET);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(m_stream->Read(buf.data(), 8, nullptr), S_OK);
    EXPECT_TRUE(buf == Expected(0, 8));
    ULONG got = 9;
    // A null buffer is an error, yet the count must still be overwritten, from 9 to 0.
    EXPECT_EQ(m_stream->Read(nullptr, 8, &got), STG_E_INVALIDPOINTER);
    EXPECT_EQ(got, 0u);
}

TEST_P(StreamPosition, RandomAccessMatchesTheBytes) {
    uint32_t x = 12345;
    // Unsigned arithmetic wraps by definition and the seed is fixed, so each run tries the same
    // offsets. The shift drops the low bits, which repeat soonest in such a generator.
    auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 8); };
    for (int i = 0; i < 300; ++i) {
        // The extra 100 lets some reads start at or past the end, where Expected is empty.
        const uint64_t pos = next() % (m_data.size() + 100);
        const ULONG len = next() % 1500;
        SeekTo(static_cast<int64_t>(pos), STREAM_SEEK_SET);
        ASSERT_TRUE(Read(m_stream.Get(), len) == Expected(pos, len)) << "at " << pos << " for " << len;
    }
}

TEST_P(StreamPosition, CloneHasItsOwnPosition) {
    SeekTo(100, STREAM_SEEK_SET);
    ComPtr<IStream> copy;
    ASSERT_EQ(m_stream->Clone(copy.Put()), S_OK);
    ULARGE_INTEGER pos{};
    ASSERT_EQ(copy->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 100u);
    EXPECT_TRUE(Read(copy.Get(), 50) == Expected(100, 50));
    // The clone has moved on to 150 by now, while the original must still be at 100.
    EXPECT_EQ(Where(), 100u);
    EXPECT_TRUE(Read(m_stream.Get(), 20) == Expected(100, 20));
    ASSERT_EQ(copy->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 150u);
    // The clone reads on after the original and the storage are gone.
    m_stream.Reset();
    m_root.Reset();
    EXPECT_TRUE(Read(copy.Get(), 1000) == Expected(150, 1000));
    STATSTG st{};
    ASSERT_EQ(copy->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(st.cbSize.QuadPart, m_data.size());
}

// The id becomes the suffix of the test's name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, StreamPosition, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& i) { return std::string(i.param.id); });

TEST(StreamEmpty, ReadsNothingAndSeeks) {
    CfbBuilder b(4);
    b.AddStream(CfbBuilder::Root(), u"empty", {});
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"empty", nullptr, kChildMode, 0, s.Put()), S_OK);
    uint8_t buf[4];
    ULONG got = 5;
    // Reading at the end is a success with a count of 0, not an error.
    EXPECT_EQ(s->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(got, 0u);
    ULARGE_INTEGER pos{};
    EXPECT_EQ(s->Seek(MakeLarge(3), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 3u);
}

}  // namespace
}  // namespace cfbtest
