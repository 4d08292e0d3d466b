// The restore of folders on the file systems a test can make or imitate: each way of naming a file
// turned off as a file system without it refuses it, names folded as a case-insensitive file system
// folds them, and a real FAT volume through FUSE where the machine allows one. On each: every
// entry restored (or refused by the same-name guard, naming the first), and an interrupted run
// that leaves complete files only, with counts that match the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compound/compound.h"
#include "extract/folder_walk.h"
#include "extract/name_rules.h"
#include "extract/naming_ways.h"
#include "platform/com_ptr.h"
#include "platform/text.h"
#include "tests/extract/scratch_dir.h"
#include "tests/support/entry_cases.h"
#include "tests/support/fake_stream.h"
#include "tests/support/cfb_builder.h"

namespace {

using restore::Kind;
using varnex_test::EntryBytes;
using varnex_test::FakeStream;
using varnex_test::Pattern;
using varnex_test::ScratchDir;

constexpr uint64_t kTime = 132000000000000000ull;

// A file's bytes in short: their number and a hash of them.
std::string Digest(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return std::to_string(bytes.size()) + ":" + std::to_string(h);
}
std::string Text(const std::vector<uint8_t>& v) { return Digest(std::string(v.begin(), v.end())); }

// Every file and folder below `dir`, by path, with a digest of a file's bytes ("/" for a folder).
void List(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string full = dir + "/" + n, path = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[path] = "/";
            List(full, path, out);
        } else {
            FILE* f = std::fopen(full.c_str(), "rb");
            std::string bytes;
            char buf[65536];
            for (std::size_t got; f && (got = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, got);
            if (f) std::fclose(f);
            out[path] = Digest(bytes);
        }
    }
    ::closedir(d);
}
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> t;
    List(dir, "", t);
    return t;
}

// A policy whose run is cancelled once more than `limit` bytes were copied.
restore::Policy CancelledAfter(std::atomic<bool>& cancel, uint64_t limit) {
    restore::Policy policy;
    policy.file.cancel = &cancel;
    policy.progress = [&cancel, limit, bytes = uint64_t{0}](uint64_t n) mutable {
        bytes += n;
        if (bytes > limit) cancel = true;
    };
    return policy;
}

class Seen final : public restore::IFolderObserver {
public:
    std::vector<std::string> said;  // what went wrong, "path: text"
    std::pair<std::atomic<bool>&, std::string>* stopAfter = nullptr;  // the run's cancel, set once that entry is done
    void FolderFailed(const restore::EntryOutcome& out) override { said.push_back(out.path + ": " + out.text); }
    void EntryDone(const restore::EntryOutcome& out, uint64_t) override {
        if (stopAfter && out.path == stopAfter->second) stopAfter->first = true;
        if (out.kind != Kind::Done && out.kind != Kind::NoFolder && out.kind != Kind::Cancelled) said.push_back(out.path + ": " + out.text);
    }
    void Problem(const std::string& path, const std::string& what) override { said.push_back(path + ": " + what); }
};

// An entry handed over by the program: its data through `data` (none: it could not be reached).
restore::GivenEntry Given(FakeStream* data, const std::u16string& name) {
    restore::GivenEntry g;
    if (data) g.data = ComPtr<IStream>::Share(data);
    else g.why = "the entry's data cannot be reached";
    g.name = name;
    g.path = platform::ToNarrow(name);
    g.stat.cbSize.QuadPart = data ? data->bytes.size() : 0;
    g.stat.mtime.dwLowDateTime = static_cast<DWORD>(kTime);
    g.stat.mtime.dwHighDateTime = static_cast<DWORD>(kTime >> 32);
    g.stat.reserved = 0x20;
    return g;
}

// A backup of the shape real ones have, with two entries whose names differ in case only:
//   u  "Note.txt"   l  "note.txt"   Sub/big  "big.bin" (3 MiB)   Sub/Deep/c  "c.txt"   F/x  "x.txt"
struct Backup {
    std::vector<uint8_t> upper = Pattern(700, 1), lower = Pattern(900, 2), big = Pattern(3 << 20, 3), c = Pattern(5000, 4),
                         x = Pattern(10, 5);
    cfbtest::TempFile file{Build()};
    ComPtr<IStorage> root;

    std::vector<uint8_t> Build() const {
        cfbtest::CfbBuilder b;
        b.AddStream(0, u"u", EntryBytes(kTime, 0x20, u"Note.txt", upper));
        b.AddStream(0, u"l", EntryBytes(kTime, 0x20, u"note.txt", lower));
        const uint32_t sub = b.AddStorage(0, u"Sub");
        b.AddStream(sub, u"big", EntryBytes(kTime, 0x20, u"big.bin", big));
        const uint32_t deep = b.AddStorage(sub, u"Deep");
        b.AddStream(deep, u"c", EntryBytes(kTime, 0x20, u"c.txt", c));
        const uint32_t f = b.AddStorage(0, u"F");
        b.AddStream(f, u"x", EntryBytes(kTime, 0x20, u"x.txt", x));
        return b.Build().bytes;
    }
    Backup() {
        const std::u16string path = file.WidePath();
        EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()), S_OK);
    }
    ComPtr<IStorage> Folder(const char16_t* name) const {
        ComPtr<IStorage> s;
        EXPECT_EQ(root->OpenStorage(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, s.Put()), S_OK);
        return s;
    }
};

struct FileSystem {
    const char* what;
    unsigned waysOff;
    int folds;  // names folded, forced (1), or as the file system does (-1)
    bool fat;   // a FAT volume through FUSE
    bool stages;  // new folders can be staged
};

constexpr unsigned kNoWay = restore::kWayUnnamed | restore::kWayExclusiveRename | restore::kWayLink;
const FileSystem kFileSystems[] = {
    {"as_it_is", 0, -1, false, true},
    {"no_unnamed_files", restore::kWayUnnamed, -1, false, true},
    {"no_links", restore::kWayLink, -1, false, true},
    {"no_unnamed_files_nor_exclusive_rename", restore::kWayUnnamed | restore::kWayExclusiveRename, -1, false, false},
    {"none_of_the_ways", kNoWay, -1, false, false},
    {"names_folded", 0, 1, false, true},
    {"none_of_the_ways_names_folded", kNoWay, 1, false, false},
    {"vfat_through_fuse", 0, -1, true, false},
};

class OnFileSystem : public ::testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override {
        const FileSystem& fs = GetParam();
        restore::SetWaysOff(fs.waysOff);
        restore::SetFoldsNames(fs.folds);
        m_target = m_scratch.path + "/target";
        ASSERT_EQ(::mkdir(m_target.c_str(), 0755), 0);
        if (fs.fat) {
            if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the FAT volume through FUSE is not tried";
            if (std::system("command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null") != 0)
                FAIL() << "fusefat and mkfs.vfat are needed (scripts/install-deps.sh test installs them)";
            const std::string image = m_scratch.path + "/fat.img";
            const std::string make = "truncate -s 64M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null && fusefat -o rw+ '" +
                                     image + "' '" + m_target + "' >/dev/null 2>&1";
            ASSERT_EQ(std::system(make.c_str()), 0) << make;
            m_mounted = true;
        }
        m_dir = ::open(m_target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_dir, 0);
    }
    void TearDown() override {
        if (m_dir >= 0) ::close(m_dir);
        if (m_mounted) {
            EXPECT_EQ(std::system(("fusermount -u '" + m_target + "'").c_str()), 0);
        }
        restore::SetWaysOff(0);
        restore::SetFoldsNames(-1);
    }
    bool Folds() const { return GetParam().folds == 1 || GetParam().fat; }

    ScratchDir m_scratch;
    std::string m_target;
    int m_dir = -1;
    bool m_mounted = false;
};

TEST_P(OnFileSystem, EveryEntryRestoredAndNoTwoUnderOneName) {
    Backup b;
    restore::Policy policy;
    policy.file.overwrite = restore::Overwrite::Always;  // the guard holds whatever the overwrite says
    Seen seen;
    restore::TreeRestore run(policy, seen);
    run.SetRevisits(true);  // two requests in one run
    run.Restore(b.root, "", restore::TreeRestore::Top(m_dir, false));
    // The folder F of the backup once more, as "f": where names fold, that is the folder made
    // for "F", never merged into.
    restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(m_dir, false), f;
    run.EnterFolder(top, u"f", "f", f, true);
    run.Restore(b.Folder(u"F"), "f", std::move(f));

    std::map<std::string, std::string> want = {
        {"Sub", "/"}, {"Sub/big.bin", Text(b.big)}, {"Sub/Deep", "/"}, {"Sub/Deep/c.txt", Text(b.c)}, {"F", "/"}, {"F/x.txt", Text(b.x)},
    };
    if (Folds()) {
        // The entry the walk meets first keeps the name; the other fails, naming it.
        ASSERT_EQ(seen.said.size(), 2u) << ::testing::PrintToString(seen.said);
        std::sort(seen.said.begin(), seen.said.end());
        EXPECT_NE(seen.said[0].find("f: folder \"f\" not restored"), std::string::npos) << seen.said[0];
        EXPECT_NE(seen.said[0].find("\"F\""), std::string::npos) << "names the first: " << seen.said[0];
        const bool upperFirst = seen.said[1].rfind("l: ", 0) == 0;
        EXPECT_NE(seen.said[1].find(upperFirst ? "l: \"note.txt\" not restored: " : "u: \"Note.txt\" not restored: "), std::string::npos)
            << seen.said[1];
        EXPECT_NE(seen.said[1].find(upperFirst ? "entry \"u\"" : "entry \"l\""), std::string::npos) << "names the first: " << seen.said[1];
        if (upperFirst) want["Note.txt"] = Text(b.upper);
        else want["note.txt"] = Text(b.lower);
        EXPECT_EQ(run.GetCounts().restored, 4u);
        EXPECT_EQ(run.GetCounts().failed, 2u) << "one of the notes, and x.txt lost with f";
    } else {
        EXPECT_TRUE(seen.said.empty()) << ::testing::PrintToString(seen.said);
        want["Note.txt"] = Text(b.upper);
        want["note.txt"] = Text(b.lower);
        want["f"] = "/";
        want["f/x.txt"] = Text(b.x);
        EXPECT_EQ(run.GetCounts().restored, 6u);
        EXPECT_EQ(run.GetCounts().failed, 0u);
    }
    EXPECT_EQ(Tree(m_target), want);
}

TEST_P(OnFileSystem, InterruptedRunLeavesCompleteFilesOnlyAndCountsThem) {
    Backup b;
    std::atomic<bool> cancel{false};
    // Stopped once Sub/big.bin is complete, before Sub/Deep: a folder removed then holds a file.
    restore::Policy policy;
    policy.file.cancel = &cancel;
    std::pair<std::atomic<bool>&, std::string> stop{cancel, "Sub/big"};
    Seen seen;
    seen.stopAfter = &stop;
    restore::TreeRestore run(policy, seen);
    run.Restore(b.root, "", restore::TreeRestore::Top(m_dir, false));
    ASSERT_TRUE(cancel.load()) << "the run was not stopped after big.bin";

    const std::map<std::string, std::string> got = Tree(m_target);
    uint64_t files = 0;
    for (const auto& [path, digest] : got) {
        EXPECT_EQ(path.find(".varnex-"), std::string::npos) << "a hidden file or folder stays: " << path;
        if (digest != "/") ++files;
    }
    EXPECT_EQ(run.GetCounts().restored, files) << "the counts say what is on disk";
    EXPECT_EQ(got.count("Sub/big.bin"), GetParam().stages ? 1u : 0u);
    // A staged folder is named with what is complete in it; one made under its own name is
    // removed, with what this run put in it.
    EXPECT_EQ(got.count("Sub"), GetParam().stages ? 1u : 0u);
}

// Stopped inside a folder after entries were restored in it and below it. Where folders cannot
// be staged the folder is removed with them, and none of them counts: neither those of the folder
// itself nor those of a folder inside it, whether the stop came inside that one or after it.
TEST_P(OnFileSystem, StoppedRunCountsNothingOfARemovedFolder) {
    const std::vector<uint8_t> first = Pattern(100, 1), a = Pattern(700, 2), b = Pattern(800, 3), c = Pattern(900, 4),
                               big = Pattern(3 << 20, 5);
    const struct Case {
        const char* what;
        bool bigInG;  // F: a, b, G: {c, big}; else F: a, b, G: {c}, big
    } cases[] = {
        {"stopped in a sub-folder's later entry", true},
        {"stopped in the folder after its sub-folder was complete", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cfbtest::CfbBuilder builder;
        // Siblings are walked shorter names first: "a" before "F", "c" before "zz".
        builder.AddStream(0, u"a", EntryBytes(kTime, 0x20, u"first.txt", first));
        const uint32_t f = builder.AddStorage(0, u"F");
        builder.AddStream(f, u"a", EntryBytes(kTime, 0x20, u"a.txt", a));
        builder.AddStream(f, u"b", EntryBytes(kTime, 0x20, u"b.txt", b));
        const uint32_t g = builder.AddStorage(f, u"G");
        builder.AddStream(g, u"c", EntryBytes(kTime, 0x20, u"c.txt", c));
        builder.AddStream(k.bigInG ? g : f, u"zz", EntryBytes(kTime, 0x20, u"big.bin", big));
        cfbtest::TempFile file(builder.Build().bytes);
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file.WidePath().c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()), S_OK);
        const std::string clear = "rm -rf '" + m_target + "'/*";
        ASSERT_EQ(std::system(clear.c_str()), 0);

        std::atomic<bool> cancel{false};
        restore::Policy policy = CancelledAfter(cancel, first.size() + a.size() + b.size() + c.size() + (1u << 20));
        Seen seen;
        restore::TreeRestore run(policy, seen);
        run.Restore(root, "", restore::TreeRestore::Top(m_dir, false));
        ASSERT_TRUE(cancel.load()) << "the run was not stopped inside big.bin";

        std::map<std::string, std::string> want = {{"first.txt", Text(first)}};
        if (GetParam().stages) {
            // Staged folders are named with what is complete in them.
            want.insert({{"F", "/"}, {"F/a.txt", Text(a)}, {"F/b.txt", Text(b)}, {"F/G", "/"}, {"F/G/c.txt", Text(c)}});
        }
        EXPECT_EQ(Tree(m_target), want);
        EXPECT_EQ(run.GetCounts().restored, GetParam().stages ? 4u : 1u) << ::testing::PrintToString(seen.said);
        EXPECT_EQ(run.GetCounts().failed, 0u) << ::testing::PrintToString(seen.said);
    }
}

// Entries the program hands over itself (the clipboard's files), each into a folder of its own:
// two of one name both come out, a name too long for the file system is shortened, and one that
// is refused or cannot be read leaves no folder behind. The counts match the disk, and every
// entry's data is let go.
TEST_P(OnFileSystem, GivenEntriesEachInAFolderOfTheirOwn) {
    const long max = restore::NameMax(m_dir);
    ASSERT_GT(max, 20);
    // Two bytes a character (the FAT volume through FUSE takes ASCII names only): 604 bytes.
    const std::u16string longName = GetParam().fat ? std::u16string(600, u'n') + u".txt" : std::u16string(300, u'\u00e9') + u".txt";
    FakeStream a(Pattern(700, 1)), b(Pattern(3 << 20, 2)), refused(Pattern(10, 3)), fitted(Pattern(10, 4));
    std::vector<restore::GivenEntry> entries;
    entries.push_back(Given(&a, u"notes.txt"));
    entries.push_back(Given(&b, u"notes.txt"));
    entries.push_back(Given(&refused, u"x:y"));
    entries.push_back(Given(&fitted, longName));
    entries.push_back(Given(nullptr, u"lost.bin"));
    restore::Policy policy;
    policy.fitNames = true;
    Seen seen;
    restore::TreeRestore run(policy, seen);
    restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(m_dir, true);
    run.RestoreGiven(entries, top, true);

    const Kind want[] = {Kind::Done, Kind::Done, Kind::NameRefused, Kind::Done, Kind::StatFailed};
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].outcome.kind, want[i]) << i << ": " << entries[i].outcome.message;
    EXPECT_EQ(entries[2].outcome.message, "the name holds a \":\"");
    EXPECT_EQ(entries[4].outcome.message, "the entry's data cannot be reached");

    const std::string disk = entries[3].outcome.facts.disk;
    ASSERT_EQ(disk.rfind("3/", 0), 0u) << disk;
    const std::string name = disk.substr(2);
    // Shortened by less than a character: the whole room is used, the ".txt" kept.
    const long width = GetParam().fat ? 1 : 2;
    const long fittedSize = max >= 604 ? 604 : 4 + (max - 4) / width * width;
    EXPECT_EQ(static_cast<long>(name.size()), fittedSize) << "where names take " << max << " bytes";
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    EXPECT_EQ(platform::ToNarrow(longName).rfind(name.substr(0, name.size() - 4), 0), 0u) << "cut inside a character: " << name;
    EXPECT_EQ(entries[0].outcome.facts.disk, "0/notes.txt");
    EXPECT_EQ(entries[1].outcome.facts.disk, "1/notes.txt");

    EXPECT_EQ(Tree(m_target), (std::map<std::string, std::string>{{"0", "/"},
                                                                   {"0/notes.txt", Text(a.bytes)},
                                                                   {"1", "/"},
                                                                   {"1/notes.txt", Text(b.bytes)},
                                                                   {"3", "/"},
                                                                   {disk, Text(fitted.bytes)}}));
    EXPECT_EQ(run.GetCounts().restored, 3u);
    EXPECT_EQ(run.GetCounts().failed, 2u);
    for (const FakeStream* s : {&a, &b, &refused, &fitted}) EXPECT_EQ(s->Refs(), 1) << "an entry's data is still held";
}

INSTANTIATE_TEST_SUITE_P(Ways, OnFileSystem, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<FileSystem>& i) { return std::string(i.param.what); });

// A name too long for the folder keeps as much of itself as the room takes: cut by less than one
// character, never inside one, its extension kept.
TEST(FitName, UsesTheWholeRoom) {
    const struct Case {
        const char* what;
        std::u16string name;
        long max;
        std::size_t bytes;
        std::u16string ends;
    } cases[] = {
        {"one byte a character", std::u16string(300, u'n') + u".txt", 255, 255, u"n.txt"},
        {"two bytes a character, an odd room for them", std::u16string(300, u'\u00e9') + u".txt", 255, 254, u"\u00e9.txt"},
        {"two bytes a character, an even room", std::u16string(300, u'\u00e9') + u".txt", 256, 256, u"\u00e9.txt"},
        {"four bytes a character", [] {
             std::u16string n;
             for (int i = 0; i < 100; ++i) n += u"\U0001F600";
             return n + u".txt";
         }(), 255, 4 + 62 * 4, u"\U0001F600.txt"},
        {"no extension", std::u16string(300, u'n'), 255, 255, u"n"},
        {"an extension longer than half the room is cut like the rest", std::u16string(10, u'n') + u"." + std::u16string(200, u'x'), 100, 100, u"x"},
        {"fits already", u"short.txt", 255, 9, u"short.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fitted = platform::ToNarrow(restore::FitName(c.name, c.max));
        EXPECT_EQ(fitted.size(), c.bytes) << fitted;
        const std::string ends = platform::ToNarrow(c.ends);
        ASSERT_GE(fitted.size(), ends.size());
        EXPECT_EQ(fitted.substr(fitted.size() - ends.size()), ends);
    }
}

// ---- Not bound to a file system ---------------------------------------------------------------

class TreeRestoreTest : public ::testing::Test {
protected:
    ScratchDir m_scratch;
};

// A name is judged, its length in bytes on disk included, before anything is written.
TEST_F(TreeRestoreTest, TooLongNamesAreRefusedBeforeAByteIsWritten) {
    const long max = restore::NameMax(m_scratch.fd);
    ASSERT_GT(max, 10);
    ASSERT_LT(max, 100000);
    struct Case {
        std::u16string name;
        bool refused;
    };
    const std::u16string e(static_cast<std::size_t>(max / 2), u'\u00e9');  // two bytes each in UTF-8
    const Case cases[] = {
        {std::u16string(static_cast<std::size_t>(max), u'n'), false},
        {std::u16string(static_cast<std::size_t>(max + 1), u'n'), true},
        {e, false},
        {e + u"\u00e9", true},  // fewer units than the limit, more bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        cfbtest::CfbBuilder builder;
        const std::vector<uint8_t> data = Pattern(5 << 20, 7);
        builder.AddStream(0, u"s", EntryBytes(kTime, 0x20, c.name, data));
        cfbtest::TempFile file(builder.Build().bytes);
        const std::u16string path = file.WidePath();
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()), S_OK);
        restore::Policy policy;
        uint64_t written = 0;
        policy.progress = [&](uint64_t n) { written += n; };
        Seen seen;
        restore::TreeRestore run(policy, seen);
        run.Restore(root, "", restore::TreeRestore::Top(m_scratch.fd, false));
        if (c.refused) {
            EXPECT_EQ(written, 0u) << "bytes were written for a name that is refused";
            ASSERT_EQ(seen.said.size(), 1u);
            EXPECT_NE(seen.said[0].find("refused: the name is"), std::string::npos) << seen.said[0];
            EXPECT_EQ(run.GetCounts().failed, 1u);
            EXPECT_TRUE(m_scratch.Names().empty());
        } else {
            EXPECT_EQ(run.GetCounts().restored, 1u) << ::testing::PrintToString(seen.said);
            EXPECT_EQ(written, data.size());
        }
        m_scratch.Clear();
    }
}

// Two folders whose names differ only after a zero unit are two elements, each opened through its
// own entry: the viewer ends their names at the zero unit, so the second comes out under the
// first's name and is refused by the same-name guard (never merged into it); varnex-cli refuses
// both names.
TEST_F(TreeRestoreTest, FoldersWithAZeroUnitInTheirNames) {
    cfbtest::CfbBuilder builder;
    const std::vector<uint8_t> one = Pattern(3000, 11), two = Pattern(5000, 12);
    builder.AddStream(builder.AddStorage(0, std::u16string(u"D\0x", 3)), u"s", EntryBytes(kTime, 0x20, u"one.txt", one));
    builder.AddStream(builder.AddStorage(0, std::u16string(u"D\0y", 3)), u"s", EntryBytes(kTime, 0x20, u"two.txt", two));
    cfbtest::TempFile file(builder.Build().bytes);
    const std::u16string path = file.WidePath();
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()), S_OK);
    struct Case {
        restore::ZeroUnits zeroUnits;
        uint64_t restored, failed;
    };
    for (const Case& c : {Case{restore::ZeroUnits::EndName, 1, 1}, Case{restore::ZeroUnits::Refuse, 0, 2}}) {
        SCOPED_TRACE(static_cast<int>(c.zeroUnits));
        restore::Policy policy;
        policy.zeroUnits = c.zeroUnits;
        Seen seen;
        restore::TreeRestore run(policy, seen);
        run.Restore(root, "", restore::TreeRestore::Top(m_scratch.fd, false));
        EXPECT_EQ(run.GetCounts().restored, c.restored) << ::testing::PrintToString(seen.said);
        EXPECT_EQ(run.GetCounts().failed, c.failed) << ::testing::PrintToString(seen.said);
        const std::map<std::string, std::string> tree = Tree(m_scratch.path);
        if (c.zeroUnits == restore::ZeroUnits::EndName) {
            // Whichever of the two came first is the one on disk, with its own entry only.
            ASSERT_EQ(tree.size(), 2u) << ::testing::PrintToString(tree);
            EXPECT_EQ(tree.at("D"), "/");
            const bool first = tree.count("D/one.txt") != 0;
            EXPECT_EQ(tree.at(first ? "D/one.txt" : "D/two.txt"), Text(first ? one : two));
            ASSERT_EQ(seen.said.size(), 1u);
            EXPECT_NE(seen.said[0].find("not restored: it has the same name on disk"), std::string::npos) << seen.said[0];
        } else {
            EXPECT_TRUE(tree.empty()) << ::testing::PrintToString(tree);
            EXPECT_EQ(seen.said.size(), 2u) << ::testing::PrintToString(seen.said);
        }
        m_scratch.Clear();
    }
}

// Entries below a folder that cannot be made count as failed one by one.
TEST_F(TreeRestoreTest, EntriesLostWithTheirFolderCountOneByOne) {
    Backup b;
    // Files in the way of the folders Sub and F.
    m_scratch.Write("Sub", "mine");
    m_scratch.Write("F", "mine");
    restore::Policy policy;
    Seen seen;
    restore::TreeRestore run(policy, seen);
    run.Restore(b.root, "", restore::TreeRestore::Top(m_scratch.fd, false));
    EXPECT_EQ(run.GetCounts().restored, 2u);
    EXPECT_EQ(run.GetCounts().failed, 3u) << "big.bin and c.txt in Sub, x.txt in F";
    EXPECT_EQ(seen.said.size(), 2u) << "one message for each folder: " << ::testing::PrintToString(seen.said);
    EXPECT_EQ(m_scratch.Names(), (std::set<std::string>{"Note.txt", "note.txt", "Sub", "F"}));
    EXPECT_EQ(m_scratch.Read("Sub"), "mine");
}

// The backup reached through another path (an overlay, a FUSE passthrough: another device number)
// is known by its size, time and first and last 64 KiB, and never replaced.
TEST_F(TreeRestoreTest, TheBackupThroughAnotherPathIsNotReplaced) {
    cfbtest::CfbBuilder builder;
    builder.AddStream(0, u"s", EntryBytes(kTime, 0x20, u"backup.stg", Pattern(300000, 9)));
    const std::vector<uint8_t> bytes = builder.Build().bytes;
    cfbtest::TempFile file(bytes);
    const std::u16string path = file.WidePath();
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()), S_OK);
    struct stat backupStat {};
    ASSERT_EQ(::stat(file.Path().c_str(), &backupStat), 0);

    struct Case {
        const char* what;
        std::size_t changedAt;  // a byte of the copy that differs; npos: none
        bool sameTime;
        bool replaced;
    };
    const std::size_t none = std::string::npos;
    const Case cases[] = {
        {"an exact copy with the backup's time stands for the backup", none, true, false},
        {"another time: another file", none, false, true},
        {"a last byte of its own: another file", bytes.size() - 1, true, true},
        {"a first byte of its own: another file", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string copy(bytes.begin(), bytes.end());
        if (c.changedAt != none) copy[c.changedAt] = static_cast<char>(copy[c.changedAt] ^ 0x55);
        ::unlinkat(m_scratch.fd, "backup.stg", 0);
        m_scratch.Write("backup.stg", copy);
        if (c.sameTime) {
            const struct timespec times[2] = {backupStat.st_atim, backupStat.st_mtim};
            ASSERT_EQ(::utimensat(m_scratch.fd, "backup.stg", times, 0), 0);
        }
        restore::Policy policy;
        policy.file.overwrite = restore::Overwrite::Always;
        int fd = -1;
        ASSERT_EQ(cfb::GetFileDescriptor(root.Get(), fd), S_OK);
        restore::DescribeBackup(fd, policy.file.source);
        Seen seen;
        restore::TreeRestore run(policy, seen);
        run.Restore(root, "", restore::TreeRestore::Top(m_scratch.fd, false));
        EXPECT_EQ(run.GetCounts().restored, c.replaced ? 1u : 0u) << ::testing::PrintToString(seen.said);
        EXPECT_EQ(m_scratch.Read("backup.stg") == copy, !c.replaced);
        if (!c.replaced) {
            ASSERT_EQ(seen.said.size(), 1u);
            EXPECT_NE(seen.said[0].find("taken to be that file reached through another path"), std::string::npos) << seen.said[0];
        }
    }
}

// A stop inside an entry handed over: what is complete stays, the file in progress and its folder
// go, the entries after it are not begun; the counts match the disk.
TEST_F(TreeRestoreTest, GivenEntriesStoppedInsideOne) {
    FakeStream a(Pattern(700, 1)), big(Pattern(3 << 20, 2)), c(Pattern(10, 3));
    std::vector<restore::GivenEntry> entries;
    entries.push_back(Given(&a, u"a.txt"));
    entries.push_back(Given(&big, u"big.bin"));
    entries.push_back(Given(&c, u"c.txt"));
    std::atomic<bool> cancel{false};
    restore::Policy policy = CancelledAfter(cancel, a.bytes.size() + (1u << 20));
    Seen seen;
    restore::TreeRestore run(policy, seen);
    restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(m_scratch.fd, true);
    run.RestoreGiven(entries, top, true);
    ASSERT_TRUE(cancel.load()) << "the run was not stopped inside big.bin";
    EXPECT_EQ(entries[0].outcome.kind, Kind::Done);
    EXPECT_EQ(entries[1].outcome.kind, Kind::Cancelled);
    EXPECT_EQ(entries[2].outcome.kind, Kind::Cancelled);
    EXPECT_EQ(Tree(m_scratch.path), (std::map<std::string, std::string>{{"0", "/"}, {"0/a.txt", Text(a.bytes)}}));
    EXPECT_EQ(run.GetCounts().restored, 1u);
    EXPECT_EQ(run.GetCounts().failed, 0u);
    EXPECT_FALSE(c.Called("Read")) << "an entry after the stop was begun";
    for (const FakeStream* s : {&a, &big, &c}) EXPECT_EQ(s->Refs(), 1) << "an entry's data is still held";
}

// Into one folder, two entries of one name are two entries, not one asked for twice: the second
// is refused by the same-name guard, naming the first.
TEST_F(TreeRestoreTest, GivenEntriesOfOneNameInOneFolder) {
    FakeStream first(Pattern(10, 1)), second(Pattern(20, 2));
    std::vector<restore::GivenEntry> entries;
    entries.push_back(Given(&first, u"same.txt"));
    entries.push_back(Given(&second, u"same.txt"));
    restore::Policy policy;
    Seen seen;
    restore::TreeRestore run(policy, seen);
    restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(m_scratch.fd, true);
    run.RestoreGiven(entries, top, false);
    EXPECT_EQ(entries[0].outcome.kind, Kind::Done);
    EXPECT_EQ(entries[1].outcome.kind, Kind::SameName);
    EXPECT_NE(entries[1].outcome.message.find("entry \"same.txt\""), std::string::npos) << entries[1].outcome.message;
    EXPECT_EQ(Tree(m_scratch.path), (std::map<std::string, std::string>{{"same.txt", Text(first.bytes)}}));
    EXPECT_EQ(run.GetCounts().restored, 1u);
    EXPECT_EQ(run.GetCounts().failed, 1u);
}

}  // namespace
