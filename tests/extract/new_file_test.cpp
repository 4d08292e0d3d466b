// The restore engine's file handling on its own: a file is named only when complete, a cancel
// or a name taken meanwhile leaves no trace, the backup itself is never replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "extract/copy.h"
#include "extract/folders.h"
#include "extract/naming_ways.h"
#include "extract/new_file.h"
#include "platform/fd.h"
#include "platform/com_ptr.h"
#include "storage/entry_stream.h"
#include "platform/stream_defaults.h"
#include "tests/support/entry_cases.h"
#include "tests/extract/scratch_dir.h"
#include "tests/support/fake_stream.h"

namespace {

using varnex_test::EntryBytes;
using varnex_test::FakeStream;
using varnex_test::Pattern;
using varnex_test::ScratchDir;

// A scratch folder and one entry to write into it.
class EntryInFolder : public ::testing::Test {
protected:
    // An entry of `size` bytes read through the storage objects, in steps of the engine's buffer.
    void MakeEntry(std::size_t size) {
        m_data = Pattern(size, 7);
        m_inner = std::make_unique<FakeStream>(EntryBytes(varnex_test::Civil(2020, 1, 2, 3, 4, 5), 0, u"f.bin", m_data));
        ASSERT_EQ(CEntryStream::Open(m_inner.get(), m_entry.Put()), S_OK);
        ASSERT_EQ(m_entry->Stat(&m_stat, STATFLAG_NONAME), S_OK);
    }

    std::set<std::string> Names(const std::string& sub = "") const { return m_scratch.Names(sub); }
    std::string Read(const std::string& name) const { return m_scratch.Read(name); }
    void Write(const std::string& name, const std::string& text) const { m_scratch.Write(name, text); }

    ScratchDir m_scratch;
    const std::string& m_path = m_scratch.path;
    const int& m_dir = m_scratch.fd;
    std::vector<uint8_t> m_data;
    std::unique_ptr<FakeStream> m_inner;
    ComPtr<IStream> m_entry;
    STATSTG m_stat{};
};

// Run both ways a file is written before it is named: unnamed, and under a temporary name.
class RestoreFile : public EntryInFolder, public ::testing::WithParamInterface<bool> {};

TEST_P(RestoreFile, CompleteFileUnderItsNameOnly) {
    MakeEntry(3 << 20);
    for (auto overwrite : {restore::Overwrite::Never, restore::Overwrite::Always}) {
        restore::FileOptions o;
        o.unnamed = GetParam();
        o.overwrite = overwrite;
        bool seenEarly = false;
        restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o, [&](uint64_t) {
            // While the copy runs, nothing is there under the name.
            struct stat st {};
            if (::fstatat(m_dir, "f.bin", &st, 0) == 0 && overwrite == restore::Overwrite::Never) seenEarly = true;
        });
        ASSERT_TRUE(out.ok) << out.message;
        EXPECT_FALSE(seenEarly);
        EXPECT_EQ(Names(), std::set<std::string>{"f.bin"});
        EXPECT_EQ(Read("f.bin"), std::string(m_data.begin(), m_data.end()));
    }
}

TEST_P(RestoreFile, CancelLeavesNothingAndKeepsTheOldFile) {
    MakeEntry(3 << 20);
    for (auto overwrite : {restore::Overwrite::Never, restore::Overwrite::Always}) {
        SCOPED_TRACE(overwrite == restore::Overwrite::Never ? "never" : "always");
        ::unlinkat(m_dir, "f.bin", 0);
        if (overwrite == restore::Overwrite::Always) Write("f.bin", "old");
        std::atomic<bool> cancel{false};
        restore::FileOptions o;
        o.unnamed = GetParam();
        o.overwrite = overwrite;
        o.cancel = &cancel;
        int steps = 0;
        restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o, [&](uint64_t) {
            ++steps;
            cancel = true;
        });
        EXPECT_EQ(out.result, restore::Kind::Cancelled);
        EXPECT_EQ(steps, 1) << "the flag is looked at between steps";
        if (overwrite == restore::Overwrite::Always) {
            EXPECT_EQ(Names(), std::set<std::string>{"f.bin"});
            EXPECT_EQ(Read("f.bin"), "old");
        } else {
            EXPECT_EQ(Names(), std::set<std::string>{});
        }
    }
}

TEST_P(RestoreFile, NeverReplacesAFileThatAppearsDuringTheCopy) {
    MakeEntry(2 << 20);
    restore::FileOptions o;
    o.unnamed = GetParam();
    restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o, [&](uint64_t) {
        struct stat st {};
        if (::fstatat(m_dir, "f.bin", &st, 0) != 0) Write("f.bin", "someone else's");
    });
    EXPECT_EQ(out.result, restore::Kind::Exists);
    EXPECT_EQ(Names(), std::set<std::string>{"f.bin"});
    EXPECT_EQ(Read("f.bin"), "someone else's");
}

TEST_P(RestoreFile, TheBackupItselfIsNeverReplaced) {
    MakeEntry(1000);
    Write("f.bin", "the backup");
    struct stat st {};
    ASSERT_EQ(::fstatat(m_dir, "f.bin", &st, 0), 0);
    for (auto overwrite : {restore::Overwrite::Never, restore::Overwrite::Always}) {
        restore::FileOptions o;
        o.unnamed = GetParam();
        o.overwrite = overwrite;
        o.source = {{st.st_dev, st.st_ino, true}};  // the identity alone
        restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o);
        EXPECT_EQ(out.result, restore::Kind::IsSource);
        EXPECT_EQ(Read("f.bin"), "the backup");
        EXPECT_EQ(Names(), std::set<std::string>{"f.bin"});
    }
}

// The backup gets the target's name while the copy runs (a hard link made meanwhile): the file
// is still not renamed over it, even when replacing is asked for.
TEST_P(RestoreFile, TheBackupLinkedToTheNameDuringTheCopyIsNotReplaced) {
    MakeEntry(2 << 20);
    Write("backup.stg", "the backup");
    struct stat st {};
    ASSERT_EQ(::fstatat(m_dir, "backup.stg", &st, 0), 0);
    restore::FileOptions o;
    o.unnamed = GetParam();
    o.overwrite = restore::Overwrite::Always;
    o.source = {{st.st_dev, st.st_ino, true}};  // the identity alone
    restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o, [&](uint64_t) {
        struct stat seen {};
        if (::fstatat(m_dir, "f.bin", &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            ASSERT_EQ(::linkat(m_dir, "backup.stg", m_dir, "f.bin", 0), 0);
        }
    });
    EXPECT_EQ(out.result, restore::Kind::IsSource) << out.message;
    EXPECT_EQ(Read("f.bin"), "the backup");
    EXPECT_EQ(Read("backup.stg"), "the backup");
    EXPECT_EQ(Names(), (std::set<std::string>{"backup.stg", "f.bin"}));
}

TEST_P(RestoreFile, ReadFailureIsNotAWriteFailure) {
    MakeEntry(2 << 20);
    m_inner->readFailure = STG_E_READFAULT;
    restore::FileOptions o;
    o.unnamed = GetParam();
    restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o);
    EXPECT_EQ(out.result, restore::Kind::ReadFailed);
    EXPECT_EQ(out.message.find("write"), std::string::npos) << out.message;
    EXPECT_EQ(Names(), std::set<std::string>{});
}

// What the flush saw of the file it was given and of the name it is to replace.
struct FlushSeen {
    int calls = 0;
    off_t size = -1;      // the new file's size when flushed
    std::string atName;   // what the name held then
    bool fail = false;    // the flush fails (a disk error)
    std::string path;     // the name's full path
};
FlushSeen* g_flushSeen = nullptr;

// A flush that fails as a disk error does, or the real one.
int FlushAsAsked(bool fail, int (*real)(int), int fd) {
    if (fail) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int WatchedFlush(int fd) {
    FlushSeen& seen = *g_flushSeen;
    ++seen.calls;
    struct stat st {};
    if (::fstat(fd, &st) == 0) seen.size = st.st_size;
    std::ifstream in(seen.path, std::ios::binary);
    seen.atName.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return FlushAsAsked(seen.fail, &::fsync, fd);
}

// A file that replaces an existing one is flushed, complete, while the old one still has the
// name: after a power loss the name holds the old file or the new one, never an empty one. A
// flush that fails keeps the old file. New files are not flushed one by one.
TEST_P(RestoreFile, FlushedBeforeItReplacesAnExistingFileOnly) {
    MakeEntry(100000);
    const std::string data(m_data.begin(), m_data.end());
    struct Case {
        const char* what;
        bool existing;
        restore::Overwrite overwrite;
        bool flushFails;
        int flushes;
        bool ok;
    } cases[] = {
        {"new file", false, restore::Overwrite::Never, false, 0, true},
        {"new file, overwrite allowed", false, restore::Overwrite::Always, false, 0, true},
        {"replacing", true, restore::Overwrite::Always, false, 1, true},
        {"replacing, the flush fails", true, restore::Overwrite::Always, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlinkat(m_dir, "f.bin", 0);
        if (c.existing) Write("f.bin", "the old file");
        FlushSeen seen;
        seen.fail = c.flushFails;
        seen.path = m_path + "/f.bin";
        g_flushSeen = &seen;
        restore::SetFlush(&WatchedFlush);
        restore::FileOptions o;
        o.unnamed = GetParam();
        o.overwrite = c.overwrite;
        const restore::Outcome out = restore::WriteEntryFile(m_dir, "f.bin", m_entry.Get(), m_stat, o);
        restore::SetFlush(nullptr);
        g_flushSeen = nullptr;
        EXPECT_EQ(seen.calls, c.flushes);
        EXPECT_EQ(out.ok, c.ok) << out.message;
        if (c.flushes > 0) {
            EXPECT_EQ(seen.size, static_cast<off_t>(m_data.size())) << "flushed before it was complete";
            EXPECT_EQ(seen.atName, "the old file") << "flushed after it replaced the old file";
        }
        EXPECT_EQ(Read("f.bin"), c.ok ? data : std::string("the old file"));
        EXPECT_EQ(Names(), std::set<std::string>{"f.bin"}) << "a file in progress stays";
        EXPECT_EQ(out.result, c.ok ? restore::Kind::Done : restore::Kind::WriteFailed);
    }
}

// What the names held when the file system was flushed for a batch.
struct BatchFlushSeen {
    int calls = 0;
    std::set<std::string> names;  // in the folder, hidden ones too
    std::map<std::string, std::string> atNames;
    std::vector<std::string> hidden;  // what the hidden files held
    bool fail = false;
    const ScratchDir* scratch = nullptr;
};
BatchFlushSeen* g_batchSeen = nullptr;

int WatchedBatchFlush(int fd) {
    BatchFlushSeen& seen = *g_batchSeen;
    ++seen.calls;
    seen.names = seen.scratch->Names();
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) seen.atNames[n] = seen.scratch->Read(n);
    for (const std::string& n : seen.names)
        if (n[0] == '.') seen.hidden.push_back(seen.scratch->Read(n));
    return FlushAsAsked(seen.fail, &::syncfs, fd);
}

// Replacing many files: each is written complete under a hidden name, the file system is flushed
// once for all of them while the old files still have their names, then each is renamed over
// its old file. A flush that fails keeps every old file, leaves nothing hidden, and says so for
// each. A new file (nothing to replace) does not wait.
TEST_P(RestoreFile, ReplacedInABatchAfterOneFlush) {
    MakeEntry(50000);
    const std::string data(m_data.begin(), m_data.end());
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the flush fails" : "the flush succeeds");
        for (const char* n : {"a.bin", "b.bin", "c.bin", "new.bin"}) ::unlinkat(m_dir, n, 0);
        for (const char* n : {"a.bin", "b.bin", "c.bin"}) Write(n, std::string("old ") + n);
        BatchFlushSeen seen;
        seen.fail = fails;
        seen.scratch = &m_scratch;
        g_batchSeen = &seen;
        restore::SetFlush(nullptr, &WatchedBatchFlush);
        std::vector<std::string> undone;
        {
            restore::ReplaceBatch batch;
            restore::FileOptions o;
            o.unnamed = GetParam();
            o.overwrite = restore::Overwrite::Always;
            o.batch = &batch;
            for (const char* n : {"a.bin", "b.bin", "c.bin", "new.bin"}) {
                o.undone = [&undone, n](restore::Kind kind, const std::string& message) {
                    EXPECT_EQ(kind, restore::Kind::WriteFailed);
                    undone.push_back(std::string(n) + ": " + message);
                };
                const restore::Outcome out = restore::WriteEntryFile(m_dir, n, m_entry.Get(), m_stat, o);
                EXPECT_TRUE(out.ok) << out.message;
            }
            // Nothing replaced yet; the new file is there at once.
            EXPECT_EQ(Read("a.bin"), "old a.bin");
            EXPECT_EQ(Read("new.bin"), data);
            EXPECT_FALSE(batch.Empty());
            batch.Commit();
            EXPECT_TRUE(batch.Empty());
        }
        restore::SetFlush(nullptr, nullptr);
        g_batchSeen = nullptr;
        EXPECT_EQ(seen.calls, 1);
        // At the flush: the old files under their names, the three new ones complete beside them.
        for (const char* n : {"a.bin", "b.bin", "c.bin"}) EXPECT_EQ(seen.atNames[n], std::string("old ") + n);
        EXPECT_EQ(seen.names.size(), 7u);
        EXPECT_EQ(seen.hidden, std::vector<std::string>(3, data)) << "flushed before a new file was complete";
        for (const char* n : {"a.bin", "b.bin", "c.bin"}) EXPECT_EQ(Read(n), fails ? std::string("old ") + n : data);
        EXPECT_EQ(Names(), (std::set<std::string>{"a.bin", "b.bin", "c.bin", "new.bin"}));
        EXPECT_EQ(undone.size(), fails ? 3u : 0u);
        for (const std::string& u : undone) EXPECT_NE(u.find("write failed: Input/output error"), std::string::npos) << u;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RestoreFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Unnamed" : "TemporaryName"; });

// An entry whose bytes lie in ranges of a file on disk, as the storage's entries and the paste's
// sources do: the copy moves them inside the kernel (copy_file_range where source and target
// agree within a page, a pipe where they do not) or through its buffer for short ranges.
class RangeSource final : public platform::OwnedStream, public restore::IFileRanges {
public:
    RangeSource(int fd, std::vector<cfb::FileExtent> ranges) : m_fd(fd), m_ranges(std::move(ranges)) {}
    bool FileRanges(uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) override {
        uint64_t total = 0;
        for (const auto& r : m_ranges) total += r.length;
        if (total != size) return false;
        fd = m_fd;
        ranges = m_ranges;
        return true;
    }
    // The copy never reads through the stream when the ranges are given: everything else is
    // E_NOTIMPL.

private:
    int m_fd;
    std::vector<cfb::FileExtent> m_ranges;
};

// Keeps what it is shown, lending rooms of an odd size, so that the copy must split its reads.
class Watcher final : public restore::ICopyObserver {
public:
    std::span<uint8_t> Room(std::size_t most) override {
        m_room.assign(std::min<std::size_t>(most, 4093), 0);
        return m_room;
    }
    void Wrote(std::size_t n) override { seen.append(reinterpret_cast<const char*>(m_room.data()), n); }
    std::string seen;

private:
    std::vector<uint8_t> m_room;
};

TEST(KernelCopy, RangesOfEveryKindAndTheFailuresOfEachSide) {
    struct Case {
        const char* name;
        std::vector<cfb::FileExtent> ranges;
        uint64_t cutAt;      // the source file is cut short here (0: whole)
        uint64_t sizeLimit;  // ulimit -f for the copy (0: none)
        bool observe;
        restore::Kind result;
        const char* says;  // in the message, when it fails
    };
    const uint64_t MiB = 1 << 20;
    const std::vector<Case> cases = {
        {"unaligned, through the pipe", {{1356, 3 * MiB + 17}}, 0, 0, false, restore::Kind::Done, ""},
        {"aligned, copy_file_range", {{8192, 2 * MiB + 5}}, 0, 0, false, restore::Kind::Done, ""},
        {"short, long, aligned and not, in one entry",
         {{100, 1000}, {5000, 200000}, {4096 * 300 + 1000 + 200000, 70000}, {4096 * 900, 300000}},
         0, 0, false, restore::Kind::Done, ""},
        {"observed: every byte through the observer's rooms", {{1356, 3 * MiB + 17}}, 0, 0, true, restore::Kind::Done, ""},
        {"observed, ranges of every kind", {{100, 1000}, {5000, 200000}, {4096 * 900, 300000}}, 0, 0, true, restore::Kind::Done, ""},
        {"observed, the backup cut short", {{1356, 3 * MiB}}, 1 * MiB, 0, true, restore::Kind::ReadFailed, "ends inside"},
        {"the backup cut short under the pipe", {{1356, 3 * MiB}}, 1 * MiB, 0, false, restore::Kind::ReadFailed, "ends inside"},
        {"the backup cut short under copy_file_range", {{4096, 3 * MiB}}, 1 * MiB, 0, false, restore::Kind::ReadFailed, "ends inside"},
        {"the file size limit under the pipe", {{1356, 3 * MiB}}, 0, 1 * MiB, false, restore::Kind::WriteFailed, "File too large"},
    };
    const std::vector<uint8_t> disk = Pattern(5 * MiB, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string backup = scratch.path + "/backup";
        {
            std::ofstream f(backup, std::ios::binary);
            f.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(c.cutAt ? c.cutAt : disk.size()));
        }
        std::string want;
        for (const auto& r : c.ranges) want.append(reinterpret_cast<const char*>(disk.data() + r.offset), r.length);
        ASSERT_EQ(::mkdirat(scratch.fd, "out", 0755), 0);
        const int out = ::openat(scratch.fd, "out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int src = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(src, 0);
        RangeSource entry(src, c.ranges);
        STATSTG st{};
        st.cbSize.QuadPart = want.size();
        Watcher watcher;
        uint64_t progressed = 0;
        restore::FileOptions o;
        if (c.observe) o.observe = &watcher;
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        if (c.sizeLimit) {
            struct rlimit limit = old;
            limit.rlim_cur = c.sizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        const restore::Outcome got = restore::WriteEntryFile(out, "f.bin", &entry, st, o, [&](uint64_t n) { progressed += n; });
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(got.result, c.result) << got.message;
        if (c.result == restore::Kind::Done) {
            EXPECT_TRUE(scratch.Read("out/f.bin") == want) << "the bytes differ";
            EXPECT_EQ(progressed, want.size());
            if (c.observe) {
                EXPECT_TRUE(watcher.seen == want) << "the observer saw other bytes";
            }
        } else {
            EXPECT_NE(got.message.find(c.says), std::string::npos) << got.message;
            EXPECT_EQ(scratch.Names("out"), std::set<std::string>{}) << "a half-written file stays";
        }
        ::close(src);
        ::close(out);
    }
}

// A target that takes no splice: the kernel refuses to splice into a file opened for appending
// (and copy_file_range into one), as some file systems refuse it for every file. The first splice
// has by then put bytes in the pipe; they are drained by read and write and count toward the
// entry, and the rest goes through the buffer.
TEST(KernelCopy, TargetRefusingSpliceAfterBytesAreInThePipe) {
    const uint64_t KiB = 1 << 10;
    const struct Case {
        const char* name;
        std::vector<cfb::FileExtent> ranges;
    } cases[] = {
        {"exactly the least spliced, unaligned", {{1356, 64 * KiB}}},
        {"more than the pipe holds, unaligned", {{1356, 3 * KiB * KiB + 17}}},
        {"a short range, then a long unaligned one", {{100, 1000}, {9000, 200 * KiB + 3}}},
    };
    const std::vector<uint8_t> disk = Pattern(4 << 20, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        scratch.Write("backup", std::string(disk.begin(), disk.end()));
        std::string want;
        for (const auto& r : c.ranges) want.append(reinterpret_cast<const char*>(disk.data() + r.offset), r.length);
        const int src = ::open((scratch.path + "/backup").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((scratch.path + "/f.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(src, 0);
        ASSERT_GE(out, 0);
        // The target really refuses: else this would test the pipe, not its fallback.
        int probe[2];
        ASSERT_EQ(::pipe(probe), 0);
        ASSERT_EQ(::write(probe[1], "x", 1), 1);
        errno = 0;
        EXPECT_LT(::splice(probe[0], nullptr, out, nullptr, 1, 0), 0);
        EXPECT_EQ(errno, EINVAL);
        ::close(probe[0]);
        ::close(probe[1]);
        RangeSource entry(src, c.ranges);
        uint64_t progressed = 0;
        const restore::CopyFault fault =
            restore::CopyEntryData(&entry, want.size(), out, restore::CopyControl{}, [&](uint64_t n) { progressed += n; });
        ::close(src);
        ::close(out);
        EXPECT_FALSE(fault.Failed()) << fault.message;
        const std::string got = scratch.Read("f.bin");
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the bytes differ";
        EXPECT_EQ(progressed, want.size());
    }
}

}  // namespace

// A new folder is written under a hidden name and named in one step once complete.
class StagedFolder : public EntryInFolder {};

TEST_F(StagedFolder, AppearsCompleteWithoutTheFileInProgress) {
    MakeEntry(3 << 20);
    restore::StagedFolder staged;
    restore::Fd dir;
    std::string error;
    ASSERT_EQ(staged.Make(m_dir, "F", dir, error), restore::StagedFolder::Made::Yes) << error;
    EXPECT_EQ(Names(), std::set<std::string>{staged.HiddenName()});
    EXPECT_EQ(staged.HiddenName().rfind(".varnex-", 0), 0u);

    restore::FileOptions o;
    o.inStagedFolder = true;
    o.overwrite = restore::Overwrite::Always;  // of no account: the folder is ours
    ASSERT_TRUE(restore::WriteEntryFile(dir.Get(), "done.bin", m_entry.Get(), m_stat, o).ok);
    // A second file stopped part way is removed; so is one that would take a name twice.
    std::atomic<bool> cancel{false};
    o.cancel = &cancel;
    restore::Outcome stopped = restore::WriteEntryFile(dir.Get(), "stopped.bin", m_entry.Get(), m_stat, o, [&](uint64_t) { cancel = true; });
    EXPECT_EQ(stopped.result, restore::Kind::Cancelled);
    o.cancel = nullptr;
    EXPECT_EQ(restore::WriteEntryFile(dir.Get(), "done.bin", m_entry.Get(), m_stat, o).result, restore::Kind::Exists);

    ASSERT_EQ(staged.Publish(error), restore::Kind::Done) << error;
    EXPECT_EQ(Names(), std::set<std::string>{"F"});
    EXPECT_EQ(Read("F/done.bin"), std::string(m_data.begin(), m_data.end()));
    struct stat st {};
    EXPECT_NE(::fstatat(m_dir, "F/stopped.bin", &st, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(StagedFolder, NameTakenMeanwhileIsLeftAsItIs) {
    MakeEntry(1000);
    const std::string outside = m_path + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
    struct Case {
        const char* what;
        std::function<void()> take;
    };
    const Case cases[] = {
        {"folder", [&] { ASSERT_EQ(::mkdir((m_path + "/F").c_str(), 0777), 0); }},
        {"file", [&] { Write("F", "someone else's"); }},
        {"link", [&] { ASSERT_EQ(::symlink(outside.c_str(), (m_path + "/F").c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string clear = "rm -rf '" + m_path + "/F'";
        ASSERT_EQ(std::system(clear.c_str()), 0) << clear;
        restore::StagedFolder staged;
        restore::Fd dir;
        std::string error;
        ASSERT_EQ(staged.Make(m_dir, "F", dir, error), restore::StagedFolder::Made::Yes) << error;
        restore::FileOptions o;
        o.inStagedFolder = true;
        ASSERT_TRUE(restore::WriteEntryFile(dir.Get(), "f.bin", m_entry.Get(), m_stat, o).ok);
        c.take();
        EXPECT_EQ(staged.Publish(error), restore::Kind::Exists);
        EXPECT_FALSE(error.empty());
        // Neither merged nor replaced, and the hidden folder is gone.
        EXPECT_EQ(Names(), (std::set<std::string>{"F", "outside"}));
        struct stat st {};
        EXPECT_NE(::fstatat(m_dir, "F/f.bin", &st, 0), 0);
        EXPECT_NE(::fstatat(m_dir, "outside/f.bin", &st, 0), 0);
    }
}

TEST_F(StagedFolder, NothingHiddenStaysWhenNoDescriptorIsLeft) {
    // Every descriptor the process may have is taken but one: the folder is made and renamed, the
    // copy of its parent's descriptor takes the last one, and the open of the folder itself fails
    // (EMFILE). The hidden folder must go all the same, without being opened.
    // Nothing of the fixture is touched while no descriptor is left: the undefined-behaviour
    // sanitizer checks a member access by reading the process's memory map, a file it then cannot open.
    const int parent = m_dir;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    restore::StagedFolder staged;
    restore::Fd dir;
    std::string error;
    const restore::StagedFolder::Made made = staged.Make(parent, "F", dir, error);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(made, restore::StagedFolder::Made::Failed);
    EXPECT_NE(error.find("Too many open files"), std::string::npos) << error;
    EXPECT_EQ(Names(), std::set<std::string>{}) << "no hidden folder stays";
}

TEST_F(StagedFolder, RemoveTreeStaysInsideAndRemovesReadOnlyFiles) {
    Write("keep.txt", "outside the tree");
    for (const char* d : {"/T", "/T/a", "/T/a/b"}) ASSERT_EQ(::mkdir((m_path + d).c_str(), 0777), 0);
    Write("T/a/b/ro.txt", "read-only");
    ASSERT_EQ(::chmod((m_path + "/T/a/b/ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(::symlink(m_path.c_str(), (m_path + "/T/a/up").c_str()), 0);
    ASSERT_EQ(::symlink((m_path + "/keep.txt").c_str(), (m_path + "/T/keep").c_str()), 0);
    EXPECT_TRUE(restore::RemoveTree(m_dir, "T"));
    EXPECT_EQ(Names(), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(Read("keep.txt"), "outside the tree");
}
