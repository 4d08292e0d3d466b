// Valid files with one field broken, each named after the rule it breaks. Each must fail with a
// definite status, either when the file is opened or when the damaged element is, while the rest
// of the file stays readable; none may crash, hang or allocate without bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

using Path = std::vector<std::u16string>;

// Root: "big" and "last" (regular; "last" is laid out at the very end of the file), "dir" (a
// storage holding "inner", regular, and "leaf", mini), "small" and "tiny" (mini).
CfbBuilder Model(uint16_t version = 3) {
    CfbBuilder b(version);
    const uint32_t ss = version == 4 ? 4096 : 512;
    b.AddStream(CfbBuilder::Root(), u"big", Pattern(kMiniCutoff + 3 * ss + 100, 1));
    const uint32_t dir = b.AddStorage(CfbBuilder::Root(), u"dir");
    b.AddStream(dir, u"inner", Pattern(5000, 2));
    b.AddStream(dir, u"leaf", Pattern(100, 3));
    b.AddStream(CfbBuilder::Root(), u"small", Pattern(200, 4));
    b.AddStream(CfbBuilder::Root(), u"tiny", Pattern(10, 5));
    b.AddStream(CfbBuilder::Root(), u"last", Pattern(kMiniCutoff + 2 * ss + 17, 6));
    return b;
}
// Their entry numbers, in the order Model() adds them; "leaf" is entry 4.
constexpr uint32_t kBig = 1, kDir = 2, kInner = 3, kSmall = 5, kTiny = 6, kLast = 7;

// A file with two DIFAT sectors: its FAT needs more than 109 + 127 sectors.
CfbBuilder DifatModel() {
    CfbBuilder b(3);
    // 16 MiB is 32768 sectors of 512 bytes, and at 128 FAT entries a sector that takes at least
    // 256 FAT sectors. The header and one DIFAT sector can list only 109 + 127 = 236, so the link
    // at the end of the first DIFAT sector is really needed, and the cases that overwrite it break
    // something.
    b.AddStream(CfbBuilder::Root(), u"huge", Pattern(16u << 20, 21));
    b.AddStream(CfbBuilder::Root(), u"small", Pattern(100, 22));
    return b;
}

// Two regular streams over a FAT of two sectors: "inside" lies wholly in the sectors the first
// FAT sector describes, "across" runs on into those of the second.
CfbBuilder TwoFatSectorsModel() {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"inside", Pattern(20000, 31));
    b.AddStream(CfbBuilder::Root(), u"across", Pattern(80000, 32));
    return b;
}

// What one element is expected to give instead of success. The path holds names from the root
// down; an empty path is the root itself.
struct Damage {
    Path path;
    HRESULT open;                // opening the element
    // S_FALSE is how an undamaged listing ends. A storage can open with S_OK and still end its
    // listing with an error, so the two results are kept apart.
    HRESULT listEnd = S_FALSE;   // for a storage: how its listing ends
};

// One row of the table. The model is a function, so each test builds its own image and breakIt
// changes nothing another case sees.
struct Hostile {
    const char* rule;
    std::function<CfbBuilder()> model;
    std::function<void(CfbImage&)> breakIt;
    // When this is a failure, the test stops after the open and never looks at `damaged`.
    HRESULT openHr;
    std::vector<Damage> damaged;  // everything else must read back as in the model
};

const Hostile kCases[] = {
    // The header.
    {"signature_wrong", [] { return Model(); }, [](CfbImage& img) { img.Put8(0, 0xD1); }, STG_E_FILEALREADYEXISTS, {}},
    {"file_empty", [] { return Model(); }, [](CfbImage& img) { img.Truncate(0); }, STG_E_FILEALREADYEXISTS, {}},
    {"file_shorter_than_signature", [] { return Model(); }, [](CfbImage& img) { img.Truncate(5); }, STG_E_FILEALREADYEXISTS, {}},
    {"file_ends_inside_header", [] { return Model(); }, [](CfbImage& img) { img.Truncate(300); }, STG_E_INVALIDHEADER, {}},
    {"byte_order_not_FFFE", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kByteOrder, 0xFEFF); }, STG_E_INVALIDHEADER, {}},
    {"major_version_2", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kMajorVersion, 2); }, STG_E_INVALIDHEADER, {}},
    {"major_version_5", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kMajorVersion, 5); }, STG_E_INVALIDHEADER, {}},
    {"sector_shift_10", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kSectorShift, 10); }, STG_E_INVALIDHEADER, {}},
    {"sector_shift_1", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kSectorShift, 1); }, STG_E_INVALIDHEADER, {}},
    {"sector_shift_huge", [] { return Model(4); }, [](CfbImage& img) { img.Put16(hdr::kSectorShift, 0xFFFF); }, STG_E_INVALIDHEADER, {}},
    {"mini_sector_shift_7", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kMiniSectorShift, 7); }, STG_E_INVALIDHEADER, {}},

    // The file is cut short.
    {"truncated_after_header", [] { return Model(); }, [](CfbImage& img) { img.Truncate(512); }, STG_E_DOCFILECORRUPT, {}},
    {"truncated_inside_directory",
     [] { return Model(); },
     [](CfbImage& img) { img.Truncate(img.SectorOffset(img.dirSectors[0]) + 300); },
     STG_E_DOCFILECORRUPT,
     {}},
    {"truncated_inside_stream",
     [] { return Model(); },
     [](CfbImage& img) { img.Truncate(img.SectorOffset(img.ChainOf(kLast)[1]) + 100); },
     S_OK,
     {{{u"last"}, STG_E_DOCFILECORRUPT}}},
    {"truncated_inside_stream_v4",
     [] { return Model(4); },
     [](CfbImage& img) { img.Truncate(img.SectorOffset(img.ChainOf(kLast).back()) + 10); },
     S_OK,
     {{{u"last"}, STG_E_DOCFILECORRUPT}}},

    // The FAT and the chains it holds.
    {"fat_chain_loops",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.ChainOf(kBig)[1], img.ChainOf(kBig)[0]); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"fat_chain_points_to_itself",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.ChainOf(kBig)[2], img.ChainOf(kBig)[2]); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"fat_chain_points_past_end_of_file",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.ChainOf(kBig)[1], img.SectorCount() + 3); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"fat_chain_points_to_reserved_number",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.ChainOf(kBig)[1], 0xFFFFFFFB); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"fat_chain_ends_on_free_sector",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.ChainOf(kBig)[1], FREESECT); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"stream_start_past_end_of_file",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kInner, ent::kStartSector, 0x00FFFFFF); },
     S_OK,
     {{{u"dir", u"inner"}, STG_E_DOCFILECORRUPT}}},
    {"stream_size_larger_than_chain",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kBig, ent::kSize, img.Entry32(kBig, ent::kSize) + 512); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"stream_size_larger_than_file",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kBig, ent::kSize, 0x7FFFFFFF); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"stream_size_huge_v4",
     [] { return Model(4); },
     [](CfbImage& img) { img.SetEntry64(kBig, ent::kSize, uint64_t{1} << 62); },
     S_OK,
     {{{u"big"}, STG_E_DOCFILECORRUPT}}},
    {"fat_sector_outside_file",
     [] { return Model(); },
     [](CfbImage& img) { img.Put32(hdr::kDifat, 0x00100000); },
     STG_E_DOCFILECORRUPT,
     {}},
    // A FAT whose tail is lost costs only the chains that lead into it.
    {"fat_tail_sector_outside_file",
     [] { return TwoFatSectorsModel(); },
     [](CfbImage& img) { img.Put32(hdr::kDifat + 4, 0x00100000); },
     S_OK,
     {{{u"across"}, STG_E_DOCFILECORRUPT}}},
    {"fat_sector_count_zero",
     [] { return Model(); },
     [](CfbImage& img) { img.Put32(hdr::kNumFatSectors, 0); },
     STG_E_DOCFILECORRUPT,
     {}},
    {"fat_sector_count_huge",
     [] { return Model(); },
     [](CfbImage& img) { img.Put32(hdr::kNumFatSectors, 0xFFFFFFFF); },
     S_OK,
     {}},
    {"fat_sector_count_huge_v4",
     [] { return Model(4); },
     [](CfbImage& img) { img.Put32(hdr::kNumFatSectors, 0x7FFFFFFF); },
     S_OK,
     {}},

    // The mini stream and the mini FAT.
    // The loop comes after the mini FAT's one sector, which lists every small stream's chain.
    {"mini_fat_sector_chain_loops",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.miniFatSectors[0], img.miniFatSectors[0]); },
     S_OK,
     {}},
    {"mini_stream_chain_loops",
     [] { return Model(); },
     [](CfbImage& img) { img.SetMiniFat(img.ChainOf(kSmall)[2], img.ChainOf(kSmall)[0]); },
     S_OK,
     {{{u"small"}, STG_E_DOCFILECORRUPT}}},
    {"mini_fat_entry_points_to_itself",
     [] { return Model(); },
     [](CfbImage& img) { img.SetMiniFat(img.ChainOf(kSmall)[0], img.ChainOf(kSmall)[0]); },
     S_OK,
     {{{u"small"}, STG_E_DOCFILECORRUPT}}},
    {"mini_chain_points_past_mini_stream",
     [] { return Model(); },
     [](CfbImage& img) { img.SetMiniFat(img.ChainOf(kSmall)[0], 5000); },
     S_OK,
     {{{u"small"}, STG_E_DOCFILECORRUPT}}},
    {"mini_stream_size_larger_than_chain",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kSmall, ent::kSize, 300); },
     S_OK,
     {{{u"small"}, STG_E_DOCFILECORRUPT}}},
    // The chain ends long before the size it claims, but after every small stream's mini sectors.
    {"mini_stream_container_larger_than_its_chain",
     [] { return Model(4); },
     [](CfbImage& img) { img.SetEntry64(0, ent::kSize, uint64_t{1} << 40); },
     S_OK,
     {}},

    // The directory.
    {"directory_chain_loops",
     [] { return Model(); },
     [](CfbImage& img) { img.SetFat(img.dirSectors[1], img.dirSectors[0]); },
     STG_E_DOCFILECORRUPT,
     {}},
    {"directory_start_is_end_of_chain",
     [] { return Model(); },
     [](CfbImage& img) { img.Put32(hdr::kFirstDirSector, ENDOFCHAIN); },
     STG_E_DOCFILECORRUPT,
     {}},
    {"directory_start_past_end_of_file",
     [] { return Model(); },
     [](CfbImage& img) { img.Put32(hdr::kFirstDirSector, img.SectorCount() + 10); },
     STG_E_DOCFILECORRUPT,
     {}},
    {"first_entry_not_root",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry8(0, ent::kType, kTypeStorage); },
     STG_E_DOCFILECORRUPT,
     {}},
    {"sibling_tree_cycle",
     [] { return Model(); },
     // The last sibling of the chain links back to the first.
     [](CfbImage& img) { img.SetEntry32(kSmall, ent::kRight, img.Entry32(0, ent::kChild)); },
     S_OK,
     {{{}, S_OK, STG_E_DOCFILECORRUPT}}},
    {"sibling_links_to_itself",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kInner, ent::kLeft, kInner); },
     S_OK,
     {{{u"dir"}, S_OK, STG_E_DOCFILECORRUPT}}},
    {"child_link_to_entry_used_elsewhere",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kDir, ent::kChild, kBig); },
     S_OK,
     {{{u"dir"}, S_OK, STG_E_DOCFILECORRUPT},
      {{u"dir", u"inner"}, STG_E_FILENOTFOUND},
      {{u"dir", u"leaf"}, STG_E_FILENOTFOUND}}},
    {"child_link_to_root",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kDir, ent::kChild, 0); },
     S_OK,
     {{{u"dir"}, S_OK, STG_E_DOCFILECORRUPT},
      {{u"dir", u"inner"}, STG_E_FILENOTFOUND},
      {{u"dir", u"leaf"}, STG_E_FILENOTFOUND}}},
    {"child_link_past_last_entry",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry32(kDir, ent::kChild, 1000000); },
     S_OK,
     {{{u"dir"}, S_OK, STG_E_DOCFILECORRUPT},
      {{u"dir", u"inner"}, STG_E_FILENOTFOUND},
      {{u"dir", u"leaf"}, STG_E_FILENOTFOUND}}},
    {"entry_of_unknown_type",
     [] { return Model(); },
     // "tiny" sits in the middle of the root's chain; what hangs below it cannot be trusted.
     [](CfbImage& img) { img.SetEntry8(kTiny, ent::kType, 3); },
     S_OK,
     {{{}, S_OK, STG_E_DOCFILECORRUPT}, {{u"tiny"}, STG_E_FILENOTFOUND}, {{u"small"}, STG_E_FILENOTFOUND}}},
    // The name still ends at its terminator, and the element opens by it.
    {"name_length_over_64",
     [] { return Model(); },
     [](CfbImage& img) { img.SetEntry8(kTiny, ent::kNameLength, 0xFF); img.SetEntry8(kTiny, ent::kNameLength + 1, 0xFF); },
     S_OK,
     {}},

    // The DIFAT. One that breaks keeps the FAT sectors it lists before the break: only the
    // stream whose chain leads into the part of the FAT it fails to list is lost.
    {"difat_chain_loops",
     [] { return DifatModel(); },
     [](CfbImage& img) { img.Put32(img.SectorOffset(img.difatSectors[0]) + img.SectorSize() - 4, img.difatSectors[0]); },
     S_OK,
     {{{u"huge"}, STG_E_DOCFILECORRUPT}}},
    {"difat_chain_ends_early",
     [] { return DifatModel(); },
     [](CfbImage& img) { img.Put32(img.SectorOffset(img.difatSectors[0]) + img.SectorSize() - 4, ENDOFCHAIN); },
     S_OK,
     {{{u"huge"}, STG_E_DOCFILECORRUPT}}},
    {"difat_start_past_end_of_file",
     [] { return DifatModel(); },
     [](CfbImage& img) { img.Put32(hdr::kFirstDifatSector, 0x0FFFFFFF); },
     S_OK,
     {{{u"huge"}, STG_E_DOCFILECORRUPT}}},
    {"difat_sector_count_huge",
     [] { return DifatModel(); },
     [](CfbImage& img) { img.Put32(hdr::kNumDifatSectors, 0xFFFFFFFF); },
     S_OK,
     {}},
};

// GoogleTest finds this overload through the argument's namespace and prints the rule for a
// failing case, not the raw bytes of the struct.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.rule; }

// Null means the element is not listed as damaged and must read back intact. The result points
// into `list`, so it is valid only while that vector is unchanged.
const Damage* Find(const std::vector<Damage>& list, const Path& p) {
    for (const Damage& d : list)
        if (d.path == p) return &d;
    return nullptr;
}

// For messages only: {u"dir", u"inner"} gives "/dir/inner" and the empty path gives "/".
// Comparisons use the Path itself, because a name may contain a slash.
std::string Show(const Path& p) {
    std::string s;
    for (const auto& n : p) s += "/" + platform::ToNarrow(n);
    return s.empty() ? "/" : s;
}

class HostileFiles : public ::testing::TestWithParam<Hostile> {};

// Breaks a built image, checks the result of opening it, then compares what can still be reached
// with the undamaged model. The model decides what to visit and what to expect, so a broken link
// in the image cannot hide an element from the check.
TEST_P(HostileFiles, FailWithADefiniteStatus) {
    const Hostile& c = GetParam();
    const CfbBuilder model = c.model();
    CfbImage img = model.Build();
    c.breakIt(img);

    // Reset only after the image is built and broken, so that the builder's own buffers do not
    // count towards the limit checked below.
    ResetLargestAllocation();
    ComPtr<IStorage> root;
    std::string why;
    const HRESULT hr = OpenBytes(img.bytes, root, &why);
    // Fatal on a mismatch, because everything after it depends on whether there is a root to use.
    // Hex makes the message show the status codes in a readable form.
    ASSERT_EQ(Hex(hr), Hex(c.openHr)) << why;
    if (FAILED(hr)) {
        // A failed open must hand out no storage and must say why.
        EXPECT_FALSE(root);
        EXPECT_FALSE(why.empty());
        // The limit of 64 MiB applies to the largest single request, not to the sum. It catches a
        // buffer sized from a field such as a count of 0xFFFFFFFF.
        EXPECT_LT(LargestAllocation(), std::size_t{64} << 20);
        return;
    }

    // Every element of the model: the damaged ones fail as listed, the others read back intact.
    std::vector<Path> skip;
    for (const Damage& d : c.damaged)
        if (!d.path.empty()) skip.push_back(d.path);
    // A stack of model entries still to visit, starting with the root as entry 0 and the empty
    // path. It follows the model's children, so a cycle in the damaged file cannot make this loop
    // endless.
    std::vector<std::pair<uint32_t, Path>> todo{{0, {}}};
    while (!todo.empty()) {
        // Copied out before the pop, which destroys the element at the back.
        auto [id, path] = todo.back();
        todo.pop_back();
        const Damage* d = Find(c.damaged, path);
        SCOPED_TRACE(Show(path));
        if (model.At(id).type == kTypeStream) {
            ComPtr<IStream> s;
            // Each element is opened by its names from the root, so damage to a parent's links
            // shows here as well: with dir's child link broken, "inner" is expected to give
            // STG_E_FILENOTFOUND though its own entry is untouched.
            const HRESULT open = OpenStreamAt(root.Get(), path, s);
            EXPECT_EQ(Hex(open), Hex(d ? d->open : S_OK));
            if (SUCCEEDED(open)) {
                // A stream that opens must be complete. Comparing inside EXPECT_TRUE keeps a
                // mismatch from printing the contents, which for "huge" are 16 MiB.
                EXPECT_TRUE(ReadAll(s.Get()) == model.At(id).data);
            }
            continue;
        }
        ComPtr<IStorage> g;
        const HRESULT open = OpenStorageAt(root.Get(), path, g);
        EXPECT_EQ(Hex(open), Hex(d ? d->open : S_OK));
        // Nothing below a storage that does not open is queued.
        if (FAILED(open)) continue;
        HRESULT end = S_OK;
        List(g.Get(), &end);
        // Only the result that ended the listing matters here; the elements it gave are dropped.
        // In sibling_tree_cycle the root's listing ends with STG_E_DOCFILECORRUPT, yet its
        // children are still queued below and must open by name.
        EXPECT_EQ(Hex(end), Hex(d ? d->listEnd : S_FALSE));
        for (uint32_t k : model.At(id).children) {
            Path sub = path;
            sub.push_back(model.At(k).name);
            todo.push_back({k, sub});
        }
    }
    // Walking the whole damaged file is safe as well, and the damage is reported.
    Walk(root.Get());
    std::vector<cfb::FileProblem> problems;
    // The check itself must succeed on a damaged file: what it finds goes into `problems`, not
    // into the status.
    ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
    // This holds in one direction only. A row with no damaged elements may still have problems
    // reported, since its broken field is a real one.
    if (!c.damaged.empty()) {
        EXPECT_FALSE(problems.empty());
    }
    // A damaged listing is reported with its storage's path level by level, as the storage is
    // reached (a name may itself hold "/").
    for (const Damage& d : c.damaged) {
        // Leaves out the root, which has no names to match, and entries whose listing ends
        // normally. For child_link_to_root only "dir" is checked, not "inner" or "leaf".
        if (d.path.empty() || d.listEnd == S_FALSE) continue;
        const bool named = std::any_of(problems.begin(), problems.end(), [&](const cfb::FileProblem& p) { return p.names == d.path; });
        EXPECT_TRUE(named) << Show(d.path);
    }
    // Covers everything since the reset: the open, the reads, the listings, the walk and the
    // check.
    EXPECT_LT(LargestAllocation(), std::size_t{64} << 20);
}

// The allocation checks above mean something only if the probe sees allocations at all.
TEST(AllocationProbe, SeesALargeAllocation) {
    ResetLargestAllocation();
    const std::vector<uint8_t> big = Pattern(std::size_t{32} << 20, 1);
    // At least, not exactly, because other requests made meanwhile may be larger.
    EXPECT_GE(LargestAllocation(), big.size());
}

// The mini stream's own chain broken after its third sector (mini sectors 0 to 23), in each way
// a chain can break: only the small streams that reach past the break are lost. "inside" (mini
// sectors 0 to 15) reads whole, "across" (16 to 62) and "past" (63 to 109) are refused, and the
// large stream is untouched.
TEST(MiniStreamDamage, CostsOnlyTheSmallStreamsThatReachIt) {
    struct Case {
        const char* what;
        std::function<uint32_t(const CfbImage&)> next;  // the new FAT entry of the third sector
    };
    const Case cases[] = {
        {"the chain ends", [](const CfbImage&) { return ENDOFCHAIN; }},
        {"the chain leaves the file", [](const CfbImage& img) { return img.SectorCount() + 40; }},
        {"the chain loops back", [](const CfbImage& img) { return img.miniStreamSectors[1]; }},
        {"the chain runs into a free sector", [](const CfbImage&) { return FREESECT; }},
    };
    CfbBuilder b(3);
    const uint32_t inside = b.AddStream(CfbBuilder::Root(), u"inside", Pattern(999, 1));
    const uint32_t across = b.AddStream(CfbBuilder::Root(), u"across", Pattern(3000, 2));
    const uint32_t past = b.AddStream(CfbBuilder::Root(), u"past", Pattern(3000, 3));
    b.AddStream(CfbBuilder::Root(), u"large", Pattern(9000, 4));
    const CfbImage model = b.Build();
    ASSERT_EQ(model.miniStreamSectors.size(), 14u);
    ASSERT_EQ(model.ChainOf(inside).back(), 15u) << "the small streams are not laid out in order";
    ASSERT_EQ(model.ChainOf(across).front(), 16u);
    ASSERT_EQ(model.ChainOf(past).front(), 63u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbImage img = model;
        img.SetFat(img.miniStreamSectors[2], c.next(img));
        ComPtr<IStorage> root;
        ASSERT_EQ(OpenBytes(img.bytes, root), S_OK);
        for (const auto& [name, seed, size] : {std::tuple{u"inside", 1u, 999u}, std::tuple{u"large", 4u, 9000u}}) {
            SCOPED_TRACE(platform::ToNarrow(name));
            ComPtr<IStream> s;
            ASSERT_EQ(Hex(root->OpenStream(name, nullptr, kChildMode, 0, s.Put())), Hex(S_OK));
            HRESULT hr = E_FAIL;
            EXPECT_EQ(ReadAll(s.Get(), &hr), Pattern(size, seed));
            EXPECT_EQ(Hex(hr), Hex(S_OK));
        }
        for (const char16_t* name : {u"across", u"past"}) {
            ComPtr<IStream> s;
            EXPECT_EQ(Hex(root->OpenStream(name, nullptr, kChildMode, 0, s.Put())), Hex(STG_E_DOCFILECORRUPT))
                << platform::ToNarrow(name);
        }
    }
}

// The rule becomes the end of the test's name, as in
// OneFieldBroken/HostileFiles.FailWithADefiniteStatus/fat_chain_loops. Rules must therefore be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(OneFieldBroken, HostileFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.rule); });

// Opens a damaged TwoFatSectorsModel file, which must open, with "inside" reading whole.
void OpenWithInsideWhole(const CfbImage& img, const CfbBuilder& model, ComPtr<IStorage>& root) {
    std::string why;
    ASSERT_EQ(Hex(OpenBytes(img.bytes, root, &why)), Hex(S_OK)) << why;
    ComPtr<IStream> s;
    ASSERT_EQ(Hex(OpenStreamAt(root.Get(), {u"inside"}, s)), Hex(S_OK));
    EXPECT_TRUE(ReadAll(s.Get()) == model.At(1).data);
}

TEST(DamagedFat, TheSoundPartReadsAndASalvageReadsUpToTheDamage) {
    const CfbBuilder model = TwoFatSectorsModel();
    CfbImage img = model.Build();
    const auto across = img.ChainOf(2);
    ASSERT_LT(across.front(), 128u);
    ASSERT_GT(across.back(), 127u);  // the chain goes on past what the first FAT sector describes
    const uint64_t before = static_cast<uint64_t>(std::count_if(across.begin(), across.end(), [](uint32_t s) { return s < 128; })) * 512;
    // (what is broken, the problem said once for the file, the bytes of "across" a salvage reads)
    const std::vector<std::tuple<std::function<void(CfbImage&)>, std::string, uint64_t>> cases = {
        // Sector 128 is in the file: only its link is lost.
        {[](CfbImage& i) { i.Put32(hdr::kDifat + 4, 0x00100000); },
         "FAT sector 1048576 lies outside the file; its part of the FAT is lost", before + 512},
        // A FAT declared shorter than the file: the sectors past it are not there to a reader.
        {[](CfbImage& i) { i.Put32(hdr::kNumFatSectors, 1); }, "", before},
    };
    for (const auto& [breakIt, problem, readable] : cases) {
        SCOPED_TRACE(problem);
        CfbImage broken = img;
        breakIt(broken);
        ComPtr<IStorage> root;
        ASSERT_NO_FATAL_FAILURE(OpenWithInsideWhole(broken, model, root));
        ComPtr<IStream> s;
        EXPECT_EQ(Hex(OpenStreamAt(root.Get(), {u"across"}, s)), Hex(STG_E_DOCFILECORRUPT));

        std::vector<cfb::FileProblem> problems;
        ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
        std::vector<std::string> said;
        for (const auto& p : problems) said.push_back((p.path.empty() ? "/" : platform::ToNarrow(p.path)) + ": " + p.what);
        std::vector<std::string> expected;
        if (!problem.empty()) expected.push_back("/: " + problem);
        expected.push_back("across: " + std::string(problem.empty() ? "size 80000 is larger than the file"
                                                                     : "chain reaches sector 128, whose link lies in the lost part of the FAT"));
        EXPECT_EQ(said, expected);

        // A salvage reads it up to the damage, and says how much is missing and why.
        uint32_t entry = 0;
        ASSERT_EQ(cfb::FindChildEntry(root.Get(), u"across", entry), S_OK);
        ComPtr<IStream> part;
        ASSERT_EQ(Hex(cfb::OpenSalvageStream(root.Get(), entry, STGM_READ | STGM_SHARE_EXCLUSIVE, part.Put())), Hex(S_OK));
        cfb::StreamReach reach;
        ASSERT_EQ(cfb::GetStreamReach(part.Get(), reach), S_OK);
        EXPECT_EQ(reach.size, 80000u);
        EXPECT_EQ(reach.readable, readable);
        EXPECT_FALSE(reach.fileEnds);
        EXPECT_FALSE(reach.why.empty());
        std::vector<uint8_t> got(static_cast<std::size_t>(reach.readable));
        ULONG n = 0;
        ASSERT_EQ(part->Read(got.data(), static_cast<ULONG>(got.size()), &n), S_OK);
        EXPECT_EQ(n, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), model.At(2).data.begin()));
        uint8_t more = 0;
        EXPECT_EQ(Hex(part->Read(&more, 1, &n)), Hex(STG_E_DOCFILECORRUPT));
        // A sound stream is whole to a salvage too.
        ASSERT_EQ(cfb::FindChildEntry(root.Get(), u"inside", entry), S_OK);
        ASSERT_EQ(cfb::OpenSalvageStream(root.Get(), entry, STGM_READ | STGM_SHARE_EXCLUSIVE, part.Put()), S_OK);
        ASSERT_EQ(cfb::GetStreamReach(part.Get(), reach), S_OK);
        EXPECT_EQ(reach.Missing(), 0u);
        EXPECT_TRUE(reach.why.empty());
    }
}

TEST(DamagedFat, ADirectoryChainCutWhereTheFatIsLostKeepsTheEntriesBeforeTheCut) {
    const CfbBuilder model = TwoFatSectorsModel();
    CfbImage img = model.Build();
    ASSERT_EQ(img.dirSectors.size(), 1u);
    // The directory goes on into a sector whose link the lost FAT sector held.
    img.SetFat(img.dirSectors[0], 190);
    img.Put32(hdr::kDifat + 4, 0x00100000);
    ComPtr<IStorage> root;
    ASSERT_NO_FATAL_FAILURE(OpenWithInsideWhole(img, model, root));
    std::vector<cfb::FileProblem> problems;
    ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
    std::vector<std::string> said;
    for (const auto& p : problems)
        if (p.path.empty()) said.push_back(p.what);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "FAT sector 1048576 lies outside the file; its part of the FAT is lost",
                        "the directory is damaged: chain reaches sector 190, whose link lies in the lost part of the FAT; the 8 "
                        "entries before the break are read"}));
    // A chain cut anywhere else fails the open, as before.
    CfbImage loop = model.Build();
    loop.SetFat(loop.dirSectors[0], loop.dirSectors[0]);
    std::string why;
    EXPECT_EQ(Hex(OpenBytes(loop.bytes, root, &why)), Hex(STG_E_DOCFILECORRUPT));
}

}  // namespace
}  // namespace cfbtest
