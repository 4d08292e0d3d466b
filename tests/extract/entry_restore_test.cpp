// The restore engine as the programs use it: the outcome of each situation as a kind, the
// question about an existing file, a position of its own, and a folder of a real backup file
// restored with its sub-folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "extract/entry_restore.h"
#include "extract/folder_walk.h"
#include "platform/com_ptr.h"
#include "storage/entry_stream.h"
#include "tests/support/entry_cases.h"
#include "tests/extract/scratch_dir.h"
#include "tests/support/fake_stream.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/cfb_builder.h"

namespace {

using restore::Kind;
using varnex_test::EntryBytes;
using varnex_test::FakeStream;
using varnex_test::Pattern;
using varnex_test::ScratchDir;

class RestoreEngine : public ::testing::Test {
protected:
    // An entry named `name` over `size` bytes of data; `claimed` makes the stream report more.
    ComPtr<IStream> Entry(std::u16string name, std::size_t size, uint32_t attributes = 0x20, uint64_t claimed = 0) {
        m_data = Pattern(size, 3);
        m_inners.push_back(std::make_unique<FakeStream>(EntryBytes(varnex_test::Civil(2020, 1, 2, 3, 4, 5), attributes, name, m_data)));
        if (claimed) m_inners.back()->statSize = m_inners.back()->bytes.size() + claimed;
        ComPtr<IStream> entry;
        EXPECT_EQ(CEntryStream::Open(m_inners.back().get(), entry.Put()), S_OK);
        return entry;
    }

    std::set<std::string> Names(const std::string& sub = "") const { return m_scratch.Names(sub); }
    std::string Read(const std::string& name) const { return m_scratch.Read(name); }
    void Write(const std::string& name, const std::string& text) const { m_scratch.Write(name, text); }
    std::string Data() const { return std::string(m_data.begin(), m_data.end()); }

    // The viewer's policy: the question answered by `yes`, read-only files not replaced.
    restore::Policy Asking(bool yes, int* asked = nullptr) {
        restore::Policy p;
        p.confirmOverwrite = [yes, asked](int, const std::string&) {
            if (asked) ++*asked;
            return yes ? restore::Answer::Yes : restore::Answer::No;
        };
        p.replaceWithoutWritePermission = false;
        p.file.setTimes = false;
        return p;
    }

    ScratchDir m_scratch;
    const std::string& m_path = m_scratch.path;
    const int& m_dir = m_scratch.fd;
    std::vector<uint8_t> m_data;
    std::vector<std::unique_ptr<FakeStream>> m_inners;
};

TEST_F(RestoreEngine, NamesThatDoNotNameAFileInTheFolderAreRefused) {
    for (std::u16string name : {u"", u".", u"..", u"a/b", u"a\\b", u"c:x", u"../up"}) {
        ComPtr<IStream> e = Entry(name, 10);
        const restore::EntryOutcome out = restore::RestoreEntry(m_dir, e.Get(), Asking(true));
        EXPECT_EQ(out.kind, Kind::NameRefused) << std::string(name.begin(), name.end());
    }
    EXPECT_TRUE(Names().empty());
}

TEST_F(RestoreEngine, SizesAtAndAroundTheOldBlockRestoreWhole) {
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 2048u, (3u << 20) + 1u}) {
        const std::string name = "s" + std::to_string(size);
        ComPtr<IStream> e = Entry(std::u16string(name.begin(), name.end()), size);
        const restore::EntryOutcome out = restore::RestoreEntry(m_dir, e.Get(), Asking(false));
        ASSERT_EQ(out.kind, Kind::Done) << size << ": " << out.message;
        EXPECT_EQ(Read(name), Data()) << size;
    }
}

// What an existing file meets: the question first, and what each answer leaves.
TEST_F(RestoreEngine, ExistingFileAndTheQuestion) {
    struct Case {
        const char* what;
        bool yes;
        mode_t mode;  // of the existing file
        uint64_t claimed;  // the entry claims more bytes than it holds: the copy fails
        Kind kind;
        bool replaced;
    };
    const Case cases[] = {
        {"No keeps the old file", false, 0644, 0, Kind::Exists, false},
        {"Yes replaces it", true, 0644, 0, Kind::Done, true},
        {"Yes on a file without write permission keeps it, as read-only", true, 0444, 0, Kind::ReadOnly, false},
        {"a failed copy after Yes keeps the old file", true, 0644, 100, Kind::ReadFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlinkat(m_dir, "f.txt", 0);
        Write("f.txt", "old");
        ASSERT_EQ(::fchmodat(m_dir, "f.txt", c.mode, 0), 0);
        int asked = 0;
        ComPtr<IStream> e = Entry(u"f.txt", 5000, 0x20, c.claimed);
        const restore::EntryOutcome out = restore::RestoreEntry(m_dir, e.Get(), Asking(c.yes, &asked));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(out.kind, c.kind) << out.message;
        EXPECT_EQ(Read("f.txt"), c.replaced ? Data() : "old");
        EXPECT_EQ(Names(), std::set<std::string>{"f.txt"}) << "no temporary file stays";
        ASSERT_EQ(::fchmodat(m_dir, "f.txt", 0644, 0), 0);
    }
    // A folder of the name is never replaced, and nobody is asked.
    ASSERT_EQ(::mkdirat(m_dir, "d", 0755), 0);
    int asked = 0;
    ComPtr<IStream> e = Entry(u"d", 10);
    EXPECT_EQ(restore::RestoreEntry(m_dir, e.Get(), Asking(true, &asked)).kind, Kind::CannotCreate);
    EXPECT_EQ(asked, 0);
}

TEST_F(RestoreEngine, WithoutAQuestionTheOverwriteOptionDecides) {
    Write("f.txt", "old");
    ASSERT_EQ(::fchmodat(m_dir, "f.txt", 0444, 0), 0);
    restore::Policy p;
    p.file.setTimes = false;
    ComPtr<IStream> e = Entry(u"f.txt", 100);
    EXPECT_EQ(restore::RestoreEntry(m_dir, e.Get(), p).kind, Kind::Exists);
    EXPECT_EQ(Read("f.txt"), "old");
    // The command-line tool's --overwrite=always replaces files without write permission too.
    p.file.overwrite = restore::Overwrite::Always;
    EXPECT_EQ(restore::RestoreEntry(m_dir, e.Get(), p).kind, Kind::Done);
    EXPECT_EQ(Read("f.txt"), Data());
}

// A confirmed overwrite keeps what it can of the old file: its permission bits (without write
// permission for a read-only entry) and, where the process may set them, its owner and group.
TEST_F(RestoreEngine, ConfirmedOverwriteKeepsTheOldFilesPermissionsAndOwner) {
    struct Case {
        mode_t old;
        uint32_t attributes;
        mode_t want;
    };
    const Case cases[] = {
        {0600, 0x20, 0600},
        {0640, 0x20, 0640},
        {0755, 0x20, 0755},
        {0664, 0x21, 0444},  // a read-only entry: no write permission
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old);
        ::unlinkat(m_dir, "f.txt", 0);
        Write("f.txt", "old");
        ASSERT_EQ(::fchmodat(m_dir, "f.txt", c.old, 0), 0);
        if (root) {
            ASSERT_EQ(::fchownat(m_dir, "f.txt", 4321, 4322, 0), 0);
        }
        restore::Policy p;
        p.file.setTimes = false;
        p.file.overwrite = restore::Overwrite::Always;
        ComPtr<IStream> e = Entry(u"f.txt", 3000, c.attributes);
        ASSERT_EQ(restore::RestoreEntry(m_dir, e.Get(), p).kind, Kind::Done);
        EXPECT_EQ(Read("f.txt"), Data());
        struct stat st {};
        ASSERT_EQ(::fstatat(m_dir, "f.txt", &st, 0), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        if (root) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
    }
}

TEST_F(RestoreEngine, FailuresAsKindsAndNothingLeftBehind) {
    // The read-only attribute gives a file without write permission.
    ComPtr<IStream> ro = Entry(u"ro.txt", 10, 0x01 | 0x20);
    ASSERT_EQ(restore::RestoreEntry(m_dir, ro.Get(), Asking(true)).kind, Kind::Done);
    struct stat st {};
    ASSERT_EQ(::fstatat(m_dir, "ro.txt", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // Restored again over itself: asked, then refused as read-only, the file as it was.
    EXPECT_EQ(restore::RestoreEntry(m_dir, ro.Get(), Asking(true)).kind, Kind::ReadOnly);

    // The entry cannot be cloned: no position of our own to read from.
    ComPtr<IStream> e = Entry(u"c.txt", 10);
    m_inners.back()->cloneFailure = E_NOTIMPL;
    EXPECT_EQ(restore::RestoreEntry(m_dir, e.Get(), Asking(true)).kind, Kind::StatFailed);
    // Statistics that fail.
    ComPtr<IStream> none;
    EXPECT_EQ(restore::RestoreEntry(m_dir, none.Get(), Asking(true)).kind, Kind::StatFailed);

    // Fewer bytes than the entry's size.
    ComPtr<IStream> shortEntry = Entry(u"short.txt", 3000, 0x20, 10);
    EXPECT_EQ(restore::RestoreEntry(m_dir, shortEntry.Get(), Asking(true)).kind, Kind::ReadFailed);

    // A write that fails (the file size limit), also at the end of the copy.
    ComPtr<IStream> big = Entry(u"big.txt", 300000);
    const Kind kind = varnex_test::WithFileSizeLimit(100000, [&] { return restore::RestoreEntry(m_dir, big.Get(), Asking(true)).kind; });
    EXPECT_EQ(kind, Kind::WriteFailed);

    // A folder that cannot be written in.
    ASSERT_EQ(::mkdirat(m_dir, "locked", 0555), 0);
    if (::geteuid() != 0) {
        int locked = ::openat(m_dir, "locked", O_RDONLY | O_DIRECTORY);
        ComPtr<IStream> x = Entry(u"x.txt", 10);
        EXPECT_EQ(restore::RestoreEntry(locked, x.Get(), Asking(true)).kind, Kind::CannotCreate);
        ::close(locked);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"ro.txt", "locked"}));
}

TEST_F(RestoreEngine, ReadsThroughAPositionOfItsOwnAndHoldsItsOwnReference) {
    ComPtr<IStream> e = Entry(u"p.bin", 5000);
    ASSERT_EQ(e->Seek(MakeLarge(1234), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(restore::RestoreEntry(m_dir, e.Get(), Asking(false)).kind, Kind::Done);
    EXPECT_EQ(Read("p.bin"), Data()) << "read from the first byte, whatever the shared position";
    ULARGE_INTEGER pos{};
    ASSERT_EQ(e->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 1234u) << "the shared position is not moved";
}

TEST_F(RestoreEngine, CancelStopsInsideABigFileAndLeavesNothing) {
    ComPtr<IStream> e = Entry(u"big.bin", 8 << 20);
    std::atomic<bool> cancel{false};
    restore::Policy p = Asking(true);
    p.file.cancel = &cancel;
    uint64_t seen = 0;
    p.progress = [&](uint64_t n) {
        seen += n;
        cancel = true;
    };
    EXPECT_EQ(restore::RestoreEntry(m_dir, e.Get(), p).kind, Kind::Cancelled);
    EXPECT_LE(seen, 4u << 20) << "no copy step moves more than a few MiB";
    EXPECT_TRUE(Names().empty());
}

// A folder of a real backup file, with a sub-folder inside a sub-folder, into a directory that
// partly exists already.
class Observer final : public restore::IFolderObserver {
public:
    std::vector<std::pair<std::string, Kind>> folders;
    std::vector<Kind> entries;
    std::vector<std::string> texts;  // of entries not restored
    void FolderFailed(const restore::EntryOutcome& out) override { folders.emplace_back(out.path, out.kind); }
    void EntryDone(const restore::EntryOutcome& out, uint64_t) override {
        entries.push_back(out.kind);
        if (out.kind != Kind::Done) texts.push_back(out.path + ": " + out.text);
    }
};

TEST_F(RestoreEngine, FolderWithItsSubFoldersMergedIntoWhatExists) {
    const uint64_t kTime = varnex_test::Civil(2021, 6, 7, 8, 9, 10);
    cfbtest::CfbBuilder b;
    const uint32_t docs = b.AddStorage(0, u"Docs");
    b.AddStream(docs, u"a", EntryBytes(kTime, 0x20, u"a.txt", Pattern(1500, 1)));
    b.AddStream(docs, u"junk", {1, 2, 3});  // no backup entry: passed over
    const uint32_t sub = b.AddStorage(docs, u"Sub");
    b.AddStream(sub, u"b", EntryBytes(kTime, 0x20, u"b.txt", Pattern(4096, 2)));
    const uint32_t deep = b.AddStorage(sub, u"Deep");
    b.AddStream(deep, u"c", EntryBytes(kTime, 0x20, u"c.txt", {}));
    b.AddStorage(docs, u"bad:name");
    cfbtest::TempFile file(b.Build().bytes);
    const std::u16string path(file.Path().begin(), file.Path().end());
    ComPtr<IStorage> root, folder;
    ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()), S_OK);
    ASSERT_EQ(root->OpenStorage(u"Docs", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, folder.Put()), S_OK);
    // Others hold open objects of the same folder meanwhile.
    ComPtr<IStorage> held;
    ASSERT_EQ(folder->OpenStorage(u"Sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, held.Put()), S_OK);
    ComPtr<IStream> heldStream;
    ASSERT_EQ(folder->OpenStream(u"a", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, heldStream.Put()), S_OK);

    const storage::Tally totals = storage::CountFolder(folder.Get());
    EXPECT_EQ(totals.entries, 4u);

    ASSERT_EQ(::mkdirat(m_dir, "Docs", 0755), 0);
    Write("Docs/keep.txt", "mine");
    Observer seen;
    restore::RestoreFolder(m_dir, folder.Get(), u"Docs", Asking(false), seen);
    EXPECT_EQ(Names("Docs"), (std::set<std::string>{"a.txt", "keep.txt", "Sub"}));
    EXPECT_EQ(Names("Docs/Sub"), (std::set<std::string>{"b.txt", "Deep"}));
    EXPECT_EQ(Names("Docs/Sub/Deep"), std::set<std::string>{"c.txt"});
    EXPECT_EQ(Read("Docs/Sub/b.txt").size(), 4096u);
    EXPECT_EQ(Read("Docs/keep.txt"), "mine");
    ASSERT_EQ(seen.folders.size(), 1u);
    EXPECT_EQ(seen.folders[0].second, Kind::NameRefused);
    EXPECT_EQ(std::count(seen.entries.begin(), seen.entries.end(), Kind::Done), 3);
    EXPECT_EQ(std::count(seen.entries.begin(), seen.entries.end(), Kind::NotEntry), 1);

    // Again: every file exists, and each is asked about (here: No).
    int asked = 0;
    Observer again;
    restore::RestoreFolder(m_dir, folder.Get(), u"Docs", Asking(false, &asked), again);
    EXPECT_EQ(asked, 3);
    // A bad name for the folder itself: nothing is made, and each entry below is heard of as lost
    // with it.
    Observer refused;
    restore::RestoreFolder(m_dir, folder.Get(), u"..", Asking(false), refused);
    ASSERT_EQ(refused.folders.size(), 1u);
    EXPECT_EQ(refused.entries, std::vector<Kind>(totals.entries, Kind::NoFolder));
}

}  // namespace
