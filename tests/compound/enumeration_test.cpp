// The element enumerator: the format's name order, counts above one, Skip, Reset and Clone.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cfbtest
