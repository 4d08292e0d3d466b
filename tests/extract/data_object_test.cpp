// The clipboard data object against a list made of a table: what each request is given, byte
// by byte, which requests are refused, which entry streams are held, and the format enumerator.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "extract/file_data_object.h"
#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "storage/entry_stream.h"
#include "tests/support/entry_cases.h"
#include "tests/support/fake_stream.h"

using varnex_test::EntryBytes;
using varnex_test::FakeStream;
using varnex_test::Pattern;

namespace {

// Ids out of registration order, so that a format taken for another shows.
constexpr UINT kGroupId = 0xC0A1;
constexpr UINT kContentsId = 0xC0A0;
constexpr UINT kDropId = 0xC0A7;

// Answers registrations from a map the tests can edit and logs each name asked for. A name that is
// absent, or mapped to 0, gets 0, and Create must turn that into a failure.
class FakeFormats final : public platform::ClipboardFormats {
public:
    std::vector<std::string> asked;
    std::map<std::string, UINT> ids{{"FileGroupDescriptor", kGroupId}, {"FileContents", kContentsId},
                                    {"Preferred DropEffect", kDropId}};
    UINT Register(const char* name) override {
        asked.emplace_back(name);
        auto it = ids.find(name);
        return it == ids.end() ? 0 : it->second;
    }
};

// The entry list: item data by index, and the selected indexes.
class FakeList final : public IEntrySelection {
public:
    // Borrowed pointers: the list takes no reference of its own. In a Board the references stand
    // in `entries`, so an item must be cleared here before its entry is let go.
    std::vector<IStream*> items;
    // May name indexes beyond `items`. The count then promises entries that ItemEntry answers with
    // null, a case the object has to survive.
    std::set<int> selected;
    bool throws = false;  // a list whose walk fails halfway, the way a window library might
    int SelectedCount() override { return static_cast<int>(selected.size()); }
    // Gives the smallest selected index above `index`, or -1 at the end, so a walk starts with -1.
    // For {0, 2} the calls go -1 to 0, 0 to 2, 2 to -1. With `throws` set the first step still
    // works and the failure comes on the next one, when the walk has already begun.
    int NextSelected(int index) override {
        if (throws && index >= 0) throw std::runtime_error("list gone");
        auto it = selected.upper_bound(index);
        return it == selected.end() ? -1 : *it;
    }
    // The bounds check matters because selected indexes need not exist in `items`. The pointer
    // comes without an added reference.
    IStream* ItemEntry(int index) override {
        return index >= 0 && static_cast<std::size_t>(index) < items.size() ? items[index] : nullptr;
    }
};

// Reads the current count from what Release returns after a matching AddRef. The caller must
// already have a live reference, since on a count of zero the Release would destroy the object.
// The value means something only while no other thread is counting.
ULONG RefsOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// Reads a little-endian value by going from the highest byte down: 64 00 00 00 gives 0x64. The
// checked `at` throws on a short block, so the test fails instead of reading past the end.
uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}
// The low half comes first in memory, which fits a FILETIME. The record's file size is stored high
// half first, so the tests read that one as two U32 values.
uint64_t U64(const std::vector<uint8_t>& b, std::size_t at) { return U32(b, at) | (uint64_t{U32(b, at + 4)} << 32); }
// Covers the half-open range [from, to); an empty range counts as zero.
bool AllZero(const std::vector<uint8_t>& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (b.at(i) != 0) return false;
    return true;
}
// The zero-terminated name of record i; a block too short to hold the record is a failure.
std::string RecordName(const std::vector<uint8_t>& b, std::size_t i) {
    // The block is a 4-byte count followed by records of 332 bytes, each ending in a 260-byte name
    // at offset 72 (72 + 260 = 332). The name of record 1 thus starts at 4 + 332 + 72 = 408.
    const std::size_t at = 4 + 332 * i + 72;
    if (b.size() < at + 260) {
        ADD_FAILURE() << "no record " << i << " in a block of " << b.size() << " bytes";
        return "<no record>";
    }
    const char* p = reinterpret_cast<const char*>(b.data() + at);
    // Bounded by the field, so a name that lacks its terminator comes back 260 characters long and
    // does not run on into the next record.
    return std::string(p, strnlen(p, 260));
}

// Fills a medium with a known pattern before a request, so that Untouched can tell whether a
// refused request wrote to it. The handles in it are garbage: a scribbled medium must not reach
// ReleaseStgMedium unless GetData has filled it.
STGMEDIUM Scribbled() {
    STGMEDIUM m;
    std::memset(&m, 0xAB, sizeof m);
    return m;
}
bool Untouched(const STGMEDIUM& m) {
    const STGMEDIUM ref = Scribbled();
    return std::memcmp(&m, &ref, sizeof m) == 0;
}

// The defaults describe a request for the group descriptor or the drop effect; file contents need
// an index and TYMED_ISTREAM instead. The parameters are ordered by how often tests change them,
// not in the order of the FORMATETC fields, so take care when passing them by position.
FORMATETC Request(UINT format, LONG lindex = -1, DWORD tymed = TYMED_HGLOBAL, DWORD aspect = DVASPECT_CONTENT,
                  DVTARGETDEVICE* ptd = nullptr) {
    return FORMATETC{static_cast<CLIPFORMAT>(format), ptd, aspect, lindex, tymed};
}

const uint64_t kTime = varnex_test::Civil(2020, 2, 29, 13, 14, 15, 1234567);

// A data object on the clipboard of one entry list. Members go in reverse: the object first,
// so that every reference it holds is given back while the entries still exist.
struct Board {
    // Must outlive the constructor's Create call, which registers through it. The tests read
    // `asked` from here afterwards.
    FakeFormats formats;
    std::vector<std::unique_ptr<FakeStream>> fakes;
    std::vector<ComPtr<IStream>> entries;  // the list items' own references
    // The object does not keep the list alive: once this pointer is reset, a descriptor request
    // fails, as the list_gone case shows.
    std::shared_ptr<FakeList> list = std::make_shared<FakeList>();
    // Borrowed, for the methods IDataObject lacks. It is valid only while `object` or an
    // enumerator still holds a reference.
    CFileDataObject* raw = nullptr;
    ComPtr<IDataObject> object;
    // Set before the constructor body runs, so blocks allocated during creation are part of the
    // balance too.
    long blocksBefore = platform::GlobalBlocksOutstanding();

    explicit Board(bool attachList = true) {
        EXPECT_EQ(CFileDataObject::Create(formats, &raw), S_OK);
        // Create hands out a pointer without a counted reference, and this QueryInterface takes
        // the first one. That is why the tests later count 1 for `object` alone and 2 with an
        // enumerator.
        EXPECT_EQ(raw->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(object.Put())), S_OK);
        if (attachList) raw->SetList(list);
    }
    ~Board() {
        // The object goes before the count is compared, so a block it still kept would not be
        // mistaken for a leak. An enumerator declared after the board in a test is destroyed
        // earlier and no longer holds the object here.
        object.Reset();
        EXPECT_EQ(platform::GlobalBlocksOutstanding(), blocksBefore) << "a global block was not given back";
    }

    // Adds an item with an entry stream, selected unless told otherwise; returns the entry.
    // `claimedSize`: the size the storage stream reports, when it is to differ from its bytes.
    IStream* Add(std::u16string_view name, std::vector<uint8_t> data = Pattern(50, 1), uint32_t attributes = 0x20,
                 uint64_t time = kTime, bool select = true, std::optional<uint64_t> claimedSize = {}) {
        // The storage stream is owned by `fakes`, and the entry opened on it keeps a reference to
        // it. `fakes` is declared before `entries` so that the streams are destroyed after the
        // entries that use them.
        fakes.push_back(std::make_unique<FakeStream>(EntryBytes(time, attributes, name, data)));
        fakes.back()->statSize = claimedSize;
        ComPtr<IStream> entry;
        EXPECT_EQ(CEntryStream::Open(fakes.back().get(), entry.Put()), S_OK);
        // Item takes its own reference before the local one ends, so the returned pointer is
        // borrowed and its count is 1 until a descriptor makes the object hold it too.
        return Item(entry.Get(), select);
    }
    // Adds any stream (or none) as an item's data.
    IStream* Item(IStream* data, bool select = true) {
        // A null item adds nothing to `entries` but still takes a place in `items`, so positions
        // in the two vectors can differ.
        if (data) entries.push_back(ComPtr<IStream>::Share(data));
        list->items.push_back(data);
        if (select) list->selected.insert(static_cast<int>(list->items.size() - 1));
        return data;
    }
    FakeStream& Plain(std::vector<uint8_t> data = Pattern(10, 3)) {
        fakes.push_back(std::make_unique<FakeStream>(std::move(data)));
        // The reference stays valid when `fakes` grows, because the vector moves the owning
        // pointers and not the streams.
        return *fakes.back();
    }

    // Takes the request by value so that a temporary from Request can be passed and its address
    // given to the object.
    HRESULT Get(FORMATETC f, STGMEDIUM& m) { return object->GetData(&f, &m); }
    HRESULT Query(FORMATETC f) { return object->QueryGetData(&f); }

    // The group descriptor block's bytes; the block itself is given back.
    std::vector<uint8_t> Descriptor(HRESULT* result = nullptr) {
        // The request does more than return bytes: on success it also replaces the streams the
        // object holds, and those are what Contents can ask for. Tests therefore call this before
        // Contents even when they ignore the bytes.
        STGMEDIUM m = Scribbled();
        const HRESULT hr = Get(Request(kGroupId), m);
        // A caller that passes `result` judges the code itself; without it, anything but S_OK is a
        // failure here.
        if (result) *result = hr;
        else EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) {
            EXPECT_TRUE(Untouched(m)) << "a failed request fills no medium";
            return {};
        }
        // The medium is read only once it is known to be the block asked for.
        if (m.tymed != TYMED_HGLOBAL) {
            ADD_FAILURE() << "a medium other than a global block: " << m.tymed;
            return {};
        }
        EXPECT_EQ(m.pUnkForRelease, nullptr) << "the receiver owns the block";
        const auto* p = static_cast<const uint8_t*>(GlobalLock(m.hGlobal));
        // Copies the whole allocated block and not just the records counted in it, so that tests
        // can check the room reserved and that unused records are clear.
        std::vector<uint8_t> bytes(p, p + GlobalSize(m.hGlobal));
        GlobalUnlock(m.hGlobal);
        // With no pUnkForRelease this frees the block, so the bytes are copied first. Leaving it
        // out would upset the balance checked in ~Board.
        ReleaseStgMedium(&m);
        return bytes;
    }

    // The stream handed out for `lindex`, with the receiver's reference.
    ComPtr<IStream> Contents(LONG lindex, HRESULT expect = S_OK) {
        STGMEDIUM m = Scribbled();
        const HRESULT hr = Get(Request(kContentsId, lindex, TYMED_ISTREAM), m);
        EXPECT_EQ(hr, expect);
        if (FAILED(hr)) {
            EXPECT_TRUE(Untouched(m)) << "a failed request fills no medium";
            return {};
        }
        // A medium other than a stream is not read; one given where none was expected goes back.
        if (m.tymed != TYMED_ISTREAM) {
            ADD_FAILURE() << "a medium other than a stream: " << m.tymed;
            return {};
        }
        // Success where a failure was expected has already been reported above. The stream's
        // reference is still given back, so that later counts are not disturbed.
        if (FAILED(expect)) {
            ReleaseStgMedium(&m);
            return {};
        }
        EXPECT_EQ(m.pUnkForRelease, nullptr);
        // Adopt takes over the reference that came in the medium without adding one. Calling
        // ReleaseStgMedium as well would release it twice.
        return ComPtr<IStream>::Adopt(m.pstm);
    }
};

// Makes global allocation fail after `n` more successes, so 0 fails the next one. The destructor
// switches this off even when an ASSERT leaves the test early, which keeps the setting out of
// later tests.
struct GlobalFailGuard {
    explicit GlobalFailGuard(long n) { platform::SetGlobalMemFailAfter(n); }
    ~GlobalFailGuard() { platform::SetGlobalMemFailAfter(-1); }
};

// ---------------------------------------------------------------------------------------------
// Creation.

TEST(DataObjectCreate, RegistersTheThreeFormatsInOrder) {
    Board b;
    EXPECT_EQ(b.formats.asked, (std::vector<std::string>{"FileGroupDescriptor", "FileContents", "Preferred DropEffect"}));
    EXPECT_EQ(b.raw->GroupDescriptorFormat(), kGroupId);
    EXPECT_EQ(b.raw->ContentsFormat(), kContentsId);
    EXPECT_EQ(b.raw->DropEffectFormat(), kDropId);
    EXPECT_EQ(b.raw->HeldStreamCount(), 0u);
}

TEST(DataObjectCreate, EveryFormatMustRegister) {
    for (const char* missing : {"FileGroupDescriptor", "FileContents", "Preferred DropEffect"}) {
        SCOPED_TRACE(missing);
        FakeFormats formats;
        formats.ids[missing] = 0;
        // Starts from a non-null value so that the check for nullptr proves Create clears the out
        // pointer on failure.
        CFileDataObject* out = reinterpret_cast<CFileDataObject*>(uintptr_t{0x1});
        EXPECT_EQ(CFileDataObject::Create(formats, &out), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    FakeFormats formats;
    EXPECT_EQ(CFileDataObject::Create(formats, nullptr), E_POINTER);
}

TEST(DataObjectCreate, ProcessFormatsGiveTheSameIdsEachTime) {
    CFileDataObject* a = nullptr;
    CFileDataObject* b = nullptr;
    ASSERT_EQ(CFileDataObject::Create(platform::ProcessClipboardFormats(), &a), S_OK);
    ASSERT_EQ(CFileDataObject::Create(platform::ProcessClipboardFormats(), &b), S_OK);
    // These take the first counted references, so both objects are released at the end of the
    // test.
    ComPtr<IDataObject> ha, hb;
    a->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(ha.Put()));
    b->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(hb.Put()));
    EXPECT_EQ(a->GroupDescriptorFormat(), b->GroupDescriptorFormat());
    EXPECT_EQ(a->ContentsFormat(), b->ContentsFormat());
    EXPECT_EQ(a->DropEffectFormat(), b->DropEffectFormat());
    // Ids of registered clipboard formats lie in the range 0xC000 to 0xFFFF.
    EXPECT_GE(a->GroupDescriptorFormat(), 0xC000u);
    EXPECT_EQ(platform::ClipboardFormatName(a->ContentsFormat()), "FileContents");
}

// ---------------------------------------------------------------------------------------------
// The group descriptor.

TEST(DataObjectDescriptor, RecordsAtTheirOffsets) {
    Board b;
    const uint64_t time2 = varnex_test::Civil(2107, 12, 31, 23, 59, 59);
    b.Add(u"report.txt", Pattern(100, 1), 0x21, kTime);
    b.Add(u"skipped.txt", Pattern(5, 2), 0x20, kTime, /*select=*/false);
    // 5 GiB of data, as the storage stream's size says.
    b.Add(u"big.bin", Pattern(10, 3), 0x80000001u, time2, true, 16 + 2 * 7 + (uint64_t{5} << 30));

    const std::vector<uint8_t> d = b.Descriptor();
    ASSERT_EQ(d.size(), 4u + 332 * 2) << "one record of room per selected item";
    EXPECT_EQ(U32(d, 0), 2u);

    struct Expect {
        uint32_t attributes;
        uint64_t time;
        uint32_t high, low;
        std::string name;
    };
    const Expect expect[] = {{0x21, kTime, 0, 100, "report.txt"}, {0x80000001u, time2, 1, 0x40000000u, "big.bin"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Record 0 starts at 4 and record 1 at 336, directly after the count and without padding.
        const std::size_t r = 4 + 332 * i;
        // The flags are FD_ATTRIBUTES 0x04, FD_WRITESTIME 0x20 and FD_FILESIZE 0x40, which add up
        // to 0x64. A receiver ignores fields whose flag is absent, so a newly filled field needs
        // its flag as well.
        EXPECT_EQ(U32(d, r + 0), 0x64u) << "attributes, write time and size are filled";
        EXPECT_TRUE(AllZero(d, r + 4, r + 36)) << "class id, size and point carry nothing";
        EXPECT_EQ(U32(d, r + 36), expect[i].attributes);
        EXPECT_TRUE(AllZero(d, r + 40, r + 56)) << "creation and access times carry nothing";
        EXPECT_EQ(U64(d, r + 56), expect[i].time);
        EXPECT_EQ(U32(d, r + 64), expect[i].high);
        EXPECT_EQ(U32(d, r + 68), expect[i].low);
        EXPECT_EQ(RecordName(d, i), expect[i].name);
        // The range starts at the byte after the name, so this checks the terminator and all the
        // padding up to the end of the record at once.
        EXPECT_TRUE(AllZero(d, r + 72 + expect[i].name.size(), r + 332)) << "the name is zero-terminated, the rest clear";
    }
    EXPECT_EQ(b.raw->HeldStreamCount(), 2u);
    // Items 0 and 2 are selected, so content index 1 means item 2: indexes count records, not list
    // positions.
    EXPECT_EQ(b.Contents(1).Get(), b.list->items[2]);
}

TEST(DataObjectDescriptor, ThreeSelectedSecondFailsStat) {
    Board b;
    IStream* first = b.Add(u"one.txt");
    FakeStream& broken = b.Plain();
    // Stat is what supplies the name, size and time of a record, so this item is selected and has
    // a stream but cannot be described.
    broken.statFailure = STG_E_ACCESSDENIED;
    b.Item(&broken);
    IStream* third = b.Add(u"three.txt");

    const std::vector<uint8_t> d = b.Descriptor();
    EXPECT_EQ(d.size(), 1000u) << "room for all three, allocated before any Stat";
    // The count gives the records filled, 2, and not the room for 3. Receivers go by the count, so
    // the third record is not read as a file.
    EXPECT_EQ(U32(d, 0), 2u);
    EXPECT_EQ(RecordName(d, 0), "one.txt");
    EXPECT_EQ(RecordName(d, 1), "three.txt");
    EXPECT_TRUE(AllZero(d, 4 + 332 * 2, 1000)) << "the record left unused is clear";

    EXPECT_EQ(b.Contents(0).Get(), first);
    // The held streams are packed in step with the records. If the failed entry kept its place,
    // index 1 would serve the wrong file under the name three.txt.
    EXPECT_EQ(b.Contents(1).Get(), third) << "index 1 serves the third entry";
    b.Contents(2, E_INVALIDARG);
    EXPECT_EQ(broken.Refs(), 2) << "the entry left out is not held (the list item's reference only)";
}

TEST(DataObjectDescriptor, DescribesTheSelectionOfTheMomentAndHoldsOnlyItsStreams) {
    Board b;
    IStream* a = b.Add(u"a.txt");
    b.Item(nullptr);  // an item without an entry stream gets no record
    IStream* c = b.Add(u"c.txt");
    IStream* d = b.Add(u"d.txt", Pattern(50, 1), 0x20, kTime, /*select=*/false);

    std::vector<uint8_t> desc = b.Descriptor();
    // Room is made for the selected count of 3, although the item without a stream leaves only 2
    // records.
    ASSERT_EQ(desc.size(), 4u + 332 * 3);
    EXPECT_EQ(U32(desc, 0), 2u);
    EXPECT_EQ(RecordName(desc, 1), "c.txt");
    EXPECT_EQ(RefsOf(a), 2u) << "the list's reference and the object's";
    EXPECT_EQ(RefsOf(c), 2u);

    // The object is not told of the change; it must read the selection again on the next request.
    b.list->selected = {3};
    desc = b.Descriptor();
    ASSERT_EQ(desc.size(), 4u + 332);
    EXPECT_EQ(RecordName(desc, 0), "d.txt");
    EXPECT_EQ(RefsOf(a), 1u) << "the streams of the last descriptor are given back";
    EXPECT_EQ(RefsOf(c), 1u);
    EXPECT_EQ(RefsOf(d), 2u);
    EXPECT_EQ(b.Contents(0).Get(), d);
    b.Contents(1, E_INVALIDARG);

    // A stream handed out and the held one keep the entry alive after the list lets it go.
    ComPtr<IStream> kept = b.Contents(0);
    // Drops the list's raw pointer first and then, with `entries`, the counted references. What is
    // left of the 3 on this entry is the object's and that of `kept`.
    b.list->items[3] = nullptr;
    b.entries.clear();
    EXPECT_EQ(RefsOf(d), 2u);
    kept.Reset();
    b.object.Reset();
    // The newest fake is the storage under d.txt, as the null item added none. The remaining 1 is
    // the test's own reference.
    EXPECT_EQ(b.fakes.back()->Refs(), 1) << "the last reference gave the storage stream back";
}

// One way for a descriptor request to fail after an earlier one succeeded. `arrange` changes a
// board that already holds one stream.
struct DescriptorFailure {
    const char* label;
    std::function<void(Board&)> arrange;
    bool keepsHeldStreams;  // the early failures leave the last descriptor's streams alone
};

TEST(DataObjectDescriptor, FailuresGiveEFail) {
    const DescriptorFailure cases[] = {
        {"list_gone", [](Board& b) { b.list.reset(); }, true},
        {"nothing_selected", [](Board& b) { b.list->selected.clear(); }, true},
        {"block_not_allocated", [](Board&) { platform::SetGlobalMemFailAfter(0); }, true},
        {"no_item_has_an_entry",
         [](Board& b) {
             // Two items are selected, so the count is not zero and the block is allocated; the
             // failure comes only when no record could be filled.
             b.list->selected.clear();
             b.Item(nullptr);
             b.Item(nullptr);
         },
         false},
        {"every_stat_fails",
         [](Board& b) {
             b.list->selected.clear();
             b.Plain().statFailure = E_OUTOFMEMORY;
             b.Item(b.fakes.back().get());
         },
         false},
        {"count_without_items", [](Board& b) { b.list->selected = {7, 8}; }, false},
        {"list_throws_halfway",
         [](Board& b) {
             // The walk reaches item 0 and throws when asking for what follows it. The exception
             // must not leave GetData: the caller sees E_FAIL, and the streams held before stay.
             b.Add(u"second.txt");
             b.list->throws = true;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Board b;
        IStream* first = b.Add(u"first.txt");
        b.Descriptor();
        // Establishes the state the case is measured against; without a held stream, keeping and
        // dropping would look the same.
        ASSERT_EQ(b.raw->HeldStreamCount(), 1u);
        c.arrange(b);
        HRESULT hr = S_OK;
        // Passing `hr` turns off the S_OK check, while the helper still verifies that the medium
        // was left alone.
        b.Descriptor(&hr);
        // Undoes the allocation failure one case sets, before the checks and before the next case
        // builds its board.
        platform::SetGlobalMemFailAfter(-1);
        EXPECT_EQ(hr, E_FAIL);
        if (c.keepsHeldStreams) {
            EXPECT_EQ(b.Contents(0).Get(), first);
        } else {
            // A late failure drops the old streams as well, so contents from an earlier descriptor
            // can't be fetched after a failed one.
            EXPECT_EQ(b.raw->HeldStreamCount(), 0u);
            b.Contents(0, E_INVALIDARG);
        }
    }
    // Add still fills the board's list, but the object was never given it, so the request fails
    // despite a valid selection.
    Board never(/*attachList=*/false);
    never.Add(u"x.txt");
    HRESULT hr = S_OK;
    never.Descriptor(&hr);
    EXPECT_EQ(hr, E_FAIL) << "no list was ever given";
}

// Names are converted to UTF-8 and cut to whole characters that leave room for the terminator.
TEST(DataObjectDescriptor, NamesFitTheRecord) {
    // 130 characters of two bytes make 260, one byte more than the 259 that fit before the
    // terminator. Cutting at 259 would split the last character, so 129 of them, 258 bytes, are
    // expected.
    const std::u16string e130(130, u'\u00E9');
    struct NameCase {
        const char* label;
        std::u16string stored;
        std::string expect;
    };
    // The limit is 259 bytes of UTF-8, whatever the number of UTF-16 units. 'a' plus 129 two-byte
    // characters is exactly 259 and stays whole. A surrogate pair takes four bytes: after 255
    // letters it ends at 259 and fits, after 256 it would end at 260 and is dropped entirely.
    const NameCase cases[] = {
        {"empty", u"", ""},
        {"ascii_260_cut_to_259", std::u16string(260, u'a'), std::string(259, 'a')},
        {"two_byte_exactly_259", u"a" + std::u16string(129, u'\u00E9'), "a" + [] {
             std::string s;
             for (int i = 0; i < 129; ++i) s += "\xC3\xA9";
             return s;
         }()},
        {"two_byte_not_split", e130, [] {
             std::string s;
             for (int i = 0; i < 129; ++i) s += "\xC3\xA9";
             return s;
         }()},
        {"three_byte_not_split", std::u16string(87, u'\u540D'), [] {
             std::string s;
             // 87 characters of three bytes would take 261, so 86 are kept, making 258; the byte
             // left over stays zero.
             for (int i = 0; i < 86; ++i) s += "\xE5\x90\x8D";
             return s;
         }()},
        {"pair_fits_at_the_end", std::u16string(255, u'a') + u"\U0001F600", std::string(255, 'a') + "\xF0\x9F\x98\x80"},
        {"pair_dropped_whole", std::u16string(256, u'a') + u"\U0001F600", std::string(256, 'a')},
        {"unpaired_surrogate", std::u16string(u"x\xD800y"), "x?y"},
        {"zero_unit_ends_the_name", std::u16string(u"ab\0cd", 5), "ab"},
    };
    Board b;
    // All names go into one block, so a name that overran its field would also spoil the record
    // after it.
    for (const auto& c : cases) b.Add(c.stored);
    const std::vector<uint8_t> d = b.Descriptor();
    ASSERT_EQ(U32(d, 0), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(RecordName(d, i), cases[i].expect);
        // The longest expected name is 259 bytes, which puts its terminator at index 259, the last
        // byte of the field.
        EXPECT_EQ(d.at(4 + 332 * i + 72 + cases[i].expect.size()), 0) << "terminated inside the record";
    }
}

// ---------------------------------------------------------------------------------------------
// File contents.

TEST(DataObjectContents, TheEntryStreamItselfRewound) {
    Board b;
    b.Contents(0, E_INVALIDARG);  // nothing described yet
    const std::vector<uint8_t> data = Pattern(3000, 9);
    IStream* entry = b.Add(u"data.bin", data);
    b.Descriptor();

    uint8_t buf[7];
    ULONG got = 0;
    // Moves the entry's position to 7 before it is requested. Since the object hands out this very
    // stream, the first bytes can come back only if GetData seeks to the start.
    ASSERT_EQ(entry->Read(buf, 7, &got), S_OK);
    ComPtr<IStream> s1 = b.Contents(0);
    ASSERT_EQ(s1.Get(), entry) << "not a copy, not a clone";
    EXPECT_EQ(RefsOf(entry), 3u) << "the list's, the object's, and one for the receiver";
    ASSERT_EQ(s1->Read(buf, 7, &got), S_OK);
    EXPECT_EQ(0, std::memcmp(buf, data.data(), 7));

    ComPtr<IStream> s2 = b.Contents(0);
    ASSERT_EQ(s2.Get(), entry) << "every receiver of an index shares one object";
    // s1 had moved the shared position to 7, and the second request rewound it. The reverse holds
    // too: a new request moves the position under a receiver that is still reading.
    EXPECT_EQ(varnex_test::ReadToEnd(s2.Get()), data) << "rewound again";

    // Covers both sides of the valid range, which is just 0 here, and the extremes of LONG, where
    // a careless conversion or comparison of the index would show.
    for (LONG bad : {LONG{-1}, LONG{1}, LONG{INT_MIN}, LONG{INT_MAX}}) {
        SCOPED_TRACE(bad);
        b.Contents(bad, E_INVALIDARG);
    }
}

TEST(DataObjectContents, RewindFailureComesBackUnchanged) {
    Board b;
    FakeStream& plain = b.Plain();
    b.Item(&plain);
    const std::vector<uint8_t> d = b.Descriptor();
    EXPECT_EQ(RecordName(d, 0), "") << "a stream whose statistics carry no name gets an empty name";
    // Set only after the descriptor succeeded, so the stream is held and the failure can come from
    // the rewind alone.
    plain.seekFailure = STG_E_READFAULT;
    b.Contents(0, STG_E_READFAULT);
    EXPECT_EQ(plain.Refs(), 3) << "test, list and held: nothing for a receiver";
}

TEST(DataObjectDropEffect, FourBytesHoldingTwo) {
    Board b;
    // No item and no descriptor are needed: the drop effect does not depend on the list.
    STGMEDIUM m = Scribbled();
    ASSERT_EQ(b.Get(Request(kDropId), m), S_OK);
    ASSERT_EQ(m.tymed, TYMED_HGLOBAL);
    EXPECT_EQ(m.pUnkForRelease, nullptr);
    ASSERT_EQ(GlobalSize(m.hGlobal), 4u);
    const auto* p = static_cast<const uint8_t*>(GlobalLock(m.hGlobal));
    // The value is a 32-bit 2 with its low byte first.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{2, 0, 0, 0}));
    GlobalUnlock(m.hGlobal);
    ReleaseStgMedium(&m);

    // Stays in force to the end of the test, so any later request added below would also find
    // allocation failing.
    GlobalFailGuard fail(0);
    STGMEDIUM none = Scribbled();
    EXPECT_EQ(b.Get(Request(kDropId), none), E_FAIL);
    EXPECT_TRUE(Untouched(none));
}

// ---------------------------------------------------------------------------------------------
// What is accepted and what is refused, by QueryGetData and GetData alike.

enum class Fmt { Group, Contents, Drop, Other, Zero };

// A request with the answers expected from both calls. They are kept apart because QueryGetData
// accepts some requests that GetData refuses.
struct RequestCase {
    const char* label;
    Fmt format;
    bool ptd;
    DWORD aspect;
    LONG lindex;
    DWORD tymed;
    HRESULT query;
    HRESULT get;
};

// Only its address matters: a non-null target device makes group and contents requests fail, while
// the drop effect ignores it.
DVTARGETDEVICE g_device{sizeof(DVTARGETDEVICE), 0, 0, 0, 0, {0}};

class DataObjectRequests : public testing::TestWithParam<RequestCase> {};

TEST_P(DataObjectRequests, QueryAndGet) {
    const RequestCase& c = GetParam();
    Board b;
    b.Add(u"one.txt");
    b.Descriptor();  // one held stream: index 0 exists
    const std::map<Fmt, UINT> ids{{Fmt::Group, kGroupId}, {Fmt::Contents, kContentsId}, {Fmt::Drop, kDropId},
                                  {Fmt::Other, CF_HDROP}, {Fmt::Zero, 0}};
    // Request takes tymed before aspect, unlike the order of the fields in RequestCase.
    const FORMATETC f = Request(ids.at(c.format), c.lindex, c.tymed, c.aspect, c.ptd ? &g_device : nullptr);
    EXPECT_EQ(b.Query(f), c.query);
    STGMEDIUM m = Scribbled();
    const HRESULT got = b.Get(f, m);
    EXPECT_EQ(got, c.get);
    if (FAILED(got)) {
        EXPECT_TRUE(Untouched(m)) << "a failed request fills no medium";
        return;
    }
    // Only a medium the object says it filled is read and given back.
    EXPECT_EQ(m.tymed, c.format == Fmt::Contents ? TYMED_ISTREAM : TYMED_HGLOBAL) << "one medium, the one offered";
    // The check on tymed keeps an unexpected medium, already reported above, from being released
    // as something it is not.
    if (m.tymed == TYMED_ISTREAM || m.tymed == TYMED_HGLOBAL) ReleaseStgMedium(&m);
}

// Aspects and media are bit sets and are tested by bit, not for equality: the group format accepts
// CONTENT | ICON but refuses ICON alone.
constexpr DWORD kCx = DVASPECT_CONTENT;
constexpr DWORD kHg = TYMED_HGLOBAL;
constexpr DWORD kSt = TYMED_ISTREAM;

// An offered format with unsuitable details gives E_INVALIDARG, while a format that is not offered
// gives E_NOTIMPL. For the drop effect QueryGetData looks at the format alone, so a stream-only
// request passes there and fails in GetData. The labels become test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DataObjectRequests,
    testing::Values(
        // The drop effect asks for nothing but a global block among the media.
        RequestCase{"drop", Fmt::Drop, false, kCx, -1, kHg, S_OK, S_OK},
        RequestCase{"drop_device_icon_index", Fmt::Drop, true, DVASPECT_ICON, 5, kHg | kSt, S_OK, S_OK},
        RequestCase{"drop_stream_only", Fmt::Drop, false, kCx, -1, kSt, S_OK, E_INVALIDARG},
        RequestCase{"group", Fmt::Group, false, kCx, -1, kHg, S_OK, S_OK},
        RequestCase{"group_extra_bits", Fmt::Group, false, kCx | DVASPECT_ICON, -1, kHg | kSt | TYMED_FILE, S_OK, S_OK},
        RequestCase{"group_index_0", Fmt::Group, false, kCx, 0, kHg, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"group_device", Fmt::Group, true, kCx, -1, kHg, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"group_icon", Fmt::Group, false, DVASPECT_ICON, -1, kHg, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"group_stream", Fmt::Group, false, kCx, -1, kSt, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"contents", Fmt::Contents, false, kCx, 0, kSt, S_OK, S_OK},
        RequestCase{"contents_global_or_stream", Fmt::Contents, false, kCx, 0, kHg | kSt, S_OK, S_OK},
        RequestCase{"contents_global_only", Fmt::Contents, false, kCx, 0, kHg, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"contents_storage_only", Fmt::Contents, false, kCx, 0, TYMED_ISTORAGE, E_INVALIDARG, E_INVALIDARG},
        // QueryGetData does not look at the index; GetData needs a held stream there.
        RequestCase{"contents_index_minus_1", Fmt::Contents, false, kCx, -1, kSt, S_OK, E_INVALIDARG},
        RequestCase{"contents_index_past_end", Fmt::Contents, false, kCx, 1, kSt, S_OK, E_INVALIDARG},
        RequestCase{"contents_device", Fmt::Contents, true, kCx, 0, kSt, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"contents_thumbnail", Fmt::Contents, false, DVASPECT_THUMBNAIL, 0, kSt, E_INVALIDARG, E_INVALIDARG},
        RequestCase{"file_drop_list", Fmt::Other, false, kCx, -1, kHg, E_NOTIMPL, E_NOTIMPL},
        RequestCase{"format_0", Fmt::Zero, false, kCx, -1, kHg, E_NOTIMPL, E_NOTIMPL}),
    [](const testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.label); });

TEST(DataObjectRequestsOther, NullArgumentsAndWhatIsNotOffered) {
    Board b;
    // A request that would succeed, so that the null argument or the unsupported method is the
    // sole reason for each refusal below.
    FORMATETC f = Request(kDropId);
    STGMEDIUM m = Scribbled();
    EXPECT_EQ(b.object->QueryGetData(nullptr), E_POINTER);
    EXPECT_EQ(b.object->GetData(nullptr, &m), E_POINTER);
    EXPECT_EQ(b.object->GetData(&f, nullptr), E_POINTER);
    EXPECT_EQ(b.object->GetDataHere(&f, &m), E_NOTIMPL);
    FORMATETC out{};
    EXPECT_EQ(b.object->GetCanonicalFormatEtc(&f, &out), E_NOTIMPL);
    // The last argument would pass ownership of the medium to the object. As the call is refused,
    // the medium stays with the caller and must not be released by the object.
    EXPECT_EQ(b.object->SetData(&f, &m, 1), E_NOTIMPL);
    DWORD connection = 0;
    EXPECT_EQ(b.object->DAdvise(&f, 0, nullptr, &connection), E_NOTIMPL);
    EXPECT_EQ(b.object->DUnadvise(1), E_NOTIMPL);
    EXPECT_EQ(b.object->EnumDAdvise(nullptr), E_NOTIMPL);
    EXPECT_TRUE(Untouched(m));
}

// ---------------------------------------------------------------------------------------------
// The format enumerator.

struct EnumStep {
    char op;       // 'N' Next, 'S' Skip, 'R' Reset
    ULONG count;
    HRESULT hr;
    // Left empty for Skip and Reset, where it is not looked at.
    const char* rows;  // for Next: the rows supplied, C(ontents) G(roup descriptor) D(rop effect)
};

struct EnumSequence {
    const char* label;
    std::vector<EnumStep> steps;
};

class FormatEnumSequences : public testing::TestWithParam<EnumSequence> {};

TEST_P(FormatEnumSequences, Run) {
    Board b;
    ComPtr<IEnumFORMATETC> en;
    ASSERT_EQ(b.object->EnumFormatEtc(DATADIR_GET, en.Put()), S_OK);
    const std::map<UINT, char> letter{{kContentsId, 'C'}, {kGroupId, 'G'}, {kDropId, 'D'}};
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const EnumStep& s = GetParam().steps[i];
        SCOPED_TRACE(i);
        if (s.op == 'S') {
            EXPECT_EQ(en->Skip(s.count), s.hr);
        } else if (s.op == 'R') {
            EXPECT_EQ(en->Reset(), s.hr);
        } else {
            // Larger than the biggest request in the table, which is 10, so a row written past the
            // supplied ones lands in the array and is noticed.
            FORMATETC rows[12];
            std::memset(rows, 0xCD, sizeof rows);
            // Next must overwrite this even when it supplies nothing; a leftover 99 would show as
            // 12 unknown rows below, the loop being bounded by the array.
            ULONG fetched = 99;
            EXPECT_EQ(en->Next(s.count, rows, &fetched), s.hr);
            std::string got;
            for (ULONG k = 0; k < fetched && k < 12; ++k) got += letter.count(rows[k].cfFormat) ? letter.at(rows[k].cfFormat) : '?';
            EXPECT_EQ(got, s.rows);
            if (fetched < 12) {
                FORMATETC untouched;
                std::memset(&untouched, 0xCD, sizeof untouched);
                EXPECT_EQ(0, std::memcmp(&rows[fetched], &untouched, sizeof untouched)) << "nothing past what was supplied";
            }
        }
    }
}

// Next returns S_OK only when it supplies the full count, so asking for 0 at the end still
// succeeds. Skipping 4 of 3 rows gives S_FALSE and leaves the position at the end. After skipping
// 2, a request for 5 finds the last row and returns it with S_FALSE.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatEnumSequences,
    testing::Values(
        EnumSequence{"all_at_once", {{'N', 10, S_FALSE, "CGD"}, {'N', 1, S_FALSE, ""}}},
        EnumSequence{"one_by_one", {{'N', 1, S_OK, "C"}, {'N', 1, S_OK, "G"}, {'N', 1, S_OK, "D"}, {'N', 1, S_FALSE, ""}}},
        EnumSequence{"exactly_three", {{'N', 3, S_OK, "CGD"}, {'N', 0, S_OK, ""}}},
        EnumSequence{"skip_2_then_next_5", {{'S', 2, S_OK, ""}, {'N', 5, S_FALSE, "D"}}},
        EnumSequence{"skip_past_the_end", {{'S', 4, S_FALSE, ""}, {'N', 1, S_FALSE, ""}, {'S', 0, S_OK, ""}}},
        EnumSequence{"skip_to_the_end", {{'S', 3, S_OK, ""}, {'S', 1, S_FALSE, ""}}},
        EnumSequence{"reset_after_the_end", {{'N', 10, S_FALSE, "CGD"}, {'R', 0, S_OK, ""}, {'N', 3, S_OK, "CGD"}}},
        EnumSequence{"reset_midway", {{'N', 2, S_OK, "CG"}, {'R', 0, S_OK, ""}, {'S', 1, S_OK, ""}, {'N', 2, S_OK, "GD"}}}),
    [](const testing::TestParamInfo<EnumSequence>& i) { return std::string(i.param.label); });

TEST(FormatEnum, RowsAndEdges) {
    Board b;
    ComPtr<IEnumFORMATETC> en;
    // The direction is not looked at.
    ASSERT_EQ(b.object->EnumFormatEtc(DATADIR_SET, en.Put()), S_OK);
    FORMATETC rows[3];
    // Holds here even for a count above one.
    ASSERT_EQ(en->Next(3, rows, nullptr), S_OK) << "the count out pointer is optional";
    const DWORD tymeds[3] = {TYMED_HGLOBAL | TYMED_ISTREAM | TYMED_ISTORAGE, TYMED_HGLOBAL, TYMED_HGLOBAL};
    const UINT ids[3] = {kContentsId, kGroupId, kDropId};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].cfFormat, ids[i]);
        EXPECT_EQ(rows[i].ptd, nullptr);
        EXPECT_EQ(rows[i].dwAspect, DVASPECT_CONTENT);
        EXPECT_EQ(rows[i].lindex, -1);
        EXPECT_EQ(rows[i].tymed, tymeds[i]);
        // The contents row carries index -1, which QueryGetData accepts because it does not check
        // the index. To fetch data a receiver must put in a real one.
        EXPECT_EQ(b.Query(rows[i]), S_OK) << "every row enumerated is one QueryGetData accepts";
    }
    // 1 + 4 + 8, the three media of the contents row, checked as a plain number.
    EXPECT_EQ(rows[0].tymed, 13u);

    // All three rows were taken above; without this the next checks would run at the end.
    en->Reset();
    ULONG fetched = 7;
    EXPECT_EQ(en->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(en->Next(1, rows, &fetched), S_OK) << "a refused Next moves nothing";
    EXPECT_EQ(rows[0].cfFormat, kContentsId);

    // Non-null on purpose, to show that Clone clears the pointer though it is not implemented.
    IEnumFORMATETC* copy = reinterpret_cast<IEnumFORMATETC*>(uintptr_t{0x1});
    EXPECT_EQ(en->Clone(&copy), E_NOTIMPL);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(b.object->EnumFormatEtc(DATADIR_GET, nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------------------------
// Interfaces and reference counts.

struct QiCase {
    const char* label;
    IID iid;
    bool forObject;  // ask the data object, else the enumerator
    HRESULT hr;
};

class CountedInterfaces : public testing::TestWithParam<QiCase> {};

TEST_P(CountedInterfaces, AnswersAndCounts) {
    const QiCase& c = GetParam();
    Board b;
    ComPtr<IEnumFORMATETC> en;
    ASSERT_EQ(b.object->EnumFormatEtc(DATADIR_GET, en.Put()), S_OK);
    // Both interfaces are reduced to IUnknown so that the same checks run on either object.
    IUnknown* target = c.forObject ? static_cast<IUnknown*>(b.object.Get()) : static_cast<IUnknown*>(en.Get());
    // The creator's reference, and for the data object the enumerator's.
    const ULONG base = c.forObject ? 2 : 1;
    EXPECT_EQ(RefsOf(target), base);
    // A non-null marker: a refused QueryInterface has to replace it with nullptr.
    void* out = reinterpret_cast<void*>(uintptr_t{0x77});
    EXPECT_EQ(target->QueryInterface(c.iid, &out), c.hr);
    if (SUCCEEDED(c.hr)) {
        EXPECT_EQ(out, static_cast<void*>(target)) << "one object, one pointer";
        EXPECT_EQ(RefsOf(target), base + 1);
        // Gives back the one reference QueryInterface added; the count must return exactly to
        // where it began.
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), base);
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(RefsOf(target), base);
    }
    EXPECT_EQ(target->QueryInterface(c.iid, nullptr), E_POINTER);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, CountedInterfaces,
    testing::Values(QiCase{"object_unknown", IID_IUnknown, true, S_OK},
                    QiCase{"object_data_object", IID_IDataObject, true, S_OK},
                    QiCase{"object_enum", IID_IEnumFORMATETC, true, E_NOINTERFACE},
                    QiCase{"object_stream", IID_IStream, true, E_NOINTERFACE},
                    QiCase{"enum_unknown", IID_IUnknown, false, S_OK},
                    QiCase{"enum_enum", IID_IEnumFORMATETC, false, S_OK},
                    QiCase{"enum_data_object", IID_IDataObject, false, E_NOINTERFACE}),
    [](const testing::TestParamInfo<QiCase>& i) { return std::string(i.param.label); });

TEST(DataObjectLifetime, EnumeratorOutlivesTheObjectItsRowsBelongTo) {
    Board b;
    IStream* entry = b.Add(u"held.txt");
    b.Descriptor();
    ComPtr<IEnumFORMATETC> en;
    ASSERT_EQ(b.object->EnumFormatEtc(DATADIR_GET, en.Put()), S_OK);
    EXPECT_EQ(RefsOf(b.object.Get()), 2u) << "the enumerator holds the object";
    // Ends only the test's reference. The enumerator's keeps the object alive, along with the
    // streams it holds, as the entry's count of 2 shows below.
    b.object.Reset();
    FORMATETC rows[3];
    EXPECT_EQ(en->Next(3, rows, nullptr), S_OK);
    EXPECT_EQ(rows[2].cfFormat, kDropId);
    EXPECT_EQ(RefsOf(entry), 2u);
    en.Reset();
    EXPECT_EQ(RefsOf(entry), 1u) << "the last reference let the object go, and its held streams with it";
}

TEST(DataObjectLifetime, CountsSurviveTwoThreads) {
    Board b;
    ComPtr<IEnumFORMATETC> en;
    ASSERT_EQ(b.object->EnumFormatEtc(DATADIR_GET, en.Put()), S_OK);
    constexpr int kRounds = 200'000;
    auto work = [](IUnknown* p) {
        // Each thread adds all its references before releasing any, so the count can't fall below
        // the test's own and the object isn't destroyed midway. Updates lost between two threads
        // would leave the final count wrong.
        for (int i = 0; i < kRounds; ++i) p->AddRef();
        for (int i = 0; i < kRounds; ++i) p->Release();
    };
    std::thread t1(work, b.object.Get()), t2(work, b.object.Get()), t3(work, en.Get()), t4(work, en.Get());
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    // Read only after the joins, when nobody else is counting: the test's reference and the
    // enumerator's.
    EXPECT_EQ(RefsOf(b.object.Get()), 2u);
    EXPECT_EQ(RefsOf(en.Get()), 1u);
}

// ---------------------------------------------------------------------------------------------
// Whether Copy has anything to offer.

TEST(DataObjectSelection, HasEntry) {
    // Declared before `entry`, so the storage stream is still there when the entry releases it.
    FakeStream fake(EntryBytes(kTime, 0, u"x", {}));
    ComPtr<IStream> entry;
    ASSERT_EQ(CEntryStream::Open(&fake, entry.Put()), S_OK);
    struct Case {
        const char* label;
        std::vector<IStream*> items;
        std::set<int> selected;
        bool expect;
    };
    // A nonzero count is not enough: some selected item must have a stream. In the second case the
    // only entry is at index 1, which is not selected; in the last, index 5 is selected but does
    // not exist.
    const Case cases[] = {
        {"nothing_selected", {entry.Get()}, {}, false},
        {"selected_without_entries", {nullptr, entry.Get(), nullptr}, {0, 2}, false},
        {"entry_after_items_without", {nullptr, nullptr, entry.Get()}, {0, 1, 2}, true},
        {"count_but_no_items", {entry.Get()}, {5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The check is static and takes the list directly, so neither a data object nor registered
        // formats are needed.
        FakeList list;
        list.items = c.items;
        list.selected = c.selected;
        EXPECT_EQ(CFileDataObject::SelectionHasEntry(list), c.expect);
    }
}

}  // namespace
