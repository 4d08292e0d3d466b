// Read-only access and sharing: write modes and write operations are refused, an element opens as
// often as it is asked for, each open with its own position, and names come from task memory.
#include <gtest/gtest.h>

#include "platform/memory.h"
#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

// The tests read a small compound file rebuilt from this one description. The fixture writes
// Sample() to disk and opens it, each test works through that root or one it opens itself, and the
// write test calls Sample() again for the expected tree, so every call must give the same content.
// Sizes lie on both sides of the 4096-byte cutoff compound files normally use: 100 and 7 bytes
// below, 5000 and 6000 above. Tests repeat these names, sizes and Pattern seeds as literals, so a
// change here has to be carried into them.
CfbBuilder Sample() {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"one", Pattern(100, 1));
    b.AddStream(CfbBuilder::Root(), u"two", Pattern(5000, 2));
    b.AddStream(CfbBuilder::Root(), u"three", Pattern(7, 3));
    const uint32_t dir = b.AddStorage(CfbBuilder::Root(), u"dir");
    b.AddStream(dir, u"inner", Pattern(6000, 4));
    return b;
}

class Access : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so tests can use m_root without
    // checking it.
    void SetUp() override {
        m_file = std::make_unique<TempFile>(Sample().Build().bytes);
        ASSERT_EQ(StgOpenStorage(m_file->WidePath().c_str(), nullptr, kRootMode, nullptr, 0, m_root.Put()), S_OK);
    }
    // Hands back the HRESULT instead of asserting, so the same helper serves opens that must
    // succeed and opens that must be refused.
    HRESULT OpenStream(IStorage* s, const char16_t* name, ComPtr<IStream>& out, DWORD mode = kChildMode) {
        return s->OpenStream(name, nullptr, mode, 0, out.Put());
    }
    HRESULT OpenStorage(IStorage* s, const char16_t* name, ComPtr<IStorage>& out, DWORD mode = kChildMode) {
        return s->OpenStorage(name, nullptr, mode, nullptr, 0, out.Put());
    }

    // Declared before m_root so that it is destroyed after it: members go in reverse order, and
    // the root storage is released while the TempFile still exists.
    std::unique_ptr<TempFile> m_file;
    ComPtr<IStorage> m_root;
};

TEST_F(Access, RootOpenModesThatWouldWriteAreRefused) {
    // The first three rows ask for write access. The next three ask only to read but carry a flag
    // that would create, convert or delete, which is refused just the same. In the last row 3 is
    // none of the access values STGM_READ (0), STGM_WRITE (1) or STGM_READWRITE (2), so the mode
    // is malformed rather than denied.
    const struct {
        DWORD mode;
        HRESULT hr;
    } cases[] = {
        {STGM_WRITE | STGM_SHARE_DENY_WRITE, STG_E_ACCESSDENIED},
        {STGM_READWRITE | STGM_SHARE_EXCLUSIVE, STG_E_ACCESSDENIED},
        {STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED, STG_E_ACCESSDENIED},
        {STGM_READ | STGM_SHARE_DENY_WRITE | STGM_CREATE, STG_E_ACCESSDENIED},
        {STGM_READ | STGM_SHARE_DENY_WRITE | STGM_CONVERT, STG_E_ACCESSDENIED},
        {STGM_READ | STGM_SHARE_DENY_WRITE | STGM_DELETEONRELEASE, STG_E_ACCESSDENIED},
        {3 | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
    };
    for (const auto& c : cases) {
        // A fresh pointer for each case, so the check that it stayed empty speaks for this mode
        // alone.
        ComPtr<IStorage> root;
        EXPECT_EQ(Hex(StgOpenStorage(m_file->WidePath().c_str(), nullptr, c.mode, nullptr, 0, root.Put())), Hex(c.hr))
            << "mode " << Hex(static_cast<HRESULT>(c.mode));
        EXPECT_FALSE(root);
    }
}

TEST_F(Access, RootOpenArgumentsAndMissingFiles) {
    // Shared by the failing calls below; the one check at the end shows that none of them stored a
    // storage in it.
    ComPtr<IStorage> root;
    EXPECT_EQ(StgOpenStorage(nullptr, nullptr, kRootMode, nullptr, 0, root.Put()), STG_E_INVALIDNAME);
    EXPECT_EQ(StgOpenStorage(m_file->WidePath().c_str(), nullptr, kRootMode, nullptr, 0, nullptr), STG_E_INVALIDPOINTER);
    // The fifth argument is reserved and has to be 0.
    EXPECT_EQ(StgOpenStorage(m_file->WidePath().c_str(), nullptr, kRootMode, nullptr, 1, root.Put()), STG_E_INVALIDPARAMETER);
    const std::u16string missing = m_file->WidePath() + u".missing";
    EXPECT_EQ(StgOpenStorage(missing.c_str(), nullptr, kRootMode, nullptr, 0, root.Put()), STG_E_FILENOTFOUND);
    // A directory exists but cannot be opened as a file, so the answer is access denied and not
    // file not found.
    EXPECT_EQ(StgOpenStorage(u"/", nullptr, kRootMode, nullptr, 0, root.Put()), STG_E_ACCESSDENIED);
    EXPECT_FALSE(root);
}

TEST_F(Access, ChildOpenModesThatWouldWriteAreRefused) {
    // Each mode keeps STGM_SHARE_EXCLUSIVE, the sharing that child opens require, so the refusal
    // can only come from the access or create bits.
    for (DWORD mode : {STGM_WRITE | STGM_SHARE_EXCLUSIVE, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                       STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE}) {
        ComPtr<IStream> s;
        ComPtr<IStorage> g;
        EXPECT_EQ(OpenStream(m_root.Get(), u"one", s, mode), STG_E_ACCESSDENIED);
        EXPECT_EQ(OpenStorage(m_root.Get(), u"dir", g, mode), STG_E_ACCESSDENIED);
        EXPECT_FALSE(s);
        EXPECT_FALSE(g);
    }
    // Inside a file opened directly, elements are only opened for exclusive use.
    ComPtr<IStream> s;
    EXPECT_EQ(OpenStream(m_root.Get(), u"one", s, STGM_READ | STGM_SHARE_DENY_WRITE), STG_E_INVALIDFLAG);
    EXPECT_EQ(OpenStream(m_root.Get(), u"one", s, STGM_READ | STGM_SHARE_DENY_NONE), STG_E_INVALIDFLAG);
    // None of the refusals left a hold behind.
    EXPECT_EQ(OpenStream(m_root.Get(), u"one", s), S_OK);
    ComPtr<IStorage> g;
    EXPECT_EQ(OpenStorage(m_root.Get(), u"dir", g), S_OK);
}

TEST_F(Access, WriteOperationsAreRefused) {
    ComPtr<IStream> s;
    ComPtr<IStorage> g;
    const FILETIME ft{1, 2};
    // The mode is one that a writable storage would accept for creation, so the refusal is about
    // writing and not about a malformed mode.
    EXPECT_EQ(m_root->CreateStream(u"new", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, s.Put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->CreateStorage(u"new", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, g.Put()), STG_E_ACCESSDENIED);
    EXPECT_FALSE(s);
    EXPECT_FALSE(g);
    EXPECT_EQ(m_root->DestroyElement(u"one"), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->RenameElement(u"one", u"uno"), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->SetElementTimes(u"one", &ft, &ft, &ft), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->SetClass(GUID{1, 2, 3, {}}), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->SetStateBits(1, 1), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->MoveElementTo(u"one", m_root.Get(), u"uno", 0), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_root->Commit(0), STG_E_ACCESSDENIED);

    ASSERT_EQ(OpenStream(m_root.Get(), u"one", s), S_OK);
    // Starts at a value other than 0, so the check below proves that Write set the count even
    // though it failed.
    ULONG written = 5;
    EXPECT_EQ(s->Write("x", 1, &written), STG_E_ACCESSDENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(s->SetSize(MakeULarge(0)), STG_E_ACCESSDENIED);
    EXPECT_EQ(s->Commit(0), STG_E_ACCESSDENIED);
    // Nothing changed: the stream and the file still hold what they held.
    EXPECT_TRUE(ReadAll(s.Get()) == Pattern(100, 1));
    // The stream and the root are both released before reopening, so the tree compared below is
    // read from the file through new objects and not from state the refused calls might have
    // touched.
    s.Reset();
    m_root.Reset();
    ASSERT_EQ(StgOpenStorage(m_file->WidePath().c_str(), nullptr, kRootMode, nullptr, 0, m_root.Put()), S_OK);
    ExpectTree(m_root.Get(), Sample());
}

// Nothing is written, so nothing can conflict: an element already open opens again, as an object
// of its own with its own position, whoever holds the first.
TEST_F(Access, SecondOpenIsAnObjectOfItsOwn) {
    ComPtr<IStream> first, second, clone;
    ASSERT_EQ(OpenStream(m_root.Get(), u"two", first), S_OK);
    // Cloned before anything is read, so the clone starts at 0 like its source.
    ASSERT_EQ(first->Clone(clone.Put()), S_OK);
    ASSERT_EQ(OpenStream(m_root.Get(), u"TWO", second), S_OK);  // the same element, by its folded name
    ASSERT_TRUE(second);
    EXPECT_NE(static_cast<IUnknown*>(first.Get()), static_cast<IUnknown*>(second.Get()));

    const std::vector<uint8_t> data = Pattern(5000, 2);
    std::vector<uint8_t> buf(1000);
    ULONG got = 0;
    ASSERT_EQ(first->Read(buf.data(), 1000, &got), S_OK);
    ASSERT_EQ(got, 1000u);
    ULARGE_INTEGER pos{};
    // Seeking by 0 from the current position reports the position without moving it. The first
    // stream has read 1000 bytes by now, so a shared position would show as 1000 here.
    ASSERT_EQ(second->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 0u) << "the second open does not share the first one's position";
    ASSERT_EQ(second->Seek(MakeLarge(4000), STREAM_SEEK_SET, nullptr), S_OK);
    // The same check the other way round: moving the second stream to 4000 must leave the first at
    // 1000.
    ASSERT_EQ(first->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 1000u);
    // Each goes on from where it stands, and outlives the other.
    first.Reset();
    clone.Reset();
    // ReadAll starts at the current position, 4000, so the last 1000 of the 5000 bytes are
    // expected.
    EXPECT_TRUE(ReadAll(second.Get()) == std::vector<uint8_t>(data.begin() + 4000, data.end()));

    // Storages the same way, each with its own listing; and a stream below both opens through each.
    ComPtr<IStorage> dir, dir2;
    ASSERT_EQ(OpenStorage(m_root.Get(), u"dir", dir), S_OK);
    ASSERT_EQ(OpenStorage(m_root.Get(), u"DIR", dir2), S_OK);
    ComPtr<IEnumSTATSTG> e1, e2;
    ASSERT_EQ(dir->EnumElements(0, nullptr, 0, e1.Put()), S_OK);
    // The storage has a single element, so this skip exhausts e1. A listing position shared
    // between the two opens would leave the next line nothing to list.
    ASSERT_EQ(e1->Skip(1), S_OK);
    EXPECT_EQ(List(dir2.Get()).size(), 1u);
    ComPtr<IStream> a, b;
    ASSERT_EQ(OpenStream(dir.Get(), u"inner", a), S_OK);
    ASSERT_EQ(OpenStream(dir2.Get(), u"inner", b), S_OK);
    dir.Reset();
    EXPECT_TRUE(ReadAll(a.Get()) == Pattern(6000, 4));
    EXPECT_TRUE(ReadAll(b.Get()) == Pattern(6000, 4));
}

// Many opens of one element at once cost no more than their objects, and each reads it whole.
TEST_F(Access, ManyOpensOfOneElement) {
    // The vector keeps the 100 streams open together; reading begins only after the last one has
    // been opened.
    std::vector<ComPtr<IStream>> opened(100);
    for (auto& s : opened) ASSERT_EQ(OpenStream(m_root.Get(), u"two", s), S_OK);
    for (auto& s : opened) EXPECT_TRUE(ReadAll(s.Get(), nullptr, 777) == Pattern(5000, 2));
}

TEST_F(Access, ElementsOutliveTheirParents) {
    ComPtr<IStorage> dir;
    ASSERT_EQ(OpenStorage(m_root.Get(), u"dir", dir), S_OK);
    ComPtr<IStream> inner;
    ASSERT_EQ(OpenStream(dir.Get(), u"inner", inner), S_OK);
    dir.Reset();
    // From here the inner stream is the only object this test still holds, so it must itself keep
    // alive whatever it needs to read the file.
    m_root.Reset();
    EXPECT_TRUE(ReadAll(inner.Get()) == Pattern(6000, 4));
}

TEST_F(Access, RootOpensTwiceForReading) {
    ComPtr<IStorage> again;
    // The fixture's root is still open at this point, so this is a second open of the same file
    // alongside the first.
    ASSERT_EQ(StgOpenStorage(m_file->WidePath().c_str(), nullptr, kRootMode, nullptr, 0, again.Put()), S_OK);
    // The same element opens through both.
    ComPtr<IStream> a, b;
    ASSERT_EQ(OpenStream(m_root.Get(), u"two", a), S_OK);
    ASSERT_EQ(OpenStream(again.Get(), u"two", b), S_OK);
    EXPECT_TRUE(ReadAll(a.Get()) == ReadAll(b.Get()));
}

// Every name handed out comes from CoTaskMemAlloc, and when it cannot be had the call fails
// cleanly: nothing fetched, no name left behind, the position unchanged.
TEST_F(Access, NamesComeFromTaskMemory) {
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(m_root->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    STATSTG st[3]{};
    ULONG got = 0;
    {
        // Lets three task allocations through and fails later ones until the scope ends.
        TaskMemFailAfter limit(3);
        ASSERT_EQ(e->Next(3, st, &got), S_OK);
        // Exactly three allocations were made: the allowance is spent.
        EXPECT_EQ(CoTaskMemAlloc(1), nullptr);
    }
    for (STATSTG& s : st) CoTaskMemFree(s.pwcsName);
    // Needed for the next step: with three of the four elements already fetched, only one name
    // would be left to allocate, and a limit of two would not fail.
    ASSERT_EQ(e->Reset(), S_OK);

    {
        // Two names can be allocated and the third cannot, so Next has to give back the two it
        // already made.
        TaskMemFailAfter limit(2);
        got = 9;
        EXPECT_EQ(e->Next(3, st, &got), E_OUTOFMEMORY);
        EXPECT_EQ(got, 0u);
        // The entries still held the pointers freed above, so finding null shows that the failed
        // call cleared them.
        for (const STATSTG& s : st) EXPECT_EQ(s.pwcsName, nullptr);
    }
    {
        TaskMemFailAfter limit(0);
        EXPECT_EQ(e->Next(1, st, &got), E_OUTOFMEMORY);
        EXPECT_EQ(st[0].pwcsName, nullptr);
    }
    // The failed calls did not move the enumerator.
    ASSERT_EQ(e->Next(1, st, &got), S_OK);
    // Compound files order siblings by name length first and then by uppercased characters, giving
    // dir, one, two, three. Getting dir shows the enumerator is still at the start.
    EXPECT_EQ(std::u16string(st[0].pwcsName), u"dir");
    CoTaskMemFree(st[0].pwcsName);
}

TEST_F(Access, StatNamesComeFromTaskMemory) {
    ComPtr<IStream> s;
    ComPtr<IStorage> dir;
    ASSERT_EQ(OpenStream(m_root.Get(), u"one", s), S_OK);
    ASSERT_EQ(OpenStorage(m_root.Get(), u"dir", dir), S_OK);
    STATSTG st{};
    {
        // With no allocation allowed, Stat must fail alike for a stream, a storage and the root,
        // which has a name to return too.
        TaskMemFailAfter limit(0);
        EXPECT_EQ(s->Stat(&st, STATFLAG_DEFAULT), E_OUTOFMEMORY);
        EXPECT_EQ(st.pwcsName, nullptr);
        EXPECT_EQ(dir->Stat(&st, STATFLAG_DEFAULT), E_OUTOFMEMORY);
        EXPECT_EQ(st.pwcsName, nullptr);
        EXPECT_EQ(m_root->Stat(&st, STATFLAG_DEFAULT), E_OUTOFMEMORY);
        EXPECT_EQ(st.pwcsName, nullptr);
        // Without a name nothing is allocated.
        EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, 100u);
        EXPECT_EQ(dir->Stat(&st, STATFLAG_NONAME), S_OK);
    }
    {
        // One allocation is enough for Stat to succeed, and the failing CoTaskMemAlloc after it
        // shows that the name used it up.
        TaskMemFailAfter limit(1);
        ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
        EXPECT_EQ(CoTaskMemAlloc(1), nullptr);
        EXPECT_EQ(std::u16string(st.pwcsName), u"one");
        CoTaskMemFree(st.pwcsName);
    }
    EXPECT_EQ(s->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
    // 7 is not one of the STATFLAG values, which run from 0 to 2.
    EXPECT_EQ(s->Stat(&st, 7), STG_E_INVALIDFLAG);
}

TEST_F(Access, InterfacesAnswered) {
    ComPtr<IStream> s;
    ASSERT_EQ(OpenStream(m_root.Get(), u"one", s), S_OK);
    void* p = nullptr;
    EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, &p), S_OK);
    // A successful QueryInterface adds a reference, which has to be released here or the stream
    // would leak.
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(s->QueryInterface(IID_IStorage, &p), E_NOINTERFACE);
    // p still held the pointer released above, so null here shows that the failed query cleared
    // it.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m_root->QueryInterface(IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(m_root->QueryInterface(IID_IStream, &p), E_NOINTERFACE);
    // A null out pointer gives the general COM code E_POINTER here, whereas Stat and
    // StgOpenStorage answer STG_E_INVALIDPOINTER.
    EXPECT_EQ(m_root->QueryInterface(IID_IStorage, nullptr), E_POINTER);
}

}  // namespace
}  // namespace cfbtest
