// The element enumerator: the format's name order, counts above one, Skip, Reset and Clone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/memory.h"
#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

// Shorter names first; names of one length by their units folded to upper case, so "b" sorts
// before "_" and "\u00E9" as its capital.
const std::u16string kInOrder[] = {u"A",  u"b",         u"Z",    u"_",     u"\u00E9",
                                   u"AB", u"ac",        u"\u00C9t\u00E9", u"Zeta", u"alpha"};

class Enumeration : public ::testing::TestWithParam<TreeShape> {
protected:
    void SetUp() override {
        CfbBuilder b(3);
        b.Shape(GetParam());
        // Added out of order so that neither the insertion order nor the entry ids give the answer.
        for (int i : {7, 2, 9, 0, 4, 1, 8, 3, 6, 5}) {
            if (i == 3)
                b.AddStorage(CfbBuilder::Root(), kInOrder[i]);
            else
                b.AddStream(CfbBuilder::Root(), kInOrder[i], Pattern(static_cast<std::size_t>(i) * 10, 1));
        }
        ASSERT_EQ(OpenBytes(b.Build().bytes, m_root), S_OK);
        ASSERT_EQ(m_root->EnumElements(0, nullptr, 0, m_enum.Put()), S_OK);
    }

    // Next(count), returning the names fetched and freeing them.
    std::vector<std::u16string> Next(ULONG count, HRESULT* hr) {
        std::vector<STATSTG> st(count + 1);
        ULONG got = 12345;
        *hr = m_enum->Next(count, st.data(), &got);
        EXPECT_LE(got, count);
        std::vector<std::u16string> names;
        for (ULONG i = 0; i < got && i < count; ++i) {
            names.push_back(st[i].pwcsName);
            CoTaskMemFree(st[i].pwcsName);
        }
        return names;
    }

    ComPtr<IStorage> m_root;
    ComPtr<IEnumSTATSTG> m_enum;
};

TEST_P(Enumeration, FollowsTheFormatsNameOrder) {
    HRESULT end = S_OK;
    const std::vector<Listed> listed = List(m_root.Get(), &end);
    EXPECT_EQ(end, S_FALSE);
    ASSERT_EQ(listed.size(), std::size(kInOrder));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, kInOrder[i]) << "position " << i;
        EXPECT_EQ(listed[i].type, i == 3 ? STGTY_STORAGE : STGTY_STREAM);
    }
}

TEST_P(Enumeration, NextWithCountAboveOne) {
    HRESULT hr = S_OK;
    EXPECT_EQ(Next(4, &hr), std::vector<std::u16string>(kInOrder, kInOrder + 4));
    EXPECT_EQ(hr, S_OK);
    // Fewer than asked for: what is left, and S_FALSE.
    EXPECT_EQ(Next(100, &hr), std::vector<std::u16string>(kInOrder + 4, std::end(kInOrder)));
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_TRUE(Next(3, &hr).empty());
    EXPECT_EQ(hr, S_FALSE);
}

TEST_P(Enumeration, NextWithoutFetchedCountOnlyForOne) {
    STATSTG st[2]{};
    EXPECT_EQ(m_enum->Next(2, st, nullptr), STG_E_INVALIDPARAMETER);
    ASSERT_EQ(m_enum->Next(1, st, nullptr), S_OK);
    EXPECT_EQ(std::u16string(st[0].pwcsName), kInOrder[0]);
    CoTaskMemFree(st[0].pwcsName);
    ULONG got = 7;
    EXPECT_EQ(m_enum->Next(1, nullptr, &got), STG_E_INVALIDPOINTER);
    EXPECT_EQ(got, 0u);
}

TEST_P(Enumeration, SkipAndReset) {
    HRESULT hr = S_OK;
    EXPECT_EQ(m_enum->Skip(3), S_OK);
    EXPECT_EQ(Next(1, &hr), std::vector<std::u16string>{kInOrder[3]});
    EXPECT_EQ(m_enum->Skip(0), S_OK);
    EXPECT_EQ(m_enum->Skip(5), S_OK);
    EXPECT_EQ(Next(1, &hr), std::vector<std::u16string>{kInOrder[9]});
    EXPECT_EQ(m_enum->Reset(), S_OK);
    EXPECT_EQ(m_enum->Skip(11), S_FALSE);  // one past the end
    EXPECT_TRUE(Next(1, &hr).empty());
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(m_enum->Skip(1), S_FALSE);
    EXPECT_EQ(m_enum->Reset(), S_OK);
    EXPECT_EQ(Next(2, &hr), (std::vector<std::u16string>{kInOrder[0], kInOrder[1]}));
}

TEST_P(Enumeration, CloneStartsWhereTheOriginalIsAndMovesAlone) {
    HRESULT hr = S_OK;
    Next(2, &hr);
    ComPtr<IEnumSTATSTG> copy;
    ASSERT_EQ(m_enum->Clone(copy.Put()), S_OK);
    STATSTG st{};
    ULONG got = 0;
    ASSERT_EQ(copy->Next(1, &st, &got), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), kInOrder[2]);
    CoTaskMemFree(st.pwcsName);
    ASSERT_EQ(copy->Skip(3), S_OK);
    // The original has not moved.
    EXPECT_EQ(Next(1, &hr), std::vector<std::u16string>{kInOrder[2]});
    // And the clone outlives the original and the storage.
    m_enum.Reset();
    m_root.Reset();
    ASSERT_EQ(copy->Next(1, &st, &got), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), kInOrder[6]);
    CoTaskMemFree(st.pwcsName);
}

TEST_P(Enumeration, NextReturnsElementTimesAndSizes) {
    STATSTG st{};
    ULONG got = 0;
    ASSERT_EQ(m_enum->Skip(9), S_OK);
    ASSERT_EQ(m_enum->Next(1, &st, &got), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), u"alpha");
    EXPECT_EQ(st.cbSize.QuadPart, 90u);
    EXPECT_EQ(st.type, STGTY_STREAM);
    CoTaskMemFree(st.pwcsName);
}

// Sibling trees in name order (a chain, a balanced tree) are listed as walked; one out of order
// (the names chained as they were added) still lists in the format's order.
INSTANTIATE_TEST_SUITE_P(Shapes, Enumeration,
                         ::testing::Values(TreeShape::RightChain, TreeShape::Balanced, TreeShape::AsAdded),
                         [](const ::testing::TestParamInfo<TreeShape>& i) { return ::testing::PrintToString(i.param); });

// A storage may hold so many elements that a writer chains them 20,000 deep; walking that tree
// must not recurse.
TEST(EnumerationDeep, TwentyThousandRightSiblings) {
    CfbBuilder b(3);
    b.Shape(TreeShape::RightChain);
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "E%05d", i);
        b.AddStream(CfbBuilder::Root(), platform::ToWide(name), i % 1000 == 0 ? Pattern(100, static_cast<uint32_t>(i)) : std::vector<uint8_t>{});
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    std::vector<STATSTG> st(1000);
    int seen = 0;
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = e->Next(1000, st.data(), &got);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        for (ULONG i = 0; i < got; ++i, ++seen) {
            char name[16];
            std::snprintf(name, sizeof name, "E%05d", seen);
            EXPECT_EQ(platform::ToNarrow(st[i].pwcsName), name);
            CoTaskMemFree(st[i].pwcsName);
        }
        if (got == 0) break;
    }
    EXPECT_EQ(seen, kCount);
    for (int i : {0, 10000, 19000}) {
        char name[16];
        std::snprintf(name, sizeof name, "E%05d", i);
        ComPtr<IStream> s;
        ASSERT_EQ(root->OpenStream(platform::ToWide(name).c_str(), nullptr, kChildMode, 0, s.Put()), S_OK);
        EXPECT_TRUE(ReadAll(s.Get()) == Pattern(100, static_cast<uint32_t>(i)));
    }
}

// Sibling trees linked by hand: which order a folder is listed in, and whether its list is
// reported damaged. Entries are numbered as added (1, 2, ...); a sound search tree is listed as
// walked, anything else sorted by name, names that compare equal in the order the walk reached
// them (an entry, then what lies to its right, then what lies to its left).
struct LinkedTree {
    const char* what;
    std::vector<std::u16string> names;
    uint32_t top;                                  // the root's child link
    std::vector<std::array<uint32_t, 3>> links;    // {entry, left, right}
    std::vector<std::u16string> listed;
    bool damaged;
};

const LinkedTree kLinkedTrees[] = {
    {"search_tree", {u"b", u"a", u"c"}, 1, {{1, 2, 3}}, {u"a", u"b", u"c"}, false},
    {"equal_names_in_order_reached", {u"ab", u"AB"}, 1, {{1, 2, NOSTREAM}}, {u"ab", u"AB"}, false},
    {"out_of_order_right_reached_first", {u"k", u"ab", u"AB"}, 1, {{1, 2, 3}}, {u"k", u"AB", u"ab"}, false},
    {"cycle_back_to_the_top", {u"b", u"a", u"c"}, 1, {{1, 2, 3}, {3, NOSTREAM, 1}}, {u"a", u"b", u"c"}, true},
    {"entry_linked_twice", {u"c", u"a", u"b"}, 1, {{1, 2, 3}, {2, NOSTREAM, 3}}, {u"a", u"b", u"c"}, true},
    {"link_past_the_last_entry", {u"b", u"a"}, 1, {{1, 2, 99}}, {u"a", u"b"}, true},
};

void PrintTo(const LinkedTree& t, std::ostream* os) { *os << t.what; }

class LinkedTrees : public ::testing::TestWithParam<LinkedTree> {};

TEST_P(LinkedTrees, ListedInTheOrderTheTreeAllows) {
    const LinkedTree& t = GetParam();
    CfbBuilder b(3);
    for (const auto& name : t.names) b.AddStream(CfbBuilder::Root(), name, Pattern(10, 1));
    CfbImage img = b.Build();
    for (uint32_t id = 1; id <= t.names.size(); ++id) {
        img.SetEntry32(id, ent::kLeft, NOSTREAM);
        img.SetEntry32(id, ent::kRight, NOSTREAM);
    }
    img.SetEntry32(0, ent::kChild, t.top);
    for (const auto& [id, left, right] : t.links) {
        img.SetEntry32(id, ent::kLeft, left);
        img.SetEntry32(id, ent::kRight, right);
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    HRESULT end = S_OK;
    std::vector<std::u16string> listed;
    for (const Listed& l : List(root.Get(), &end)) listed.push_back(l.name);
    EXPECT_EQ(listed, t.listed);
    EXPECT_EQ(end, t.damaged ? STG_E_DOCFILECORRUPT : S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedTrees, ::testing::ValuesIn(kLinkedTrees),
                         [](const ::testing::TestParamInfo<LinkedTree>& i) { return std::string(i.param.what); });

// Two folders whose trees both link to one entry: the folder walked first keeps it, and that is
// the one the walk from the top reaches first (an entry, its right subtree, its left one), here
// "z" to the right of the top, not "a" to its left.
TEST(EnumerationShared, TheFolderReachedFirstKeepsAnEntryTwoFoldersLinkTo) {
    CfbBuilder b(3);
    const uint32_t top = b.AddStream(CfbBuilder::Root(), u"m", Pattern(10, 1));
    const uint32_t a = b.AddStorage(CfbBuilder::Root(), u"a");
    const uint32_t z = b.AddStorage(CfbBuilder::Root(), u"z");
    const uint32_t shared = b.AddStream(z, u"s", Pattern(10, 2));
    CfbImage img = b.Build();
    img.SetEntry32(0, ent::kChild, top);
    img.SetEntry32(top, ent::kLeft, a);
    img.SetEntry32(top, ent::kRight, z);
    for (uint32_t id : {a, z, shared}) {
        img.SetEntry32(id, ent::kLeft, NOSTREAM);
        img.SetEntry32(id, ent::kRight, NOSTREAM);
    }
    img.SetEntry32(a, ent::kChild, shared);
    img.SetEntry32(z, ent::kChild, shared);
    ComPtr<IStorage> root, folderA, folderZ;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    HRESULT end = S_OK;
    EXPECT_EQ(List(root.Get(), &end).size(), 3u);
    EXPECT_EQ(end, S_FALSE);
    ASSERT_EQ(OpenStorageAt(root.Get(), {u"z"}, folderZ), S_OK);
    const auto inZ = List(folderZ.Get(), &end);
    ASSERT_EQ(inZ.size(), 1u);
    EXPECT_EQ(inZ[0].name, u"s");
    EXPECT_EQ(end, S_FALSE);
    ASSERT_EQ(OpenStorageAt(root.Get(), {u"a"}, folderA), S_OK);
    EXPECT_TRUE(List(folderA.Get(), &end).empty());
    EXPECT_EQ(end, STG_E_DOCFILECORRUPT);
}

// One folder of many entries whose numbers have nothing to do with their names, as a sound
// balanced tree and as one that is not a search tree: listed in the format's order either way.
TEST(EnumerationLarge, OneFolderOfShuffledEntriesListsSorted) {
    for (TreeShape shape : {TreeShape::Balanced, TreeShape::AsAdded}) {
        CfbBuilder b(3);
        b.Shape(shape);
        constexpr uint32_t kCount = 5000;
        std::vector<std::u16string> names;
        for (uint32_t i = 0; i < kCount; ++i) {
            static const char* const kExt[] = {".txt", ".docx", ".jpg", ""};
            const uint32_t n = (i * 7919u) % kCount;
            names.push_back(platform::ToWide((n % 3 ? "File " : "file ") + std::to_string(n) + kExt[n % 4]));
            b.AddStream(CfbBuilder::Root(), names.back(), {});
        }
        std::sort(names.begin(), names.end(), NameLess);
        ComPtr<IStorage> root;
        ASSERT_EQ(OpenBytes(b.Build().bytes, root), S_OK);
        HRESULT end = S_OK;
        std::vector<std::u16string> listed;
        for (const Listed& l : List(root.Get(), &end)) listed.push_back(l.name);
        EXPECT_EQ(end, S_FALSE);
        EXPECT_TRUE(listed == names) << ::testing::PrintToString(shape);
    }
}

}  // namespace
}  // namespace cfbtest
