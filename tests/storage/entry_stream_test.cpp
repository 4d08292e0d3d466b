// CEntryStream over an in-memory stream that records what it is asked: header checks, the
// position arithmetic, what passes through unchanged, Stat, Clone and reference counting.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "storage/entry_stream.h"
#include "tests/support/entry_cases.h"
#include "tests/support/fake_stream.h"

using varnex_test::EntryBytes;
using varnex_test::FakeStream;
using varnex_test::ExpectEntryStat;
using varnex_test::HeaderCase;
using varnex_test::NameGuard;
using varnex_test::kLockTypeExclusive;
using varnex_test::kLockTypeOnlyOnce;
using varnex_test::kLockTypeWrite;
using varnex_test::Pattern;

namespace {

// Drives CEntryStream over a FakeStream that logs the calls it gets and can be told to fail, so
// the tests see both the answers and what reaches the stream beneath. Most start from Opened,
// which opens the standard entry and clears the log. Positions come in two kinds: the caller
// counts from the first data byte, the fake from the start of the header, kHeader bytes earlier.
// Reference counts follow one pattern: the fake starts with one, and an attached entry adds one
// until its last Release.
const uint64_t kTime = varnex_test::Civil(2019, 3, 4, 5, 6, 8);
const std::u16string kName = u"notes.txt";                 // 9 units
// A fixed part of 16 bytes, then two bytes for each UTF-16 unit of the name. The 9 is written by
// hand, so it has to follow any change to kName.
const uint32_t kHeader = 16 + 2 * 9;                       // 34
// The length 200 is spelt out again in the seek table and in the Stat and Clone checks, so they
// must change along with it.
const std::vector<uint8_t> kData = Pattern(200, 42);

// The 0x20 given here is what Stat is expected to hand back in the record's reserved field.
std::vector<uint8_t> StandardEntry() { return EntryBytes(kTime, 0x20, kName, kData); }

// With 0 the very next task allocation fails. The destructor sets -1 again, which lets allocations
// succeed, so the failure cannot leak into later tests even when an assertion leaves the scope
// early.
struct TaskMemFailGuard {
    explicit TaskMemFailGuard(long n) { platform::SetTaskMemFailAfter(n); }
    ~TaskMemFailGuard() { platform::SetTaskMemFailAfter(-1); }
};

// An entry opened on a fake stream; the fake outlives it.
struct Opened {
    FakeStream fake{StandardEntry()};
    // Declared after the fake and so destroyed before it: the entry's last Release calls into the
    // fake, which must still be there.
    ComPtr<IStream> entry;
    Opened() {
        EXPECT_EQ(CEntryStream::Open(&fake, entry.Put()), S_OK);
        // Drops the calls Open made, so a test can compare the log with exactly what it did
        // itself.
        fake.ClearLog();
    }
};

std::string CaseName(const testing::TestParamInfo<HeaderCase>& info) { return info.param.label; }

// ---------------------------------------------------------------------------------------------
// The header table.

class HeaderTable : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTable, OpenChecksHeader) {
    const HeaderCase& c = GetParam();
    FakeStream fake(c.bytes);
    {
        // A junk pointer, not null, so the check after a refusal proves that Open itself cleared
        // it.
        IStream* raw = reinterpret_cast<IStream*>(uintptr_t{0x1});
        HRESULT hr = CEntryStream::Open(&fake, &raw);
        if (!c.accepted) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(raw, nullptr);
            EXPECT_EQ(fake.Refs(), 1) << "a refused header must give back what it took";
            return;
        }
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(raw, nullptr);
        ComPtr<IStream> entry = ComPtr<IStream>::Adopt(raw);
        EXPECT_EQ(fake.Refs(), 2) << "the entry holds one reference of its own";
        // HeaderSize is not part of IStream, hence the cast; it holds because Open makes a
        // CEntryStream.
        EXPECT_EQ(static_cast<CEntryStream*>(raw)->HeaderSize(), c.headerSize);

        ExpectEntryStat(entry.Get(), c);
        if (HasFatalFailure()) return;

        // Open leaves the position on the first data byte.
        EXPECT_EQ(varnex_test::ReadToEnd(entry.Get()), c.data);
        // The inner position is now the length of header and data together, so the read went right
        // up to the end of the stored bytes.
        EXPECT_EQ(fake.pos, c.bytes.size());
    }
    // The entry died with the block, and its reference to the fake must have gone with it.
    EXPECT_EQ(fake.Refs(), 1);
}

TEST_P(HeaderTable, DiagnoseAgreesWithOpen) {
    const HeaderCase& c = GetParam();
    FakeStream fake(c.bytes);
    std::string why;
    EXPECT_EQ(CEntryStream::Diagnose(&fake, &why), c.accepted);
    // The reason is filled in for a refusal and stays empty for an accepted header; the two must
    // not mix.
    EXPECT_EQ(why.empty(), c.accepted) << why;
    EXPECT_EQ(fake.Refs(), 1) << "Diagnose keeps nothing";
}

INSTANTIATE_TEST_SUITE_P(Variants, HeaderTable, testing::ValuesIn(varnex_test::HeaderCases()), CaseName);

// ---------------------------------------------------------------------------------------------
// How ReadHeader talks to the stream beneath.

TEST(EntryStreamHeader, StartsFromPositionZeroAndReadsFixedPartInOneRead) {
    FakeStream fake(StandardEntry());
    // Any place but 0 would do. From 57, which is past the 34 header bytes, a read without the
    // Seek would take data for a header.
    fake.pos = 57;  // wherever an earlier reader left it
    ComPtr<IStream> entry;
    ASSERT_EQ(CEntryStream::Open(&fake, entry.Put()), S_OK);
    ASSERT_FALSE(fake.seeks.empty());
    EXPECT_EQ(fake.calls.front(), "Seek");
    EXPECT_EQ(fake.seeks.front().move, 0);
    EXPECT_EQ(fake.seeks.front().origin, STREAM_SEEK_SET);
    ASSERT_GE(fake.readSizes.size(), 2u);
    EXPECT_EQ(fake.readSizes[0], 16u);
    // The second read takes only the name, 2 * 9 = 18 bytes. With the 16 before it, that leaves
    // the position at 34, the first data byte, as the last check confirms.
    EXPECT_EQ(fake.readSizes[1], 2 * kName.size());
    // The entry needs only the size from the inner Stat; asking for no name means there is no name
    // to free.
    EXPECT_EQ(fake.statFlags, std::vector<DWORD>{STATFLAG_NONAME});
    EXPECT_EQ(fake.pos, kHeader);
}

TEST(EntryStreamHeader, ReadsReturningSFalseAreAccepted) {
    FakeStream fake(StandardEntry());
    // S_FALSE is a success code, so a header read that compared the result with S_OK alone would
    // refuse a good stream.
    fake.readSuccess = S_FALSE;
    ComPtr<IStream> entry;
    EXPECT_EQ(CEntryStream::Open(&fake, entry.Put()), S_OK);
}

// One step of the header read made to fail: arrange sets up the fake before Open is called, and
// label names the test.
struct InnerFailure {
    const char* label;
    std::function<void(FakeStream&)> arrange;
};

class HeaderInnerFailure : public testing::TestWithParam<InnerFailure> {};

TEST_P(HeaderInnerFailure, RefusesAndGivesBackItsReference) {
    FakeStream fake(StandardEntry());
    GetParam().arrange(fake);
    IStream* raw = nullptr;
    // Whichever step failed and with whatever code, Open answers E_FAIL. Clone differs: it hands
    // the inner code back.
    EXPECT_EQ(CEntryStream::Open(&fake, &raw), E_FAIL);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(fake.Refs(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HeaderInnerFailure,
    testing::Values(InnerFailure{"seek_fails", [](FakeStream& f) { f.seekFailure = STG_E_INVALIDFUNCTION; }},
                    // The failing Read still delivers all its bytes: the code must be looked at.
                    InnerFailure{"read_fails_with_full_count", [](FakeStream& f) { f.readFailure = STG_E_READFAULT; }},
                    InnerFailure{"stat_fails", [](FakeStream& f) { f.statFailure = STG_E_ACCESSDENIED; }}),
    [](const testing::TestParamInfo<InnerFailure>& i) { return std::string(i.param.label); });

TEST(EntryStreamHeader, DataSizeIsStatSizeLessHeader) {
    // The size comes from the stream's statistics, not from how far reading got.
    FakeStream fake(StandardEntry());
    // The fake holds only 234 bytes but reports a million, so the expected size is 1,000,000 - 34
    // = 999,966.
    fake.statSize = 1'000'000;
    {
        ComPtr<IStream> entry;
        ASSERT_EQ(CEntryStream::Open(&fake, entry.Put()), S_OK);
        STATSTG st{};
        ASSERT_EQ(entry->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, 1'000'000u - kHeader);
    }
    // A stream that reports less than the header it just delivered: a plain 64-bit difference.
    FakeStream liar(StandardEntry());
    liar.statSize = 10;
    ComPtr<IStream> entry;
    ASSERT_EQ(CEntryStream::Open(&liar, entry.Put()), S_OK);
    STATSTG st{};
    ASSERT_EQ(entry->Stat(&st, STATFLAG_NONAME), S_OK);
    // The difference is unsigned: 10 - 34 comes out as 2^64 - 24, and Open has still succeeded.
    EXPECT_EQ(st.cbSize.QuadPart, uint64_t{10} - kHeader);
}

TEST(EntryStreamHeader, OpenWithoutOutPointer) {
    FakeStream fake(StandardEntry());
    EXPECT_EQ(CEntryStream::Open(&fake, nullptr), E_POINTER);
    // The missing out pointer is refused without a reference to the inner stream being left
    // behind.
    EXPECT_EQ(fake.Refs(), 1);
}

// ---------------------------------------------------------------------------------------------
// Seek: positions counted from the first data byte, never one before it.

struct SeekCase {
    const char* label;
    uint64_t innerStart;  // where the inner stream is before the call
    int64_t move;
    DWORD origin;
    HRESULT hr;
    uint64_t reported;  // only when hr succeeds
};

class EntrySeek : public testing::TestWithParam<SeekCase> {};

TEST_P(EntrySeek, MovesInnerAndReports) {
    const SeekCase& c = GetParam();
    Opened o;
    o.fake.pos = c.innerStart;
    // A value no case reports, so a position written by a refused Seek would show.
    ULARGE_INTEGER pos = MakeULarge(0xDEADBEEFCAFEF00Dull);
    EXPECT_EQ(o.entry->Seek(MakeLarge(c.move), c.origin, &pos), c.hr);
    if (SUCCEEDED(c.hr)) {
        EXPECT_EQ(pos.QuadPart, c.reported);
        // For "set_5" the caller is told 5 while the fake stands at 34 + 5 = 39.
        EXPECT_EQ(o.fake.pos, kHeader + c.reported);
        // The move reaches the inner stream as an absolute position.
        ASSERT_FALSE(o.fake.seeks.empty());
        // Relative moves are worked out by the entry first. In "cur_plus_7" the fake is at 44, the
        // entry sends it to 51 from the start, and reports 51 - 34 = 17.
        EXPECT_EQ(o.fake.seeks.back().origin, STREAM_SEEK_SET);
        EXPECT_EQ(uint64_t(o.fake.seeks.back().move), kHeader + c.reported);
    } else {
        EXPECT_EQ(pos.QuadPart, 0xDEADBEEFCAFEF00Dull) << "a failed Seek reports no position";
        EXPECT_EQ(o.fake.pos, c.innerStart) << "a refused Seek leaves the position where it was";
        // Asking for the current position is the one inner Seek allowed on the way to a refusal.
        // The loop also passes when there was none, since a bad absolute move can be refused
        // without asking.
        for (const auto& call : o.fake.seeks) EXPECT_EQ(call.origin, STREAM_SEEK_CUR) << "only asked where it is";
    }
}

// Inner position 44. From here -10 lands on 34, the first data byte, and -11 on 33, inside the
// header.
constexpr uint64_t kMid = kHeader + 10;  // ten bytes into the data

// The edges follow from a header of 34 and 200 data bytes. From the end, -200 reaches 0 and -201
// is refused. The largest absolute move is INT64_MAX - 34, because adding the header gives exactly
// INT64_MAX, the most a signed inner move can hold. "cur_across_4_gib" starts at data byte 1, and
// 1 + 0xFFFFFFFF carries into the upper half. "cur_from_inside_header_to_data" moves by 34 - 5 + 3
// = 32, from inner 5 to 37, which is data byte 3.
INSTANTIATE_TEST_SUITE_P(
    Moves, EntrySeek,
    testing::Values(
        SeekCase{"set_0", kMid, 0, STREAM_SEEK_SET, S_OK, 0},
        SeekCase{"set_5", kMid, 5, STREAM_SEEK_SET, S_OK, 5},
        SeekCase{"set_past_the_end", kMid, 1000, STREAM_SEEK_SET, S_OK, 1000},
        SeekCase{"end_0_reports_data_size", kMid, 0, STREAM_SEEK_END, S_OK, 200},
        SeekCase{"end_back_to_data_start", kMid, -200, STREAM_SEEK_END, S_OK, 0},
        SeekCase{"cur_0_tells", kMid, 0, STREAM_SEEK_CUR, S_OK, 10},
        SeekCase{"cur_plus_7", kMid, 7, STREAM_SEEK_CUR, S_OK, 17},
        SeekCase{"cur_back_to_data_start", kMid, -10, STREAM_SEEK_CUR, S_OK, 0},
        // Positions beyond 32 bits keep their carry and borrow.
        SeekCase{"set_past_4_gib", kMid, 0x1'0000'0000ll, STREAM_SEEK_SET, S_OK, 0x1'0000'0000ull},
        SeekCase{"cur_across_4_gib", kHeader + 1, 0xFFFF'FFFFll, STREAM_SEEK_CUR, S_OK, 0x1'0000'0000ull},
        SeekCase{"set_largest_the_inner_can_hold", kMid, INT64_MAX - kHeader, STREAM_SEEK_SET, S_OK,
                 uint64_t(INT64_MAX - kHeader)},
        // The header is out of reach: one byte before the data is refused from every origin.
        SeekCase{"set_minus_1", kMid, -1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"set_minus_header", kMid, -int64_t(kHeader), STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"set_min", kMid, INT64_MIN, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"cur_back_into_header", kMid, -11, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"end_back_into_header", kMid, -201, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 0},
        // Sums that do not fit 64 bits, with or without the header added, are refused, not wrapped.
        SeekCase{"set_max_plus_header", kMid, INT64_MAX, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"cur_max", kMid, INT64_MAX, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"end_max", kMid, INT64_MAX, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"unknown_origin", kMid, 3, 7, STG_E_INVALIDFUNCTION, 0},
        // Someone else holding the inner stream left it inside the header: relative moves count
        // from there, and only those that reach the data succeed.
        SeekCase{"cur_0_from_inside_header", 5, 0, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0},
        SeekCase{"cur_from_inside_header_to_data", 5, int64_t(kHeader) - 5 + 3, STREAM_SEEK_CUR, S_OK, 3}),
    [](const testing::TestParamInfo<SeekCase>& i) { return std::string(i.param.label); });

TEST(EntryStreamSeek, NullPositionAndInnerFailure) {
    Opened o;
    EXPECT_EQ(o.entry->Seek(MakeLarge(5), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(o.fake.pos, kHeader + 5);
    // From 5 back by 2 is 3, inner 37. The position must follow even when the caller does not want
    // to hear it.
    EXPECT_EQ(o.entry->Seek(MakeLarge(-2), STREAM_SEEK_CUR, nullptr), S_OK);
    EXPECT_EQ(o.fake.pos, kHeader + 3);

    o.fake.seekFailure = STG_E_READFAULT;
    // Unlike Open, Seek passes the inner code through, whichever origin was asked for, and leaves
    // both the caller's variable and the inner position as they were.
    for (DWORD origin : {STREAM_SEEK_SET, STREAM_SEEK_CUR, STREAM_SEEK_END}) {
        SCOPED_TRACE(origin);
        ULARGE_INTEGER pos = MakeULarge(77);
        EXPECT_EQ(o.entry->Seek(MakeLarge(0), origin, &pos), STG_E_READFAULT);
        EXPECT_EQ(pos.QuadPart, 77u);
        EXPECT_EQ(o.fake.pos, kHeader + 3);
    }
}

// ---------------------------------------------------------------------------------------------
// Read and Write.

TEST(EntryStreamReadWrite, NullBufferIsRefusedBeforeTheInnerStream) {
    Opened o;
    ULONG n = 123;
    EXPECT_EQ(o.entry->Read(nullptr, 10, &n), E_POINTER);
    EXPECT_EQ(o.entry->Write(nullptr, 10, &n), E_POINTER);
    // The empty log shows that the buffer is checked before anything is passed on. This order
    // holds for an attached entry; a detached one answers E_NOINTERFACE even to a null buffer.
    EXPECT_TRUE(o.fake.calls.empty());
}

TEST(EntryStreamReadWrite, InnerResultPassesBackUnchanged) {
    for (HRESULT code : {S_OK, S_FALSE, STG_E_READFAULT, STG_E_ACCESSDENIED}) {
        SCOPED_TRACE(code);
        Opened o;
        // The fake keeps its success code and its failure apart, so each code from the list goes
        // into the setting that fits it.
        o.fake.readSuccess = code == S_FALSE ? S_FALSE : S_OK;
        if (FAILED(code)) o.fake.readFailure = code;
        uint8_t buf[8] = {};
        ULONG got = 0;
        EXPECT_EQ(o.entry->Read(buf, 8, &got), code);
        EXPECT_EQ(o.fake.readSizes, std::vector<ULONG>{8});
        // The fake delivers its bytes even when it reports a failure, and the entry must neither
        // clear the count nor hide the data.
        EXPECT_EQ(got, 8u);
        EXPECT_EQ(0, std::memcmp(buf, kData.data(), 8));
    }
}

TEST(EntryStreamReadWrite, WritePassesArgumentsAndResult) {
    Opened o;
    const uint8_t payload[3] = {1, 2, 3};
    ULONG written = 0;
    o.fake.passResult = STG_E_ACCESSDENIED;
    EXPECT_EQ(o.entry->Write(payload, 3, &written), STG_E_ACCESSDENIED);
    EXPECT_EQ(o.fake.lastWriteBuffer, payload);
    EXPECT_EQ(o.fake.lastWriteSize, 3u);
    // Addresses are compared, not values: the caller's own count pointer has to reach the inner
    // stream, not that of a local copy.
    EXPECT_EQ(o.fake.lastWriteCount, &written);

    o.fake.passResult = S_OK;
    EXPECT_EQ(o.entry->Write(payload, 3, nullptr), S_OK);
    EXPECT_EQ(o.fake.lastWriteCount, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Operations that pass through with the same arguments.

TEST(EntryStreamPassThrough, SameArgumentsSameResult) {
    // A plain success, the other success code and a failure: an entry that turned S_FALSE into
    // S_OK would be caught.
    for (HRESULT code : {S_OK, S_FALSE, STG_E_INVALIDFUNCTION}) {
        SCOPED_TRACE(code);
        Opened o;
        o.fake.passResult = code;
        FakeStream target(std::vector<uint8_t>{});
        ULARGE_INTEGER r{}, w{};

        // The count needs more than 32 bits, so cutting it to a ULONG on the way would show.
        EXPECT_EQ(o.entry->CopyTo(&target, MakeULarge(0x1'2345'6789ull), &r, &w), code);
        ASSERT_EQ(o.fake.copies.size(), 1u);
        EXPECT_EQ(o.fake.copies[0].target, &target);
        EXPECT_EQ(o.fake.copies[0].cb, 0x1'2345'6789ull);
        EXPECT_EQ(o.fake.copies[0].pcbRead, &r);
        EXPECT_EQ(o.fake.copies[0].pcbWritten, &w);

        EXPECT_EQ(o.entry->Commit(0x8), code);
        EXPECT_EQ(o.fake.commits, std::vector<DWORD>{0x8});
        EXPECT_EQ(o.entry->Revert(), code);

        // Lock offsets are the caller's, not moved past the header.
        EXPECT_EQ(o.entry->LockRegion(MakeULarge(3), MakeULarge(0x1'0000'0001ull), kLockTypeExclusive), code);
        EXPECT_EQ(o.entry->UnlockRegion(MakeULarge(0), MakeULarge(9), kLockTypeOnlyOnce), code);
        ASSERT_EQ(o.fake.locks.size(), 1u);
        EXPECT_EQ(o.fake.locks[0].offset, 3u);
        EXPECT_EQ(o.fake.locks[0].cb, 0x1'0000'0001ull);
        EXPECT_EQ(o.fake.locks[0].type, kLockTypeExclusive);
        ASSERT_EQ(o.fake.unlocks.size(), 1u);
        EXPECT_EQ(o.fake.unlocks[0].offset, 0u);
        EXPECT_EQ(o.fake.unlocks[0].cb, 9u);
        EXPECT_EQ(o.fake.unlocks[0].type, kLockTypeOnlyOnce);

        // The whole log in order: one inner call for each operation, with no extra Seek or Stat
        // slipped in.
        EXPECT_EQ(o.fake.calls, (std::vector<std::string>{"CopyTo", "Commit", "Revert", "LockRegion", "UnlockRegion"}));
    }
}

TEST(EntryStreamPassThrough, SetSizeIsNeverPassedOn) {
    Opened o;
    EXPECT_EQ(o.entry->SetSize(MakeULarge(0)), E_NOTIMPL);
    EXPECT_EQ(o.entry->SetSize(MakeULarge(1000)), E_NOTIMPL);
    // An entry that passed the call on would let the caller's size, which does not count the
    // header, cut into the inner stream.
    EXPECT_TRUE(o.fake.calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Stat.

STATSTG Scribbled() {
    STATSTG st;
    // Fills the record with a pattern, so a field Stat leaves alone can be told from one it sets
    // to zero. The name pointer is a marker for comparing only and must not be followed or freed.
    std::memset(&st, 0xAB, sizeof st);
    st.pwcsName = reinterpret_cast<LPOLESTR>(uintptr_t{0x5150});
    return st;
}

// The first four checks cover the fields the entry fills; the rest must still hold the pattern, so
// a Stat that cleared the record first would fail here. Usable only on a record that came from
// Scribbled.
void ExpectOnlyEntryFieldsWritten(const STATSTG& st) {
    const STATSTG ref = Scribbled();
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.cbSize.QuadPart, 200u);
    EXPECT_EQ(FileTimeToU64(st.mtime), kTime);
    EXPECT_EQ(st.reserved, 0x20u);
    EXPECT_EQ(0, std::memcmp(&st.ctime, &ref.ctime, sizeof st.ctime));
    EXPECT_EQ(0, std::memcmp(&st.atime, &ref.atime, sizeof st.atime));
    EXPECT_EQ(st.grfMode, ref.grfMode);
    EXPECT_EQ(st.grfLocksSupported, ref.grfLocksSupported);
    EXPECT_EQ(0, std::memcmp(&st.clsid, &ref.clsid, sizeof st.clsid));
    EXPECT_EQ(st.grfStateBits, ref.grfStateBits);
}

TEST(EntryStreamStat, FlagsOtherThanDefaultLeaveNameAlone) {
    Opened o;
    // Only the exact default flag asks for a name. Unknown values such as 7 count as "no name" and
    // are not refused.
    for (DWORD flag : {STATFLAG_NONAME, STATFLAG_NOOPEN, DWORD{7}, DWORD{0xFFFFFFFF}}) {
        SCOPED_TRACE(flag);
        STATSTG st = Scribbled();
        EXPECT_EQ(o.entry->Stat(&st, flag), S_OK);
        EXPECT_EQ(st.pwcsName, reinterpret_cast<LPOLESTR>(uintptr_t{0x5150}));
        ExpectOnlyEntryFieldsWritten(st);
    }
    EXPECT_TRUE(o.fake.calls.empty()) << "Stat answers from the header it already read";
}

TEST(EntryStreamStat, DefaultFlagCopiesName) {
    Opened o;
    STATSTG st = Scribbled();
    ASSERT_EQ(o.entry->Stat(&st, STATFLAG_DEFAULT), S_OK);
    NameGuard g{st.pwcsName};
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_EQ(std::u16string(st.pwcsName), kName);
    ExpectOnlyEntryFieldsWritten(st);

    // Each call hands out a copy of its own.
    STATSTG again{};
    ASSERT_EQ(o.entry->Stat(&again, STATFLAG_DEFAULT), S_OK);
    NameGuard g2{again.pwcsName};
    // The caller frees each name it gets, so two calls sharing one block would end in a double
    // free.
    EXPECT_NE(again.pwcsName, st.pwcsName);
    EXPECT_EQ(std::u16string(again.pwcsName), kName);
    EXPECT_TRUE(o.fake.calls.empty());
}

TEST(EntryStreamStat, NameAllocationFailure) {
    Opened o;
    STATSTG st = Scribbled();
    {
        // The guard covers just this call, so the allocator works again before the next part sets
        // up its own failure.
        TaskMemFailGuard fail(0);
        EXPECT_EQ(o.entry->Stat(&st, STATFLAG_DEFAULT), E_OUTOFMEMORY);
    }
    // The marker must have been replaced by null: a caller that frees the name after a failure
    // would otherwise free a junk pointer.
    EXPECT_EQ(st.pwcsName, nullptr);
    // The other fields are filled in even though the call failed for want of memory.
    ExpectOnlyEntryFieldsWritten(st);

    // Without a name nothing is allocated, so the same failure does not matter.
    STATSTG st2 = Scribbled();
    TaskMemFailGuard fail(0);
    EXPECT_EQ(o.entry->Stat(&st2, STATFLAG_NONAME), S_OK);
}

TEST(EntryStreamStat, NullRecord) {
    Opened o;
    EXPECT_EQ(o.entry->Stat(nullptr, STATFLAG_NONAME), E_POINTER);
}

// ---------------------------------------------------------------------------------------------
// QueryInterface and reference counts.

struct QiCase {
    const char* label;
    IID iid;
    HRESULT hr;
};

class EntryQueryInterface : public testing::TestWithParam<QiCase> {};

TEST_P(EntryQueryInterface, AnswersAndCounts) {
    const QiCase& c = GetParam();
    Opened o;
    // Junk again, so the null after a refusal is known to come from QueryInterface.
    void* out = reinterpret_cast<void*>(uintptr_t{0x77});
    EXPECT_EQ(o.entry->QueryInterface(c.iid, &out), c.hr);
    if (SUCCEEDED(c.hr)) {
        EXPECT_EQ(out, static_cast<void*>(o.entry.Get()));
        // Open's reference, the one from QueryInterface and this AddRef make 3. After a refusal
        // the middle one is missing, hence the 2 below.
        EXPECT_EQ(o.entry->AddRef(), 3u) << "QueryInterface adds a reference";
        o.entry->Release();
        static_cast<IUnknown*>(out)->Release();
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(o.entry->AddRef(), 2u) << "a refused QueryInterface adds nothing";
        o.entry->Release();
    }
}

// ISequentialStream is refused although IStream derives from it, so a caller has to ask for
// IStream. Both accepted ids give the same pointer, as COM demands of IUnknown.
INSTANTIATE_TEST_SUITE_P(
    Ids, EntryQueryInterface,
    testing::Values(QiCase{"IUnknown", IID_IUnknown, S_OK}, QiCase{"IStream", IID_IStream, S_OK},
                    QiCase{"ISequentialStream", IID_ISequentialStream, E_NOINTERFACE},
                    QiCase{"IStorage", IID_IStorage, E_NOINTERFACE},
                    QiCase{"IEnumSTATSTG", IID_IEnumSTATSTG, E_NOINTERFACE},
                    QiCase{"unknown_id", IID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, E_NOINTERFACE}),
    [](const testing::TestParamInfo<QiCase>& i) { return std::string(i.param.label); });

TEST(EntryStreamRefs, NullOutPointer) {
    Opened o;
    EXPECT_EQ(o.entry->QueryInterface(IID_IStream, nullptr), E_POINTER);
    EXPECT_EQ(o.entry->AddRef(), 2u);
    o.entry->Release();
}

TEST(EntryStreamRefs, CountsAndLastReleaseGivesBackTheInnerStream) {
    FakeStream fake(StandardEntry());
    // A raw pointer, so that no smart pointer adds or drops references between the counts.
    IStream* entry = nullptr;
    ASSERT_EQ(CEntryStream::Open(&fake, &entry), S_OK);
    EXPECT_EQ(fake.Refs(), 2);
    EXPECT_EQ(entry->AddRef(), 2u) << "Open hands out exactly one reference";
    EXPECT_EQ(entry->AddRef(), 3u);
    EXPECT_EQ(entry->Release(), 2u);
    EXPECT_EQ(entry->Release(), 1u);
    // References to the entry are its own affair: the fake stays at 2 through all of them, and
    // only the Release that reaches 0 lets it go.
    EXPECT_EQ(fake.Refs(), 2);
    EXPECT_EQ(entry->Release(), 0u);
    EXPECT_EQ(fake.Refs(), 1);
}

TEST(EntryStreamRefs, CountSurvivesTwoThreads) {
    Opened o;
    IStream* s = o.entry.Get();
    constexpr int kRounds = 200'000;
    auto work = [s] {
        // The reference in Opened keeps the count at 1 or more whichever way the threads
        // interleave, so the object cannot be destroyed while they run.
        for (int i = 0; i < kRounds; ++i) s->AddRef();
        for (int i = 0; i < kRounds; ++i) s->Release();
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // 400,000 additions and as many removals must cancel out, leaving Opened's reference plus this
    // one. A count that is not atomic would lose some and end elsewhere.
    EXPECT_EQ(s->AddRef(), 2u);
    s->Release();
    EXPECT_EQ(o.fake.Refs(), 2);
}

// ---------------------------------------------------------------------------------------------
// Clone.

TEST(EntryStreamClone, OwnPositionStartingWhereTheSourceIs) {
    Opened o;
    uint8_t buf[16];
    ULONG got = 0;
    // Moves the source off the start, to inner position 44; a clone that started over at the first
    // data byte would then read the wrong bytes.
    ASSERT_EQ(o.entry->Read(buf, 10, &got), S_OK);
    o.fake.ClearLog();

    ComPtr<IStream> clone;
    ASSERT_EQ(o.entry->Clone(clone.Put()), S_OK);
    ASSERT_TRUE(clone);
    EXPECT_NE(clone.Get(), o.entry.Get());
    EXPECT_EQ(o.fake.calls, std::vector<std::string>{"Clone"}) << "the source's position is not touched";
    EXPECT_EQ(o.fake.pos, kHeader + 10);
    ASSERT_EQ(o.fake.clones.size(), 1u);
    FakeStream& inner = *o.fake.clones[0];
    EXPECT_EQ(o.fake.Refs(), 2) << "the clone holds its own inner stream, not the source's";
    // One reference is kept by the fake's list of clones, the other by the cloned entry; the last
    // line of the test sees the second one go.
    EXPECT_EQ(inner.Refs(), 2);
    EXPECT_TRUE(inner.calls.empty()) << "the header is not read again";

    // Both go on from byte 10, each on its own.
    ASSERT_EQ(clone->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(0, std::memcmp(buf, kData.data() + 10, 4));
    ASSERT_EQ(o.entry->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(0, std::memcmp(buf, kData.data() + 10, 4));
    ULARGE_INTEGER pos{};
    ASSERT_EQ(clone->Seek(MakeLarge(0), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 0u);
    // The source has read 10 + 4 bytes, so it stands at 34 + 14 = 48; the clone's Seek to 0 has
    // not moved it.
    EXPECT_EQ(o.fake.pos, kHeader + 14);
    EXPECT_EQ(clone->Seek(MakeLarge(-1), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION) << "the clone keeps the header out of reach";
    ASSERT_EQ(clone->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(0, std::memcmp(buf, kData.data(), 4));

    STATSTG st{};
    ASSERT_EQ(clone->Stat(&st, STATFLAG_DEFAULT), S_OK);
    NameGuard g{st.pwcsName};
    EXPECT_EQ(std::u16string(st.pwcsName), kName);
    EXPECT_EQ(st.cbSize.QuadPart, 200u);
    EXPECT_EQ(FileTimeToU64(st.mtime), kTime);
    EXPECT_EQ(st.reserved, 0x20u);

    EXPECT_EQ(clone->AddRef(), 2u) << "Clone hands out exactly one reference";
    clone->Release();
    o.entry.Reset();
    // The source's Release reaches only the source's own inner stream, while the clone goes on
    // reading from its inner stream.
    EXPECT_EQ(o.fake.Refs(), 1);
    EXPECT_EQ(inner.Refs(), 2) << "the clone outlives its source";
    ASSERT_EQ(clone->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(varnex_test::ReadToEnd(clone.Get()), kData);
    clone.Reset();
    EXPECT_EQ(inner.Refs(), 1);
}

TEST(EntryStreamClone, FailuresHandOutNothing) {
    for (HRESULT code : {E_NOTIMPL, STG_E_INVALIDFUNCTION, E_OUTOFMEMORY}) {
        SCOPED_TRACE(code);
        Opened o;
        o.fake.cloneFailure = code;
        IStream* out = reinterpret_cast<IStream*>(uintptr_t{0x99});
        EXPECT_EQ(o.entry->Clone(&out), code) << "the inner stream's refusal comes back";
        // An attached entry clears the out pointer when the clone fails; a detached one leaves it
        // as it was.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(o.fake.Refs(), 2);
    }
    Opened o;
    EXPECT_EQ(o.entry->Clone(nullptr), E_POINTER);
    EXPECT_FALSE(o.fake.Called("Clone")) << "nothing is made for a caller that cannot take it";
    EXPECT_EQ(o.fake.Refs(), 2);
}

// An object whose header read failed stays detached. Nothing of ours hands one out (Open destroys
// it, Clone reports its failure), but the class can still be made directly.
struct Detached {
    Opened o;
    ComPtr<IStream> detached;
    Detached() {
        // A new object starts with no references. The one QueryInterface adds is the first, and
        // detached owns it, so the object is freed with this struct.
        auto* raw = new CEntryStream();
        EXPECT_EQ(raw->QueryInterface(IID_IStream, reinterpret_cast<void**>(detached.Put())), S_OK);
        o.fake.readFailure = STG_E_READFAULT;
        EXPECT_FALSE(raw->ReadHeader(&o.fake));
        // The fake works again from here on, so later refusals can only come from the object's
        // detached state, not from the stream.
        o.fake.readFailure.reset();
        o.fake.ClearLog();
    }
};

TEST(EntryStreamDetached, HoldsNoInnerReference) {
    Detached d;
    // The two are the test's own and that of the attached entry inside Opened; a reference kept by
    // the failed read would make it 3.
    EXPECT_EQ(d.o.fake.Refs(), 2) << "a failed header read keeps no reference";
    d.detached.Reset();
    // Destroying the detached object must not release a stream it does not hold, which would take
    // this down to 1.
    EXPECT_EQ(d.o.fake.Refs(), 2);
}

TEST(EntryStreamDetached, EveryOperationRefusedBeforeLookingAtArguments) {
    Detached d;
    IStream* c = d.detached.Get();
    uint8_t buf[4];
    ULONG n = 0;
    ULARGE_INTEGER pos{};
    STATSTG st = Scribbled();
    FakeStream target(std::vector<uint8_t>{});

    EXPECT_EQ(c->Read(buf, 4, &n), E_NOINTERFACE);
    // An attached entry answers E_POINTER to a null buffer. Getting E_NOINTERFACE shows that the
    // state is checked before the arguments, and the null Stat and Clone calls below check the
    // same.
    EXPECT_EQ(c->Read(nullptr, 4, &n), E_NOINTERFACE);
    EXPECT_EQ(c->Write(buf, 4, &n), E_NOINTERFACE);
    EXPECT_EQ(c->Write(nullptr, 4, &n), E_NOINTERFACE);
    EXPECT_EQ(c->Seek(MakeLarge(0), STREAM_SEEK_SET, &pos), E_NOINTERFACE);
    EXPECT_EQ(c->CopyTo(&target, MakeULarge(4), nullptr, nullptr), E_NOINTERFACE);
    EXPECT_EQ(c->Commit(0), E_NOINTERFACE);
    EXPECT_EQ(c->Revert(), E_NOINTERFACE);
    EXPECT_EQ(c->LockRegion(MakeULarge(0), MakeULarge(1), kLockTypeWrite), E_NOINTERFACE);
    EXPECT_EQ(c->UnlockRegion(MakeULarge(0), MakeULarge(1), kLockTypeWrite), E_NOINTERFACE);
    EXPECT_EQ(c->Stat(&st, STATFLAG_DEFAULT), E_NOINTERFACE);
    EXPECT_EQ(c->Stat(nullptr, STATFLAG_DEFAULT), E_NOINTERFACE);
    EXPECT_EQ(st.pwcsName, reinterpret_cast<LPOLESTR>(uintptr_t{0x5150}));
    EXPECT_EQ(st.type, Scribbled().type) << "a detached Stat writes nothing";
    // SetSize is the exception: it gives the same answer whether or not there is an inner stream.
    EXPECT_EQ(c->SetSize(MakeULarge(1)), E_NOTIMPL);

    IStream* out = reinterpret_cast<IStream*>(uintptr_t{0x99});
    EXPECT_EQ(c->Clone(&out), E_NOINTERFACE);
    EXPECT_EQ(out, reinterpret_cast<IStream*>(uintptr_t{0x99}));
    EXPECT_EQ(c->Clone(nullptr), E_NOINTERFACE);

    EXPECT_TRUE(d.o.fake.calls.empty());
    EXPECT_EQ(d.o.fake.Refs(), 2);
}

TEST(EntryStreamDetached, StillCounted) {
    Detached d;
    void* out = nullptr;
    EXPECT_EQ(d.detached->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(d.detached.Get()));
    // The reference in detached, the one from QueryInterface and this AddRef make 3. The two
    // Releases below bring it back to 1, which detached still owns.
    EXPECT_EQ(d.detached->AddRef(), 3u);
    EXPECT_EQ(d.detached->Release(), 2u);
    EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);
    // Out still holds the old pointer from the first query, so the null check shows that a refusal
    // clears it in the detached state as well.
    EXPECT_EQ(d.detached->QueryInterface(IID_ISequentialStream, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
