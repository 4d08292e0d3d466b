// CEntryStream over streams of a real storage file: the entry bytes are written to files on disk,
// packed with `gsf createole` (a writer that is not ours) and read back through our reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "storage/entry_stream.h"
#include "tests/support/entry_cases.h"
#include "tests/support/fake_stream.h"

namespace fs = std::filesystem;
using varnex_test::ExpectEntryStat;
using varnex_test::HeaderCase;
using varnex_test::NameGuard;
using varnex_test::kLockTypeWrite;

namespace {

// Writes the header cases to disk, has gsf pack them into one storage file, and reads them back
// through CEntryStream. Suite setup opens the storage root into s_root, which the tests share; a
// test opens an element by its case index and wraps it in an entry. That index ties the case list,
// the element names and the table's test parameters together, so the list must keep one order. The
// table test runs over the whole list, while the tests after it use a single case for seeking,
// cloning, copying and refusals.
constexpr DWORD kElementMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Built on first use and kept until the program ends, so references to a case, its bytes or its
// data stay valid across tests.
const std::vector<HeaderCase>& Cases() {
    static const std::vector<HeaderCase> cases = varnex_test::HeaderCases();
    return cases;
}

// Element names stay short: gsf writes a broken entry for names over 31 units, and the entry
// header is where long names live anyway.
std::string ElementName(std::size_t i) {
    // Pads to two digits: 3 gives "c03", 12 gives "c12". Setup and OpenElement both build the name
    // here, so a change reaches the writing and the reading side together.
    const std::string n = std::to_string(i);
    return (n.size() < 2 ? "c0" : "c") + n;
}

class EntryFile : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the real name over the X's, so it needs a writable string, and s_dir is
        // set only once the call has succeeded.
        std::string tmpl = (fs::path(testing::TempDir()) / "varnex-entry-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        s_dir = tmpl;

        std::string names;
        for (std::size_t i = 0; i < Cases().size(); ++i) {
            // The stream closes at the end of each round, so the bytes are on disk before gsf is
            // started.
            std::ofstream out(s_dir / ElementName(i), std::ios::binary);
            const auto& b = Cases()[i].bytes;
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            ASSERT_TRUE(out.good());
            names += " " + ElementName(i);
        }
        // The cd lets gsf be given bare names, the same ones OpenElement asks for later. The
        // storage and the log land in the temporary directory too, and go away with it.
        const std::string cmd = "cd '" + s_dir.string() + "' && gsf createole entries.stg" + names + " >gsf.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "gsf createole failed (is libgsf-bin installed?): " << cmd;

        std::string why;
        ASSERT_EQ(cfb::OpenStorageFile((s_dir / "entries.stg").string(), STGM_READ | STGM_SHARE_DENY_WRITE, &s_root, &why),
                  S_OK)
            << why;
    }

    // Setup may have stopped at an assertion, so both fields are checked before use. The root is
    // released before its file is deleted, and the error_code form keeps a failed delete from
    // throwing.
    static void TearDownTestSuite() {
        if (s_root) s_root->Release();
        // EntryFileTable derives from this fixture and is a suite of its own, so setup and
        // teardown run again for it. Without the null, a second setup that fails early would lead
        // to a second Release of the old root.
        s_root = nullptr;
        std::error_code ec;
        if (!s_dir.empty()) fs::remove_all(s_dir, ec);
    }

    // The result is handed back instead of checked here, so that each caller can stop its own test
    // with an ASSERT.
    static HRESULT OpenElement(std::size_t i, ComPtr<IStream>& out) {
        const std::u16string name = platform::ToWide(ElementName(i));
        return s_root->OpenStream(name.c_str(), nullptr, kElementMode, 0, out.Put());
    }

    // References to an element the caller still holds: AddRef and Release both answer the new
    // count, so the pair tells how many others the entry stream (and its clones) keep.
    static ULONG RefsOf(IStream* element) {
        element->AddRef();
        return element->Release();
    }

    static std::size_t IndexOf(const std::string& label) {
        for (std::size_t i = 0; i < Cases().size(); ++i)
            if (Cases()[i].label == label) return i;
        // An unknown label fails the test but still yields index 0, so callers can go on indexing
        // Cases() without running past its end.
        ADD_FAILURE() << "no case " << label;
        return 0;
    }

    // Opens case `label` as an entry; the caller's own element reference is dropped at once, so
    // the entry's reference is the only one left.
    static ComPtr<IStream> OpenEntry(const std::string& label) {
        ComPtr<IStream> element;
        EXPECT_EQ(OpenElement(IndexOf(label), element), S_OK);
        ComPtr<IStream> entry;
        // A failure is only recorded here and the returned pointer stays empty, which is why
        // callers assert on it before the first call.
        EXPECT_EQ(CEntryStream::Open(element.Get(), entry.Put()), S_OK);
        return entry;
    }

    static inline fs::path s_dir;
    static inline IStorage* s_root = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The header table, read from the storage file.

class EntryFileTable : public EntryFile, public testing::WithParamInterface<std::size_t> {};

TEST_P(EntryFileTable, OpenChecksHeader) {
    const std::size_t i = GetParam();
    const HeaderCase& c = Cases()[i];
    // Declared outside the block below, so the element outlives the entry and the last count shows
    // what the entry's destruction gave back.
    ComPtr<IStream> element;
    ASSERT_EQ(OpenElement(i, element), S_OK);
    {
        STATSTG whole{};
        ASSERT_EQ(element->Stat(&whole, STATFLAG_NONAME), S_OK);
        ASSERT_EQ(whole.cbSize.QuadPart, c.bytes.size()) << "gsf stored the stream as written";

        IStream* raw = nullptr;
        HRESULT hr = CEntryStream::Open(element.Get(), &raw);
        if (!c.accepted) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(raw, nullptr);
            EXPECT_EQ(RefsOf(element.Get()), 1u) << "a refused header keeps no reference to the element";
            return;
        }
        ASSERT_EQ(hr, S_OK);
        // Adopt takes over the reference Open handed out. If one more were added, the entry would
        // live past the block, keep the element, and the final count would be 2 instead of 1.
        ComPtr<IStream> entry = ComPtr<IStream>::Adopt(raw);
        EXPECT_EQ(RefsOf(element.Get()), 2u) << "the entry holds the element with a reference of its own";

        ExpectEntryStat(entry.Get(), c);
        // An ASSERT inside the helper leaves only the helper, so the test has to ask before it
        // goes on.
        if (HasFatalFailure()) return;

        HRESULT last = E_FAIL;
        EXPECT_EQ(varnex_test::ReadToEnd(entry.Get(), &last), c.data);
        EXPECT_EQ(last, S_OK) << "the end of the data is a 0-byte read, not a failure";
    }
    EXPECT_EQ(RefsOf(element.Get()), 1u) << "the last Release gives the element back";
}

// The parameter is an index, not the case itself, because the element's name is made from it. The
// label serves as the test name, so labels must be unique and fit gtest's rules for names.
INSTANTIATE_TEST_SUITE_P(Variants, EntryFileTable, testing::Range<std::size_t>(0, varnex_test::HeaderCases().size()),
                         [](const testing::TestParamInfo<std::size_t>& test) { return Cases()[test.param].label; });

// ---------------------------------------------------------------------------------------------
// Positions and sharing on a real stream.

TEST_F(EntryFile, SeekCountsFromTheFirstDataByte) {
    const HeaderCase& c = Cases()[IndexOf("large_data")];
    ComPtr<IStream> entry = OpenEntry("large_data");
    ASSERT_TRUE(entry);

    ULARGE_INTEGER pos{};
    ASSERT_EQ(entry->Seek(MakeLarge(0), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, c.data.size());
    uint8_t buf[64];
    // Starts at a value the read cannot mean, so a Read that forgets to store its count is
    // noticed.
    ULONG got = 99;
    EXPECT_EQ(entry->Read(buf, sizeof buf, &got), S_OK);
    EXPECT_EQ(got, 0u);

    ASSERT_EQ(entry->Seek(MakeLarge(5), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 5u);
    ASSERT_EQ(entry->Read(buf, 8, &got), S_OK);
    ASSERT_EQ(got, 8u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(c.data.begin() + 5, c.data.begin() + 13));

    // The header is out of reach, from every origin, and a refusal leaves the position alone.
    ASSERT_EQ(entry->Seek(MakeLarge(7), STREAM_SEEK_SET, nullptr), S_OK);
    // From position 7, a move of -8 would land on -1, the last header byte.
    EXPECT_EQ(entry->Seek(MakeLarge(-8), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(entry->Seek(MakeLarge(-1), STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(entry->Seek(MakeLarge(-int64_t(c.data.size()) - 1), STREAM_SEEK_END, &pos), STG_E_INVALIDFUNCTION);
    // Reaches 0 only if the three refusals above left the position at 7.
    ASSERT_EQ(entry->Seek(MakeLarge(-7), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 0u);
    ASSERT_EQ(entry->Read(buf, 4, &got), S_OK);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(c.data.begin(), c.data.begin() + 4));
}

TEST_F(EntryFile, CloneReadsThroughAPositionOfItsOwn) {
    const std::size_t index = IndexOf("large_data");
    const HeaderCase& c = Cases()[index];
    ComPtr<IStream> element, entry;
    ASSERT_EQ(OpenElement(index, element), S_OK);
    ASSERT_EQ(CEntryStream::Open(element.Get(), entry.Put()), S_OK);

    std::vector<uint8_t> buf(3000);
    ULONG got = 0;
    ASSERT_EQ(entry->Read(buf.data(), 3000, &got), S_OK);

    ComPtr<IStream> clone;
    ASSERT_EQ(entry->Clone(clone.Put()), S_OK);
    ASSERT_TRUE(clone);
    // One reference is the test's and one the source entry's; a clone sharing the element would
    // make it 3.
    EXPECT_EQ(RefsOf(element.Get()), 2u) << "the clone reads through a clone of the element, not the element";

    // Both start at byte 3000 and then go their own ways.
    ASSERT_EQ(clone->Read(buf.data(), 10, &got), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10),
              std::vector<uint8_t>(c.data.begin() + 3000, c.data.begin() + 3010));
    // The clone is now 20 bytes on, and the source must still read from 3000. With a shared
    // position it would read from 3020.
    ASSERT_EQ(clone->Read(buf.data(), 10, &got), S_OK);
    ASSERT_EQ(entry->Read(buf.data(), 10, &got), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10),
              std::vector<uint8_t>(c.data.begin() + 3000, c.data.begin() + 3010));

    STATSTG st{};
    ASSERT_EQ(clone->Stat(&st, STATFLAG_DEFAULT), S_OK);
    NameGuard g{st.pwcsName};
    EXPECT_EQ(std::u16string(st.pwcsName), c.name);
    EXPECT_EQ(st.cbSize.QuadPart, c.data.size());

    // The clone works on after the source and the caller's element are gone.
    entry.Reset();
    element.Reset();
    ASSERT_EQ(clone->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(varnex_test::ReadToEnd(clone.Get()), c.data);
}

TEST_F(EntryFile, CopyToStartsAtTheCurrentPosition) {
    const HeaderCase& c = Cases()[IndexOf("large_data")];
    ComPtr<IStream> entry = OpenEntry("large_data");
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->Seek(MakeLarge(100), STREAM_SEEK_SET, nullptr), S_OK);

    varnex_test::FakeStream target(std::vector<uint8_t>{});
    ULARGE_INTEGER r{}, w{};
    // The largest count there is asks for more than the stream holds, so the copy runs to the end
    // of the data, and both totals are the data size less the 100 bytes skipped.
    ASSERT_EQ(entry->CopyTo(&target, MakeULarge(~uint64_t{0}), &r, &w), S_OK);
    EXPECT_EQ(r.QuadPart, c.data.size() - 100);
    EXPECT_EQ(w.QuadPart, c.data.size() - 100);
    EXPECT_EQ(target.bytes, std::vector<uint8_t>(c.data.begin() + 100, c.data.end()));
}

TEST_F(EntryFile, ReaderRefusalsPassBackUnchanged) {
    ComPtr<IStream> entry = OpenEntry("typical");
    ASSERT_TRUE(entry);
    const uint8_t b = 1;
    ULONG n = 0;
    EXPECT_EQ(entry->Write(&b, 1, &n), STG_E_ACCESSDENIED);
    EXPECT_EQ(entry->Commit(0), STG_E_ACCESSDENIED);
    EXPECT_EQ(entry->LockRegion(MakeULarge(0), MakeULarge(1), kLockTypeWrite), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(entry->UnlockRegion(MakeULarge(0), MakeULarge(1), kLockTypeWrite), STG_E_INVALIDFUNCTION);
    // Unlike the refusals above, this answer is the entry's own: SetSize is not passed to the
    // stream beneath.
    EXPECT_EQ(entry->SetSize(MakeULarge(0)), E_NOTIMPL);
}

}  // namespace
