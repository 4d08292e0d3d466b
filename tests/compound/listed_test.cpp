// Elements reached through the directory entry they were listed from, and streams whose chains
// run into sectors of another element (cross-linked chains).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "platform/memory.h"
#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

using namespace std::string_literals;

// Root: folder "D" with three streams named "s" (one large, two small) and one named "s\0x";
// two folders named "F", one holding "a", the other "b".
struct SameNames {
    CfbBuilder b{3};
    CfbImage img;
    uint32_t d = 0, s[3]{}, zero = 0, f1 = 0, f2 = 0;
    SameNames() {
        d = b.AddStorage(CfbBuilder::Root(), u"D");
        s[0] = b.AddStream(d, u"s1", Pattern(5000, 1));
        s[1] = b.AddStream(d, u"s2", Pattern(300, 2));
        s[2] = b.AddStream(d, u"s3", Pattern(70, 3));
        zero = b.AddStream(d, u"sz", Pattern(90, 4));
        f1 = b.AddStorage(CfbBuilder::Root(), u"F1");
        b.AddStream(f1, u"a", Pattern(10, 5));
        f2 = b.AddStorage(CfbBuilder::Root(), u"F2");
        b.AddStream(f2, u"b", Pattern(20, 6));
        img = b.Build();
        for (uint32_t id : s) img.SetStoredName(id, u"s");
        img.SetStoredName(zero, u"s\0x"s);
        img.SetStoredName(f1, u"F");
        img.SetStoredName(f2, u"F");
    }
};

TEST(ListedElements, EachStreamOfOneNameOpensAsItself) {
    SameNames t;
    ComPtr<IStorage> root, d;
    ASSERT_EQ(OpenBytes(t.img.bytes, root), S_OK);
    ASSERT_EQ(root->OpenStorage(u"D", nullptr, kChildMode, nullptr, 0, d.Put()), S_OK);
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(d->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    std::set<uint32_t> entries;
    std::set<std::vector<uint8_t>> contents;
    for (;;) {
        STATSTG st{};
        ULONG got = 0;
        ASSERT_EQ(SUCCEEDED(e->Next(1, &st, &got)), true);
        if (got == 0) break;
        CoTaskMemFree(st.pwcsName);
        uint32_t entry = 0;
        ASSERT_EQ(cfb::GetEntryIndex(e.Get(), entry), S_OK);
        entries.insert(entry);
        ComPtr<IStream> stream;
        ASSERT_EQ(cfb::OpenLastListedStream(e.Get(), kChildMode, stream.Put()), S_OK);
        STATSTG own{};
        ASSERT_EQ(stream->Stat(&own, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(own.cbSize.QuadPart, st.cbSize.QuadPart);
        HRESULT hr = S_OK;
        contents.insert(ReadAll(stream.Get(), &hr));
        EXPECT_EQ(hr, S_OK);
        uint32_t opened = 0;
        ASSERT_EQ(cfb::GetEntryIndex(stream.Get(), opened), S_OK);
        EXPECT_EQ(opened, entry);
    }
    // Four elements, four entries, four different contents; the one whose name holds a zero
    // unit opens too.
    EXPECT_EQ(entries, (std::set<uint32_t>{t.s[0], t.s[1], t.s[2], t.zero}));
    EXPECT_EQ(contents, (std::set<std::vector<uint8_t>>{Pattern(5000, 1), Pattern(300, 2), Pattern(70, 3), Pattern(90, 4)}));
}

TEST(ListedElements, EachFolderOfOneNameOpensAsItself) {
    SameNames t;
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(t.img.bytes, root), S_OK);
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    std::multiset<std::u16string> inside;
    for (;;) {
        STATSTG st{};
        ULONG got = 0;
        ASSERT_EQ(SUCCEEDED(e->Next(1, &st, &got)), true);
        if (got == 0) break;
        const std::u16string name = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        if (name != u"F") continue;
        ComPtr<IStorage> f;
        ASSERT_EQ(cfb::OpenLastListedStorage(e.Get(), kChildMode, f.Put()), S_OK);
        for (const Listed& l : List(f.Get())) inside.insert(l.name);
    }
    EXPECT_EQ(inside, (std::multiset<std::u16string>{u"a", u"b"}));
}

TEST(ListedElements, OpeningByEntryNumber) {
    SameNames t;
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(t.img.bytes, root), S_OK);
    ComPtr<IEnumSTATSTG> fresh;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, fresh.Put()), S_OK);
    const uint32_t s0 = t.s[0], f1 = t.f1;
    const struct {
        const char* what;
        std::function<HRESULT(IUnknown**)> open;
        HRESULT expected;
    } cases[] = {
        {"a stream", [&](IUnknown** o) { return cfb::OpenEntryStream(root.Get(), s0, kChildMode, reinterpret_cast<IStream**>(o)); }, S_OK},
        {"a folder", [&](IUnknown** o) { return cfb::OpenEntryStorage(root.Get(), f1, kChildMode, reinterpret_cast<IStorage**>(o)); }, S_OK},
        {"a stream as a folder", [&](IUnknown** o) { return cfb::OpenEntryStorage(root.Get(), s0, kChildMode, reinterpret_cast<IStorage**>(o)); }, STG_E_FILENOTFOUND},
        {"a folder as a stream", [&](IUnknown** o) { return cfb::OpenEntryStream(root.Get(), f1, kChildMode, reinterpret_cast<IStream**>(o)); }, STG_E_FILENOTFOUND},
        {"the root", [&](IUnknown** o) { return cfb::OpenEntryStorage(root.Get(), 0, kChildMode, reinterpret_cast<IStorage**>(o)); }, STG_E_FILENOTFOUND},
        {"past the last entry", [&](IUnknown** o) { return cfb::OpenEntryStream(root.Get(), 100000, kChildMode, reinterpret_cast<IStream**>(o)); }, STG_E_FILENOTFOUND},
        {"for writing", [&](IUnknown** o) { return cfb::OpenEntryStream(root.Get(), s0, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, reinterpret_cast<IStream**>(o)); }, STG_E_ACCESSDENIED},
        {"shared", [&](IUnknown** o) { return cfb::OpenEntryStream(root.Get(), s0, STGM_READ | STGM_SHARE_DENY_WRITE, reinterpret_cast<IStream**>(o)); }, STG_E_INVALIDFLAG},
        {"from nothing", [&](IUnknown** o) { return cfb::OpenEntryStream(nullptr, s0, kChildMode, reinterpret_cast<IStream**>(o)); }, E_NOINTERFACE},
        {"from an enumerator that has listed nothing", [&](IUnknown** o) { return cfb::OpenLastListedStream(fresh.Get(), kChildMode, reinterpret_cast<IStream**>(o)); }, STG_E_INVALIDFUNCTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IUnknown* out = reinterpret_cast<IUnknown*>(&root);  // anything but null
        EXPECT_EQ(Hex(c.open(&out)), Hex(c.expected));
        EXPECT_EQ(out != nullptr, c.expected == S_OK);
        if (out) out->Release();
    }
}

// ---- cross-linked chains ----

// Root: large streams "A" and "B" of 12 sectors each, small streams "m1" and "m2" of 5 mini
// sectors each.
constexpr uint32_t kA = 1, kB = 2, kM1 = 3, kM2 = 4;
constexpr uint32_t kSector = 512;
CfbImage CrossSample() {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"A", Pattern(12 * kSector, 1));
    b.AddStream(CfbBuilder::Root(), u"B", Pattern(12 * kSector, 2));
    b.AddStream(CfbBuilder::Root(), u"m1", Pattern(300, 3));
    b.AddStream(CfbBuilder::Root(), u"m2", Pattern(300, 4));
    return b.Build();
}

const char16_t* NameOf(uint32_t id) {
    switch (id) {
    case kA: return u"A";
    case kB: return u"B";
    case kM1: return u"m1";
    default: return u"m2";
    }
}

struct CrossCase {
    const char* what;
    std::function<void(CfbImage&)> damage;
    uint32_t first, second;  // opened and read in this order
    // What the second gives: the result of its open, and how many bytes it reads before it fails.
    HRESULT secondOpen;
    std::size_t secondReadable;
};

const CrossCase kCrossCases[] = {
    {"B runs into A half way", [](CfbImage& img) { img.SetFat(img.ChainOf(kB)[4], img.ChainOf(kA)[5]); }, kA, kB, S_OK,
     5 * kSector},
    {"the same, B read first", [](CfbImage& img) { img.SetFat(img.ChainOf(kB)[4], img.ChainOf(kA)[5]); }, kB, kA, S_OK,
     5 * kSector},
    {"B starts on A's chain", [](CfbImage& img) { img.SetEntry32(kB, ent::kStartSector, img.ChainOf(kA)[0]); }, kA, kB,
     STG_E_DOCFILECORRUPT, 0},
    {"small streams on one mini chain",
     [](CfbImage& img) { img.SetEntry32(kM2, ent::kStartSector, img.ChainOf(kM1)[0]); }, kM1, kM2, STG_E_DOCFILECORRUPT, 0},
    {"small stream running into another",
     [](CfbImage& img) { img.SetMiniFat(img.ChainOf(kM2)[1], img.ChainOf(kM1)[2]); }, kM1, kM2, S_OK, 2 * 64},
    // The file's own structures belong to no stream.
    {"B ends in the directory",
     [](CfbImage& img) { img.SetFat(img.ChainOf(kB)[10], img.dirSectors.back()); }, kA, kB, S_OK, 11 * kSector},
    {"B ends in the mini stream",
     [](CfbImage& img) { img.SetFat(img.ChainOf(kB)[10], img.miniStreamSectors.back()); }, kA, kB, S_OK, 11 * kSector},
    {"B ends in a FAT sector",
     [](CfbImage& img) {
         img.SetFat(img.ChainOf(kB)[10], img.fatSectors[0]);
     },
     kA, kB, S_OK, 11 * kSector},
};

// The sample with the damage of case `c`, opened; null when it does not open.
ComPtr<IStorage> OpenCrossCase(const CrossCase& c) {
    CfbImage img = CrossSample();
    c.damage(img);
    ComPtr<IStorage> root;
    EXPECT_EQ(OpenBytes(img.bytes, root), S_OK);
    return root;
}

TEST(CrossLinkedChains, TheLaterStreamFailsWhereItRunsIntoAnother) {
    for (const CrossCase& c : kCrossCases) {
        SCOPED_TRACE(c.what);
        const ComPtr<IStorage> root = OpenCrossCase(c);
        ASSERT_TRUE(root);
        ComPtr<IStream> first, second;
        ASSERT_EQ(root->OpenStream(NameOf(c.first), nullptr, kChildMode, 0, first.Put()), S_OK);
        HRESULT hr = S_OK;
        EXPECT_EQ(ReadAll(first.Get(), &hr, kSector).size(), c.first == kA || c.first == kB ? 12 * kSector : 300u);
        EXPECT_EQ(hr, S_OK);
        ASSERT_EQ(Hex(root->OpenStream(NameOf(c.second), nullptr, kChildMode, 0, second.Put())), Hex(c.secondOpen));
        if (FAILED(c.secondOpen)) continue;
        const std::vector<uint8_t> got = ReadAll(second.Get(), &hr, 64);
        EXPECT_EQ(Hex(hr), Hex(STG_E_DOCFILECORRUPT));
        EXPECT_EQ(got.size(), c.secondReadable);
        // What it gives before the failure is its own data, never another element's.
        const uint32_t seed = c.second == kA ? 1 : c.second == kB ? 2 : c.second == kM1 ? 3 : 4;
        const std::vector<uint8_t> mine = Pattern(c.second == kA || c.second == kB ? 12 * kSector : 300, seed);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), mine.begin()));
        // A read that starts in the shared part fails too, and a copy of the range outside the
        // program is refused.
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<int64_t>(c.secondReadable);
        ASSERT_EQ(second->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
        uint8_t byte = 0;
        ULONG n = 7;
        EXPECT_EQ(Hex(second->Read(&byte, 1, &n)), Hex(STG_E_DOCFILECORRUPT));
        EXPECT_EQ(n, 0u);
        int fd = -1;
        std::vector<cfb::FileExtent> extents;
        if (c.second == kA || c.second == kB) {
            EXPECT_EQ(Hex(cfb::GetStreamExtents(second.Get(), 0, 12 * kSector, &fd, extents)), Hex(STG_E_DOCFILECORRUPT));
        }
    }
}

TEST(CrossLinkedChains, OneElementOpenedAgainIsNoConflict) {
    CfbImage img = CrossSample();
    img.SetFat(img.ChainOf(kB)[4], img.ChainOf(kA)[5]);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    // The list and the clipboard open the same element each on its own; a clone shares it.
    ComPtr<IStream> a1, a2, clone, b;
    ASSERT_EQ(root->OpenStream(u"A", nullptr, kChildMode, 0, a1.Put()), S_OK);
    ASSERT_EQ(root->OpenStream(u"A", nullptr, kChildMode, 0, a2.Put()), S_OK);
    ASSERT_EQ(a1->Clone(clone.Put()), S_OK);
    for (IStream* s : {a1.Get(), a2.Get(), clone.Get()}) {
        HRESULT hr = S_OK;
        EXPECT_EQ(ReadAll(s, &hr), Pattern(12 * kSector, 1));
        EXPECT_EQ(hr, S_OK);
    }
    // The other one stays cut short however often it is opened.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(root->OpenStream(u"B", nullptr, kChildMode, 0, b.Put()), S_OK);
        HRESULT hr = S_OK;
        EXPECT_EQ(ReadAll(b.Get(), &hr, kSector).size(), 5 * kSector);
        EXPECT_EQ(hr, STG_E_DOCFILECORRUPT);
    }
}

TEST(CrossLinkedChains, AClaimTakesTheSectorsAsAnOpenDoes) {
    // The first stream's sectors claimed without opening it: the second then opens, reads and
    // fails as it does after an open of the first, a claim of the second fails where its open
    // does, and the first, opened after all, is whole.
    for (const CrossCase& c : kCrossCases) {
        SCOPED_TRACE(c.what);
        const ComPtr<IStorage> root = OpenCrossCase(c);
        ASSERT_TRUE(root);
        uint64_t place = 0, listed = 1;
        ASSERT_EQ(cfb::ClaimEntryStream(root.Get(), c.first, place), S_OK);
        ASSERT_EQ(cfb::GetStreamPlace(root.Get(), c.first, listed), S_OK);
        EXPECT_EQ(place, listed);
        EXPECT_EQ(Hex(cfb::ClaimEntryStream(root.Get(), c.second, place)), Hex(c.secondOpen));
        ComPtr<IStream> first, second;
        ASSERT_EQ(Hex(root->OpenStream(NameOf(c.second), nullptr, kChildMode, 0, second.Put())), Hex(c.secondOpen));
        if (SUCCEEDED(c.secondOpen)) {
            HRESULT hr = S_OK;
            EXPECT_EQ(ReadAll(second.Get(), &hr, 64).size(), c.secondReadable);
            EXPECT_EQ(Hex(hr), Hex(STG_E_DOCFILECORRUPT));
        }
        ASSERT_EQ(root->OpenStream(NameOf(c.first), nullptr, kChildMode, 0, first.Put()), S_OK);
        HRESULT hr = S_OK;
        EXPECT_EQ(ReadAll(first.Get(), &hr, kSector).size(), c.first == kA || c.first == kB ? 12 * kSector : 300u);
        EXPECT_EQ(hr, S_OK);
    }
    // Not a stream, not one of ours.
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(CrossSample().bytes, root), S_OK);
    uint64_t place = 0;
    EXPECT_EQ(Hex(cfb::ClaimEntryStream(root.Get(), 0, place)), Hex(STG_E_FILENOTFOUND));
    EXPECT_EQ(Hex(cfb::ClaimEntryStream(root.Get(), 99, place)), Hex(STG_E_FILENOTFOUND));
    EXPECT_EQ(Hex(cfb::ClaimEntryStream(nullptr, kA, place)), Hex(E_NOINTERFACE));
}

TEST(CrossLinkedChains, CheckReportsTheStreamThatAnOpenRefuses) {
    CfbImage img = CrossSample();
    img.SetEntry32(kB, ent::kStartSector, img.ChainOf(kA)[0]);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    std::vector<cfb::FileProblem> problems;
    ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems, true), S_OK);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].sharedSectors);
    EXPECT_EQ(problems[0].entry, kB);
    EXPECT_EQ(problems[0].path, u"B");
    // The element the check found sharing is the one that does not open, whatever the order.
    ComPtr<IStream> a, b;
    EXPECT_EQ(root->OpenStream(u"B", nullptr, kChildMode, 0, b.Put()), STG_E_DOCFILECORRUPT);
    EXPECT_EQ(root->OpenStream(u"A", nullptr, kChildMode, 0, a.Put()), S_OK);
}

// A's chain, cut, runs into B's last sectors and on, through B's end, into C, which lies right
// after B in the file. B, opened first, keeps its sectors; A stops where B's begin. What A's chain
// would have reached beyond that is not A's: C, intact, reads whole.
TEST(CrossLinkedChains, AStreamPastTheCutIsNotTakenByTheCutChain) {
    CfbBuilder builder(3);
    const uint32_t a = builder.AddStream(CfbBuilder::Root(), u"A", Pattern(12 * kSector, 1));
    const uint32_t b = builder.AddStream(CfbBuilder::Root(), u"B", Pattern(12 * kSector, 2));
    const uint32_t c = builder.AddStream(CfbBuilder::Root(), u"C", Pattern(12 * kSector, 3));
    CfbImage img = builder.Build();
    const std::vector<uint32_t> ca = img.ChainOf(a), cb = img.ChainOf(b), cc = img.ChainOf(c);
    ASSERT_EQ(cb.size(), 12u);
    for (std::size_t i = 1; i < 12; ++i) ASSERT_EQ(cb[i], cb[i - 1] + 1) << "B is not one run";
    ASSERT_EQ(cc.front(), cb.back() + 1) << "C does not follow B in the file";
    // A: six of its own, B's last three, then on into C's first three (B's end links there,
    // beyond B's own length).
    img.SetFat(ca[5], cb[9]);
    img.SetFat(cb[11], cc[0]);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    ComPtr<IStream> sb, sa, sc;
    ASSERT_EQ(root->OpenStream(u"B", nullptr, kChildMode, 0, sb.Put()), S_OK);
    HRESULT hr = S_OK;
    EXPECT_EQ(ReadAll(sb.Get(), &hr), Pattern(12 * kSector, 2));
    EXPECT_EQ(hr, S_OK);
    // A is cut where it meets B: at most its own six sectors, and never B's bytes.
    if (root->OpenStream(u"A", nullptr, kChildMode, 0, sa.Put()) == S_OK) {
        hr = S_OK;
        const std::vector<uint8_t> got = ReadAll(sa.Get(), &hr);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_LE(got.size(), 6 * kSector);
        const std::vector<uint8_t> own = Pattern(12 * kSector, 1);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), own.begin()));
    }
    ASSERT_EQ(root->OpenStream(u"C", nullptr, kChildMode, 0, sc.Put()), S_OK);
    hr = S_OK;
    EXPECT_EQ(ReadAll(sc.Get(), &hr), Pattern(12 * kSector, 3));
    EXPECT_EQ(hr, S_OK);
}

// Many streams pointed at one long chain: together they read no more than the file holds.
TEST(CrossLinkedChains, ManyStreamsOnOneChainReadAtMostTheFile) {
    CfbBuilder b(3);
    const uint32_t big = b.AddStream(CfbBuilder::Root(), u"big", Pattern(64 * kSector, 1));
    std::vector<uint32_t> small;
    for (int i = 0; i < 200; ++i) small.push_back(b.AddStream(CfbBuilder::Root(), u"s" + platform::ToWide(std::to_string(i)), Pattern(10, i)));
    CfbImage img = b.Build();
    for (uint32_t id : small) {
        img.SetEntry32(id, ent::kStartSector, img.Entry32(big, ent::kStartSector));
        img.SetEntry64(id, ent::kSize, 64 * kSector);
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    const WalkResult w = Walk(root.Get());
    EXPECT_LE(w.bytes, img.bytes.size());
    EXPECT_EQ(w.bytes, 64u * kSector);
    EXPECT_EQ(w.failedOpens, small.size());
}

}  // namespace
}  // namespace cfbtest

namespace cfbtest {
namespace {

// Root: "a", folder "P" holding folder "S" with "x" and "y", then "z". P's entry is wiped out.
TEST(Orphans, WhatAnOverwrittenParentLeftStandsAloneWithWhatItHolds) {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"a", Pattern(10, 1));
    const uint32_t p = b.AddStorage(CfbBuilder::Root(), u"P");
    const uint32_t s = b.AddStorage(p, u"S");
    const uint32_t x = b.AddStream(s, u"x", Pattern(5000, 2));
    b.AddStream(s, u"y", Pattern(20, 3));
    CfbImage img = b.Build();
    for (uint32_t at = 0; at < 128; at += 4) img.Put32(img.EntryOffset(p) + at, 0);
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);

    std::vector<cfb::OrphanEntry> orphans;
    ASSERT_EQ(cfb::ListOrphans(root.Get(), orphans), S_OK);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].entry, s);
    EXPECT_EQ(orphans[0].name, u"S");
    EXPECT_TRUE(orphans[0].storage);
    EXPECT_EQ(orphans[0].problem, "");

    ComPtr<IStorage> found;
    ASSERT_EQ(cfb::OpenEntryStorage(root.Get(), s, kChildMode, found.Put()), S_OK);
    const std::vector<Listed> inside = List(found.Get());
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].name, u"x");
    EXPECT_EQ(inside[1].name, u"y");
    ComPtr<IStream> data;
    ASSERT_EQ(found->OpenStream(u"x", nullptr, kChildMode, 0, data.Put()), S_OK);
    EXPECT_EQ(ReadAll(data.Get()), Pattern(5000, 2));
    ASSERT_EQ(cfb::OpenEntryStream(root.Get(), x, kChildMode, data.Put()), S_OK);
    EXPECT_EQ(ReadAll(data.Get()), Pattern(5000, 2));
}

// An orphan whose chain runs into a live element's is not sound, whichever was opened first;
// the live element keeps its data.
TEST(Orphans, AChainCrossingALiveOneIsNotSound) {
    CfbBuilder b(3);
    const uint32_t live = b.AddStream(CfbBuilder::Root(), u"live", Pattern(6000, 1));
    const uint32_t lost = b.AddStream(CfbBuilder::Root(), u"lost", Pattern(6000, 2));
    CfbImage img = b.Build();
    // Right-chained siblings: the root lists "live" or "lost" first; cut the list after it.
    const uint32_t first = img.Entry32(0, ent::kChild);
    ASSERT_TRUE(first == live || first == lost);
    img.SetEntry32(first, ent::kRight, NOSTREAM);
    img.SetEntry32(first, ent::kLeft, NOSTREAM);
    const uint32_t kept = first, orphan = first == live ? lost : live;
    img.SetEntry32(orphan, ent::kStartSector, img.ChainOf(kept)[2]);
    img.SetEntry64(orphan, ent::kSize, 10 * 512);  // the rest of the live chain
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
    std::vector<cfb::OrphanEntry> orphans;
    ASSERT_EQ(cfb::ListOrphans(root.Get(), orphans), S_OK);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].entry, orphan);
    EXPECT_FALSE(orphans[0].storage);
    EXPECT_EQ(orphans[0].size, 5120u);
    EXPECT_NE(orphans[0].problem.find("shares sector"), std::string::npos) << orphans[0].problem;
    ComPtr<IStream> s;
    ASSERT_EQ(cfb::OpenEntryStream(root.Get(), kept, kChildMode, s.Put()), S_OK);
    HRESULT hr = S_OK;
    EXPECT_EQ(ReadAll(s.Get(), &hr), Pattern(6000, kept == live ? 1 : 2));
    EXPECT_EQ(hr, S_OK);
}

// Leaves `keep` the only element the root lists: the rest of its list becomes orphans.
void KeepOnlyListed(CfbImage& img, uint32_t keep) {
    img.SetEntry32(0, ent::kChild, keep);
    img.SetEntry32(keep, ent::kRight, NOSTREAM);
    img.SetEntry32(keep, ent::kLeft, NOSTREAM);
}

// The file's one orphan is `orphan`, not sound because its data runs past the end of the file,
// and, as that says, it opens and cannot be read to its end.
void ExpectOnlyOrphanPastTheEnd(const std::vector<uint8_t>& bytes, uint32_t orphan) {
    ComPtr<IStorage> root;
    ASSERT_EQ(OpenBytes(bytes, root), S_OK);
    std::vector<cfb::OrphanEntry> orphans;
    ASSERT_EQ(cfb::ListOrphans(root.Get(), orphans), S_OK);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].entry, orphan);
    EXPECT_NE(orphans[0].problem.find("past the end of the file"), std::string::npos) << orphans[0].problem;
    ComPtr<IStream> s;
    ASSERT_EQ(cfb::OpenEntryStream(root.Get(), orphan, kChildMode, s.Put()), S_OK);
    HRESULT hr = S_OK;
    ReadAll(s.Get(), &hr);
    EXPECT_TRUE(FAILED(hr));
}

// The file cut short inside the mini stream's last sector: a small orphan whose data lay there is
// not sound (it could not be read to its end), with its chain otherwise whole.
TEST(Orphans, ASmallStreamPastTheEndOfACutFileIsNotSound) {
    CfbBuilder b(3);
    // Small enough for the whole mini stream to fit one sector, the file's last.
    const uint32_t one = b.AddStream(CfbBuilder::Root(), u"one", Pattern(100, 1));
    const uint32_t two = b.AddStream(CfbBuilder::Root(), u"two", Pattern(300, 2));
    CfbImage img = b.Build();
    ASSERT_EQ(img.miniStreamSectors.size(), 1u);
    ASSERT_EQ(img.miniStreamSectors.back() + 1, img.SectorCount());
    KeepOnlyListed(img, one);
    img.Truncate(img.SectorOffset(img.miniStreamSectors[0]) + uint64_t{img.ChainOf(two).front()} * 64 + 10);
    ExpectOnlyOrphanPastTheEnd(img.bytes, two);
}

// The same for a large stream whose chain passes through the file's last sector, cut short, in
// its middle: its last sector, where the end of the data is looked for, is whole.
TEST(Orphans, AChainThroughTheShortLastSectorIsNotSound) {
    CfbBuilder b(3);
    const uint32_t live = b.AddStream(CfbBuilder::Root(), u"live", Pattern(6000, 1));
    const uint32_t lost = b.AddStream(CfbBuilder::Root(), u"lost", Pattern(6000, 2));
    CfbImage img = b.Build();
    const std::vector<uint32_t> chain = img.ChainOf(lost);
    ASSERT_EQ(chain.size(), 12u);
    ASSERT_EQ(chain.back() + 1, img.SectorCount()) << "the lost stream is not the last in the file";
    KeepOnlyListed(img, live);
    // First, last, then the rest: the chain ends on a whole sector.
    img.SetFat(chain[0], chain[11]);
    img.SetFat(chain[11], chain[1]);
    img.SetFat(chain[10], ENDOFCHAIN);
    img.Truncate(img.SectorOffset(chain[11]) + 100);
    ExpectOnlyOrphanPastTheEnd(img.bytes, lost);
}

// An orphan whose data ends exactly where the file does, filling its last sector (or the last
// mini sectors of a mini stream that fills the file's last sector), lies whole in the file: it is
// sound, and reads whole.
TEST(Orphans, DataEndingExactlyAtTheEndOfTheFileIsSound) {
    const struct Case {
        const char* what;
        std::size_t liveSize, lostSize;
        bool mini;
    } cases[] = {
        {"a large stream filling the last sector", 6000, 12 * 512, false},
        {"a small stream filling the mini stream's last sector", 128, 384, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b(3);
        const uint32_t live = b.AddStream(CfbBuilder::Root(), u"live", Pattern(c.liveSize, 1));
        const uint32_t lost = b.AddStream(CfbBuilder::Root(), u"lost", Pattern(c.lostSize, 2));
        CfbImage img = b.Build();
        // Where the lost stream's data ends, in the file.
        uint64_t end = 0;
        if (c.mini) {
            ASSERT_EQ(img.miniStreamSectors.size(), 1u);
            const std::vector<uint32_t> chain = img.ChainOf(lost);
            ASSERT_EQ((uint64_t{chain.back()} + 1) * 64, 512u) << "the stream is not the last in the mini stream";
            end = img.SectorOffset(img.miniStreamSectors.back()) + 512;
        } else {
            end = img.SectorOffset(img.ChainOf(lost).back()) + 512;
        }
        ASSERT_EQ(end, img.bytes.size()) << "the lost stream's data does not end the file";
        KeepOnlyListed(img, live);
        ComPtr<IStorage> root;
        ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
        std::vector<cfb::OrphanEntry> orphans;
        ASSERT_EQ(cfb::ListOrphans(root.Get(), orphans), S_OK);
        ASSERT_EQ(orphans.size(), 1u);
        EXPECT_EQ(orphans[0].entry, lost);
        EXPECT_EQ(orphans[0].problem, "");
        ComPtr<IStream> data;
        ASSERT_EQ(cfb::OpenEntryStream(root.Get(), lost, kChildMode, data.Put()), S_OK);
        HRESULT hr = S_OK;
        EXPECT_EQ(ReadAll(data.Get(), &hr), Pattern(c.lostSize, 2));
        EXPECT_EQ(hr, S_OK);
    }
}

}  // namespace
}  // namespace cfbtest
