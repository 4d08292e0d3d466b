// Oddities that real writers leave in their files. Each must open and read back exactly as the
// valid file would, and none of them counts as damage.
#include <gtest/gtest.h>

#include <functional>

#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

// Two mini streams, two regular ones (the last one laid out last in the file) and a storage.
CfbBuilder Model(uint16_t version = 3) {
    CfbBuilder b(version);
    b.At(0).mtime = 0x01D0000000000000;
    // Streams below the 4096-byte cutoff live in the mini stream, so the 300 and 40 byte ones go
    // there, while 9000 and 5000 bytes take regular sectors.
    b.AddStream(CfbBuilder::Root(), u"small", Pattern(300, 1));
    b.AddStream(CfbBuilder::Root(), u"big", Pattern(9000, 2));
    const uint32_t dir = b.AddStorage(CfbBuilder::Root(), u"dir");
    b.At(dir).mtime = 0x01D1000000000000;
    b.AddStream(dir, u"leaf", Pattern(40, 3));
    b.AddStream(CfbBuilder::Root(), u"last", Pattern(5000, 4));
    return b;
}
// Directory entry numbers follow the order of the Add calls in Model, with the root as 0 and
// "leaf" as 4. Adding or moving an element there shifts these numbers, and also the bare 6 in the
// table below, the first slot after "last".
constexpr uint32_t kSmall = 1, kBig = 2, kDir = 3, kLast = 5;

// The model gives both the file and the expected tree; apply then edits only the built bytes, so
// the expectation stays that of the valid file. A quirk the builder can produce itself, such as an
// odd sector shift, goes in the model and leaves apply empty. The name becomes part of the test
// name, so it must be unique and hold only letters, digits and underscores.
struct Quirk {
    const char* name;
    std::function<CfbBuilder()> model;
    std::function<void(CfbImage&)> apply;
};

// Writes all 32 units of the name field, so nothing of the old name is left behind a shorter one.
// A name may have at most 31 units, which leaves room for the terminating zero.
void SetRootName(CfbImage& img, const std::u16string& name) {
    for (std::size_t i = 0; i < 32; ++i)
        img.Put16(img.EntryOffset(0) + i * 2, static_cast<uint16_t>(i < name.size() ? name[i] : 0));
    // The length is in bytes and counts the terminator: "root entry" gives 2 * (10 + 1) = 22, and
    // an empty name gives 2.
    img.SetEntry8(0, ent::kNameLength, static_cast<uint8_t>(2 * (name.size() + 1)));
}

const Quirk kQuirks[] = {
    {"minor_version_3B", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kMinorVersion, 0x3B); }},
    {"minor_version_21", [] { return Model(); }, [](CfbImage& img) { img.Put16(hdr::kMinorVersion, 0x21); }},
    {"v3_header_with_4096_byte_sectors", [] { CfbBuilder b = Model(3); b.SectorShift(12); return b; }, [](CfbImage&) {}},
    {"v4_with_512_byte_sectors", [] { CfbBuilder b = Model(4); b.SectorShift(9); return b; }, [](CfbImage&) {}},
    {"v3_size_high_half_not_zero",
     [] { return Model(); },
     [](CfbImage& img) {
         // Taken as a 64-bit size, this high half would make each stream far larger than the file;
         // a version 3 size is in the low half alone.
         for (uint32_t id : {kSmall, kBig, kLast}) img.SetEntry32(id, ent::kSize + 4, 0xDEADBEEF);
     }},
    {"storage_with_a_size", [] { return Model(); }, [](CfbImage& img) { img.SetEntry64(kDir, ent::kSize, 12345); }},
    {"root_named_lower_case", [] { return Model(); }, [](CfbImage& img) { SetRootName(img, u"root entry"); }},
    {"root_named_otherwise", [] { return Model(); }, [](CfbImage& img) { SetRootName(img, u"Y:\\Desktop"); }},
    {"root_name_empty", [] { return Model(); }, [](CfbImage& img) { SetRootName(img, u""); }},
    {"root_name_length_zero", [] { return Model(); }, [](CfbImage& img) { img.SetEntry8(0, ent::kNameLength, 0); }},
    {"short_last_sector",
     [] { return Model(); },
     [](CfbImage& img) {
         // The file ends with the last byte of the last stream.
         const std::vector<uint32_t> chain = img.ChainOf(kLast);
         // 5000 must match the size of "last" in Model: 5000 % 512 = 392 bytes stay in its final
         // sector. A multiple of the sector size would give 0 here and cut off that whole sector.
         img.Truncate(img.SectorOffset(chain.back()) + 5000 % img.SectorSize());
     }},
    {"short_last_sector_v4",
     [] { return Model(4); },
     [](CfbImage& img) {
         // With 4096-byte sectors the chain has two sectors, and 5000 % 4096 = 904 bytes of the
         // second one stay.
         const std::vector<uint32_t> chain = img.ChainOf(kLast);
         img.Truncate(img.SectorOffset(chain.back()) + 5000 % img.SectorSize());
     }},
    {"bytes_after_the_last_sector",
     [] { return Model(); },
     [](CfbImage& img) { img.bytes.insert(img.bytes.end(), 300, 0xAB); }},
    {"garbage_in_unused_header_difat_slots",
     [] { return Model(); },
     [](CfbImage& img) {
         // Starts after the slots in use, which must keep their FAT sector numbers. Read as a
         // sector number, a value such as 0x12345679 in slot 1 would lie far beyond the end of the
         // file.
         for (uint32_t i = static_cast<uint32_t>(img.fatSectors.size()); i < 109; ++i)
             img.Put32(hdr::kDifat + 4 * i, 0x12345678 + i);
     }},
    {"transaction_signature_not_zero", [] { return Model(); }, [](CfbImage& img) { img.Put32(hdr::kTransactionSignature, 7); }},
    {"v3_directory_sector_count_not_zero", [] { return Model(); }, [](CfbImage& img) { img.Put32(hdr::kNumDirSectors, 1); }},
    {"empty_stream_with_a_start_sector",
     [] { CfbBuilder b = Model(); b.AddStream(CfbBuilder::Root(), u"empty", {}); return b; },
     [](CfbImage& img) { img.SetEntry32(6, ent::kStartSector, 0); }},
    {"unused_entry_with_garbage",
     [] { return Model(); },
     [](CfbImage& img) {
         // The slot after the last element is unused; a writer left a name and links in it.
         img.SetEntry32(6, ent::kLeft, 1);
         // The links lead to live entries, so a reader that took this slot for an element would
         // reach "small", "big" and "dir" a second time.
         img.SetEntry32(6, ent::kRight, 2);
         img.SetEntry32(6, ent::kChild, 3);
         img.Put16(img.EntryOffset(6), u'X');
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Quirk;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const Quirk& q, std::ostream* os) { *os << q.name; }

class Quirks : public ::testing::TestWithParam<Quirk> {};

TEST_P(Quirks, OpenAndReadLikeTheValidFile) {
    const CfbBuilder model = GetParam().model();
    CfbImage img = model.Build();
    GetParam().apply(img);
    ComPtr<IStorage> root;
    std::string why;
    ASSERT_EQ(Hex(OpenBytes(img.bytes, root, &why)), Hex(S_OK)) << why;
    ExpectTree(root.Get(), model);
    std::vector<cfb::FileProblem> problems;
    ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
    // Each problem becomes a failure of its own, so one run shows them all with their paths.
    for (const auto& p : problems) ADD_FAILURE() << platform::ToNarrow(p.path) << ": " << p.what;
}

INSTANTIATE_TEST_SUITE_P(Tolerated, Quirks, ::testing::ValuesIn(kQuirks),
                         [](const ::testing::TestParamInfo<Quirk>& i) { return std::string(i.param.name); });

// A DIFAT whose chain ends in FREESECT instead of ENDOFCHAIN, as one office suite writes it.
TEST(QuirksDifat, ChainEndedByFreeSect) {
    // 8 MiB is 16384 sectors of 512 bytes, and one FAT sector maps 128 of them, so at least 128
    // FAT sectors are needed. The header lists 109, and the rest fit in the 127 slots of a single
    // DIFAT sector.
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"big", Pattern(8u << 20, 9));
    b.AddStream(CfbBuilder::Root(), u"small", Pattern(10, 10));
    CfbImage img = b.Build();
    ASSERT_EQ(img.difatSectors.size(), 1u);
    // The last four bytes of a DIFAT sector hold the number of the next one. The check below makes
    // sure that the edit hits this field.
    const uint64_t next = img.SectorOffset(img.difatSectors.back()) + img.SectorSize() - 4;
    ASSERT_EQ(img.Get32(next), ENDOFCHAIN);
    img.Put32(next, FREESECT);
    ComPtr<IStorage> root;
    std::string why;
    ASSERT_EQ(OpenBytes(img.bytes, root, &why), S_OK) << why;
    ExpectTree(root.Get(), b);
}

}  // namespace
}  // namespace cfbtest
