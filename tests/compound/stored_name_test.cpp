// What callers learn about an element beyond its statistics: the name exactly as the file stores
// it (Stat and Next stop at the first zero unit, which makes "a\0b" look like "a"), and the
// identity of the file it is read from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <initializer_list>

#include "platform/memory.h"
#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

using namespace std::string_literals;

// Root: storages "a\0b" and "a\0c" (both shown as "a"), stream "s\0t" (shown as "s"), stream
// "plain", and "long", whose name length claims more than the field holds.
struct Sample {
    CfbImage img;
    Sample() {
        CfbBuilder b(3);
        const uint32_t ab = b.AddStorage(CfbBuilder::Root(), u"axb");
        b.AddStream(ab, u"in-b", Pattern(10, 1));
        const uint32_t ac = b.AddStorage(CfbBuilder::Root(), u"axc");
        b.AddStream(ac, u"in-c", Pattern(20, 2));
        b.AddStream(CfbBuilder::Root(), u"sxt", Pattern(30, 3));
        b.AddStream(CfbBuilder::Root(), u"plain", Pattern(40, 4));
        b.AddStream(CfbBuilder::Root(), u"long", Pattern(50, 5));
        img = b.Build();
        img.SetStoredName(1, u"a\0b"s);
        img.SetStoredName(3, u"a\0c"s);
        img.SetStoredName(5, u"s\0t"s);
        // 31 units stored after "long"'s terminator, and a length far past the field.
        for (std::size_t i = 5; i < 32; ++i) img.Put16(img.EntryOffset(7) + i * 2, static_cast<uint16_t>(u'A' + i));
        img.SetEntry8(7, ent::kNameLength, 0xFF);
        img.SetEntry8(7, ent::kNameLength + 1, 0xFF);
    }
};

std::u16string LongStored() {
    std::u16string s = u"long"s + u'\0';
    for (std::size_t i = 5; i < 31; ++i) s += static_cast<char16_t>(u'A' + i);
    return s;
}

// A name with a zero unit inside finds the element stored so, never the one a lookup that stops
// at the zero would find; the rest as a lookup by name (case aside, the longest name a field holds).
TEST(StoredName, FindChildEntryGoesByEveryStoredUnit) {
    Sample s;
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(s.img.bytes, root), S_OK);
    struct Case {
        std::u16string name;
        HRESULT hr;
        uint32_t entry;
    } cases[] = {
        {u"a\0b"s, S_OK, 1}, {u"a\0c"s, S_OK, 3}, {u"s\0t"s, S_OK, 5}, {u"A\0B"s, S_OK, 1},
        {u"plain"s, S_OK, 6}, {LongStored(), S_OK, 7}, {u"a"s, STG_E_FILENOTFOUND, 0},
        {u"a\0"s, STG_E_FILENOTFOUND, 0}, {u"s\0u"s, STG_E_FILENOTFOUND, 0},
        {LongStored() + u"A", STG_E_INVALIDNAME, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToNarrow(c.name));
        uint32_t entry = 0;
        EXPECT_EQ(cfb::FindChildEntry(root.Get(), c.name, entry), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(entry, c.entry);
        }
    }
    ComPtr<IStorage> ab;
    ASSERT_EQ(cfb::OpenEntryStorage(root.Get(), 1, STGM_READ | STGM_SHARE_EXCLUSIVE, ab.Put()), S_OK);
    uint32_t entry = 0;
    EXPECT_EQ(cfb::FindChildEntry(ab.Get(), u"in-b", entry), S_OK);
    EXPECT_EQ(entry, 2u);
    EXPECT_EQ(cfb::FindChildEntry(ab.Get(), u"in-c", entry), STG_E_FILENOTFOUND);
    EXPECT_EQ(cfb::FindChildEntry(nullptr, u"a", entry), E_NOINTERFACE);
}

TEST(StoredName, EnumeratorGivesEveryStoredUnitOfEachListedElement) {
    Sample s;
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(s.img.bytes, root), S_OK);
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    std::u16string stored;
    EXPECT_EQ(cfb::GetStoredName(e.Get(), stored), STG_E_INVALIDFUNCTION);  // nothing listed yet

    std::vector<std::pair<std::u16string, std::u16string>> seen;  // shown, stored
    for (;;) {
        STATSTG st{};
        ULONG got = 0;
        ASSERT_TRUE(SUCCEEDED(e->Next(1, &st, &got)));
        if (got == 0) break;
        const std::u16string shown = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        ASSERT_EQ(cfb::GetStoredName(e.Get(), stored), S_OK);
        seen.emplace_back(shown, stored);
    }
    // In the format's order of the names callers see; the two "a" in either order.
    std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"a", u"a\0b"s}, {u"a", u"a\0c"s}, {u"s", u"s\0t"s}, {u"long", LongStored()}, {u"plain", u"plain"}};
    ASSERT_EQ(seen.size(), expected.size());
    if (seen[0].second == u"a\0c"s) std::swap(expected[0], expected[1]);
    EXPECT_EQ(seen, expected);

    // Reset and Skip leave nothing "last listed"; a clone keeps what its source had; Next(n)
    // answers for the last element it handed out.
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(cfb::GetStoredName(e.Get(), stored), STG_E_INVALIDFUNCTION);
    STATSTG three[3]{};
    ULONG got = 0;
    ASSERT_EQ(e->Next(3, three, &got), S_OK);
    for (STATSTG& st : three) CoTaskMemFree(st.pwcsName);
    ASSERT_EQ(cfb::GetStoredName(e.Get(), stored), S_OK);
    EXPECT_EQ(stored, u"s\0t"s);
    ComPtr<IEnumSTATSTG> clone;
    ASSERT_EQ(e->Clone(clone.Put()), S_OK);
    ASSERT_EQ(cfb::GetStoredName(clone.Get(), stored), S_OK);
    EXPECT_EQ(stored, u"s\0t"s);
    ASSERT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(cfb::GetStoredName(e.Get(), stored), STG_E_INVALIDFUNCTION);
}

TEST(StoredName, OpenedElementsGiveTheirStoredName) {
    Sample s;
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(s.img.bytes, root), S_OK);
    std::u16string stored;
    // The root is known by its entry's name here, not by the path Stat gives.
    ASSERT_EQ(cfb::GetStoredName(root.Get(), stored), S_OK);
    EXPECT_EQ(stored, u"Root Entry");

    ComPtr<IStorage> a;
    ASSERT_EQ(root->OpenStorage(u"a", nullptr, kChildMode, nullptr, 0, a.Put()), S_OK);
    ASSERT_EQ(cfb::GetStoredName(a.Get(), stored), S_OK);
    EXPECT_TRUE(stored == u"a\0b"s || stored == u"a\0c"s) << platform::ToNarrow(stored);
    STATSTG st{};
    ASSERT_EQ(a->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), u"a");  // what Stat shows is unchanged
    CoTaskMemFree(st.pwcsName);

    const struct {
        const char16_t* open;
        std::u16string stored;
    } streams[] = {{u"s", u"s\0t"s}, {u"plain", u"plain"}, {u"long", LongStored()}};
    for (const auto& c : streams) {
        ComPtr<IStream> stream, clone;
        ASSERT_EQ(root->OpenStream(c.open, nullptr, kChildMode, 0, stream.Put()), S_OK);
        ASSERT_EQ(cfb::GetStoredName(stream.Get(), stored), S_OK);
        EXPECT_EQ(stored, c.stored);
        ASSERT_EQ(stream->Clone(clone.Put()), S_OK);
        ASSERT_EQ(cfb::GetStoredName(clone.Get(), stored), S_OK);
        EXPECT_EQ(stored, c.stored);
    }
}

// A counted object that is not one of the reader's.
struct Stranger final : platform::OwnedObject<IUnknown> {};

TEST(StoredName, OnlyOurObjectsAnswer) {
    Stranger stranger;
    std::u16string stored = u"kept";
    dev_t dev = 7;
    ino_t ino = 9;
    EXPECT_EQ(cfb::GetStoredName(nullptr, stored), E_NOINTERFACE);
    EXPECT_EQ(cfb::GetStoredName(&stranger, stored), E_NOINTERFACE);
    EXPECT_EQ(cfb::GetFileIdentity(nullptr, dev, ino), E_NOINTERFACE);
    EXPECT_EQ(cfb::GetFileIdentity(&stranger, dev, ino), E_NOINTERFACE);
    EXPECT_EQ(stored, u"kept");
    EXPECT_EQ(dev, dev_t{7});
    EXPECT_EQ(ino, ino_t{9});
}

TEST(FileIdentity, EveryElementNamesTheFileItIsReadFrom) {
    Sample s;
    TempFile one(s.img.bytes), two(s.img.bytes);
    struct stat want {}, other {};
    ASSERT_EQ(::stat(one.Path().c_str(), &want), 0);
    ASSERT_EQ(::stat(two.Path().c_str(), &other), 0);
    ComPtr<IStorage> root, root2;
    ASSERT_EQ(cfb::OpenStorageFile(one.Path(), kRootMode, root.Put(), nullptr), S_OK);
    ASSERT_EQ(cfb::OpenStorageFile(two.Path(), kRootMode, root2.Put(), nullptr), S_OK);
    ComPtr<IStorage> a;
    ComPtr<IStream> plain;
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(root->OpenStorage(u"a", nullptr, kChildMode, nullptr, 0, a.Put()), S_OK);
    ASSERT_EQ(root->OpenStream(u"plain", nullptr, kChildMode, 0, plain.Put()), S_OK);
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    for (IUnknown* element : std::initializer_list<IUnknown*>{root.Get(), a.Get(), plain.Get(), e.Get()}) {
        dev_t dev = 0;
        ino_t ino = 0;
        ASSERT_EQ(cfb::GetFileIdentity(element, dev, ino), S_OK);
        EXPECT_EQ(dev, want.st_dev);
        EXPECT_EQ(ino, want.st_ino);
    }
    dev_t dev = 0;
    ino_t ino = 0;
    ASSERT_EQ(cfb::GetFileIdentity(root2.Get(), dev, ino), S_OK);
    EXPECT_EQ(dev, other.st_dev);
    EXPECT_EQ(ino, other.st_ino);
    EXPECT_NE(ino, want.st_ino);
}

}  // namespace
}  // namespace cfbtest
