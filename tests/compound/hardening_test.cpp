// What the environment can do to the reader: a name that is no file (a named pipe that would block
// forever), memory that runs out, a sparse file that claims terabytes, reads that are interrupted,
// cut short or fail, and a copy target that takes less than it is given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/memory.h"
#include "platform/stream_defaults.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

namespace fs = std::filesystem;

// Root: "big" (regular), "small" (mini), "dir" with "inner" (regular) and "leaf" (mini).
CfbBuilder Model() {
    CfbBuilder b(3);
    b.AddStream(CfbBuilder::Root(), u"big", Pattern(20000, 1));
    b.AddStream(CfbBuilder::Root(), u"small", Pattern(300, 2));
    const uint32_t dir = b.AddStorage(CfbBuilder::Root(), u"dir");
    b.AddStream(dir, u"inner", Pattern(5000, 3));
    b.AddStream(dir, u"leaf", Pattern(100, 4));
    return b;
}

// ---- Names that are no regular file ----

// Opens `path` in a child process that a timer ends after a few seconds, so that an open that
// blocks fails the test instead of hanging it. The child's exit code: 0 refused as wanted, 1 a
// wrong status, 2 a description without `word`.
int OpenInChild(const std::string& path, const char* word) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        std::string why;
        ComPtr<IStorage> root;
        const HRESULT hr = cfb::OpenStorageFile(path, kRootMode, root.Put(), &why);
        ::_exit(hr != STG_E_ACCESSDENIED || root ? 1 : why.find(word) == std::string::npos ? 2 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(NotARegularFile, IsRefusedAtOnce) {
    const fs::path dir = fs::temp_directory_path() / ("varnex-special-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (dir / "sock").string();
    // A socket's address holds a path of under 108 bytes, which the temporary folder's may not
    // leave room for: it is bound by its name, from inside the folder.
    std::strncpy(addr.sun_path, "sock", sizeof addr.sun_path - 1);
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here, 0);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    const int bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_EQ(::fchdir(here), 0);
    ::close(here);
    ASSERT_EQ(bound, 0);

    const struct {
        std::string path;
        const char* word;
    } cases[] = {{(dir / "pipe").string(), "pipe"},
                 {(dir / "folder").string(), "folder"},
                 {"/dev/null", "device"},
                 {sockPath, "socket"}};
    for (const auto& c : cases) {
        const int code = OpenInChild(c.path, c.word);
        EXPECT_EQ(code, 0) << c.path << (code == 128 + SIGALRM ? ": the open blocked" : "");
    }
    ::close(sock);
    fs::remove_all(dir);
}

// ---- Memory that runs out ----

// Opens (or takes) a root and does what a viewer does with it: lists, opens, reads, clones,
// checks. Allocates nothing itself while it runs; every status is kept in `results`.
struct ViewerRun {
    std::vector<HRESULT> results;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    std::vector<cfb::FileProblem> problems;
    std::u16string stored;
    ViewerRun() { results.reserve(64); }

    void Add(HRESULT hr) {
        if (results.size() < results.capacity()) results.push_back(hr);
    }
    void ReadStream(IStorage* parent, const char16_t* name) {
        ComPtr<IStream> s, clone;
        HRESULT hr = parent->OpenStream(name, nullptr, kChildMode, 0, s.Put());
        Add(hr);
        if (FAILED(hr)) return;
        ULONG got = 0;
        while (SUCCEEDED(hr = s->Read(buf.data(), static_cast<ULONG>(buf.size()), &got)) && got > 0) {
        }
        Add(hr);
        Add(s->Clone(clone.Put()));
        Add(cfb::GetStoredName(s.Get(), stored));
    }
    void All(const std::string& path, IStorage* given) {
        ComPtr<IStorage> root = ComPtr<IStorage>::Share(given);
        if (!root) {
            const HRESULT hr = cfb::OpenStorageFile(path, kRootMode, root.Put(), nullptr);
            Add(hr);
            if (FAILED(hr)) return;
        }
        ComPtr<IEnumSTATSTG> e, clone;
        HRESULT hr = root->EnumElements(0, nullptr, 0, e.Put());
        Add(hr);
        if (SUCCEEDED(hr)) {
            for (;;) {
                STATSTG st{};
                ULONG got = 0;
                hr = e->Next(1, &st, &got);
                if (FAILED(hr) || got == 0) break;
                CoTaskMemFree(st.pwcsName);
            }
            Add(hr);
            Add(e->Clone(clone.Put()));
        }
        ReadStream(root.Get(), u"big");
        ReadStream(root.Get(), u"small");
        ComPtr<IStorage> dir;
        hr = root->OpenStorage(u"dir", nullptr, kChildMode, nullptr, 0, dir.Put());
        Add(hr);
        if (SUCCEEDED(hr)) {
            ReadStream(dir.Get(), u"inner");
            ReadStream(dir.Get(), u"leaf");
        }
        Add(cfb::CheckStorageFile(root.Get(), problems));
    }
};

// Fails each allocation in turn, one per round, until a round needs no more than were allowed:
// every call answers a status (success or E_OUTOFMEMORY), none lets an exception out, and an open
// file is as good as new afterwards.
TEST(OutOfMemory, EveryAllocationFailureIsAStatus) {
    const CfbBuilder model = Model();
    TempFile file(model.Build().bytes);
    for (const bool openFirst : {false, true}) {
        SCOPED_TRACE(openFirst ? "on an open file" : "from the open on");
        long n = 0;
        for (; n < 100000; ++n) {
            ComPtr<IStorage> root;
            if (openFirst) {
                ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), nullptr), S_OK);
            }
            ViewerRun run;
            bool escaped = false;
            if (!FailAllocationAfter(n)) GTEST_SKIP() << "allocations cannot be made to fail in this build";
            try {
                run.All(file.Path(), root.Get());
            } catch (...) {
                escaped = true;
            }
            const bool failed = AllocationFailed();
            FailAllocationAfter(-1);
            ASSERT_FALSE(escaped) << "an exception left a call, allocation " << n;
            bool outOfMemory = false;
            for (HRESULT hr : run.results) {
                outOfMemory |= hr == E_OUTOFMEMORY;
                EXPECT_TRUE(hr == S_OK || hr == S_FALSE || hr == E_OUTOFMEMORY) << Hex(hr) << " at allocation " << n;
            }
            if (!failed) {
                EXPECT_FALSE(outOfMemory);
                break;
            }
            if (root) {
                // Nothing the failure interrupted is left half done: the file reads whole.
                const WalkResult w = Walk(root.Get());
                EXPECT_EQ(w.failedOpens + w.failedReads + w.failedLists, 0u) << "after allocation " << n << " failed";
                std::vector<cfb::FileProblem> problems;
                EXPECT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
                EXPECT_TRUE(problems.empty()) << "after allocation " << n << " failed";
            }
            if (HasFailure()) break;
        }
        EXPECT_GT(n, 10) << "the rounds reached few allocations";
    }
}

// ---- Apparent size ----

// A sound file made sparse to 4 TiB: what open allocates follows its tables, not its size.
TEST(SparseFile, OpenAllocatesByTheTablesNotTheSize) {
    const CfbBuilder model = Model();
    TempFile file(model.Build().bytes);
    const off_t huge = off_t{4} << 40;
    if (::truncate(file.Path().c_str(), huge) != 0) GTEST_SKIP() << "no sparse 4 TiB file here: " << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
    ASSERT_EQ(st.st_size, huge);

    ResetLargestAllocation();
    ComPtr<IStorage> root;
    std::string why;
    ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), &why), S_OK) << why;
    EXPECT_LT(LargestAllocation(), std::size_t{1} << 20);
    ExpectTree(root.Get(), model);
    std::vector<cfb::FileProblem> problems;
    ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
    EXPECT_TRUE(problems.empty());
    EXPECT_LT(LargestAllocation(), std::size_t{1} << 20);
}

// ---- Reads that do not go as asked ----

TEST(ReadFaults, InterruptedAndShortReadsAreAskedAgain) {
    const CfbBuilder model = Model();
    TempFile file(model.Build().bytes);
    ReadFaults faults(/*interruptEvery=*/2, /*maxBytes=*/700, /*fail=*/false);
    ComPtr<IStorage> root;
    std::string why;
    ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), &why), S_OK) << why;
    ExpectTree(root.Get(), model);
    EXPECT_GT(faults.Interrupted(), 10u);
}

TEST(ReadFaults, ErrorsAreReadFaults) {
    const CfbBuilder model = Model();
    TempFile file(model.Build().bytes);
    ComPtr<IStorage> root;
    ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), nullptr), S_OK);
    ComPtr<IStream> big, small;
    ASSERT_EQ(root->OpenStream(u"big", nullptr, kChildMode, 0, big.Put()), S_OK);
    ASSERT_EQ(root->OpenStream(u"small", nullptr, kChildMode, 0, small.Put()), S_OK);
    std::vector<uint8_t> buf(200000);
    {
        ReadFaults faults(0, 0, /*fail=*/true);
        ULONG got = 7;
        EXPECT_EQ(Hex(big->Read(buf.data(), 100, &got)), Hex(STG_E_READFAULT));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(Hex(big->Read(buf.data(), 20000, &got)), Hex(STG_E_READFAULT));  // past the block cache
        EXPECT_EQ(Hex(small->Read(buf.data(), 100, &got)), Hex(STG_E_READFAULT));
        std::vector<cfb::FileProblem> problems;
        ASSERT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
        EXPECT_EQ(problems.size(), 4u);
        for (const auto& p : problems) EXPECT_NE(p.what.find("read error"), std::string::npos) << p.what;

        ComPtr<IStorage> again;
        std::string why;
        EXPECT_EQ(Hex(cfb::OpenStorageFile(file.Path(), kRootMode, again.Put(), &why)), Hex(STG_E_READFAULT));
        EXPECT_NE(why.find("read error"), std::string::npos) << why;
    }
    // The failed reads left nothing behind: the same objects read their bytes now.
    EXPECT_TRUE(ReadAll(big.Get()) == Pattern(20000, 1));
    EXPECT_TRUE(ReadAll(small.Get()) == Pattern(300, 2));
}

// The mini FAT is read when a small stream is first opened, not when the file is: a read error
// then fails that open only, and the next open reads it again.
TEST(ReadFaults, TheMiniFatIsReadWhenASmallStreamFirstNeedsIt) {
    const CfbBuilder model = Model();
    TempFile file(model.Build().bytes);
    ComPtr<IStorage> root;
    ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), nullptr), S_OK);
    ComPtr<IStream> big, small;
    {
        ReadFaults faults(0, 0, /*fail=*/true);
        const auto listed = List(root.Get());
        EXPECT_EQ(listed.size(), 3u);  // listing reads nothing more
        EXPECT_EQ(Hex(root->OpenStream(u"small", nullptr, kChildMode, 0, small.Put())), Hex(STG_E_READFAULT));
        EXPECT_EQ(root->OpenStream(u"big", nullptr, kChildMode, 0, big.Put()), S_OK);
    }
    ASSERT_EQ(root->OpenStream(u"small", nullptr, kChildMode, 0, small.Put()), S_OK);
    EXPECT_TRUE(ReadAll(small.Get()) == Pattern(300, 2));
    EXPECT_TRUE(ReadAll(big.Get()) == Pattern(20000, 1));
}

// The same when the file is cut short between the open and the first small stream: the mini FAT
// it reads then is gone, and the small stream does not open; listing is as it was.
TEST(ReadFaults, ASmallStreamDoesNotOpenWhenTheMiniFatWasCutAwayAfterTheOpen) {
    const CfbImage img = Model().Build();
    TempFile file(img.bytes);
    ComPtr<IStorage> root;
    ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), nullptr), S_OK);
    const uint64_t miniFat = img.SectorOffset(img.Get32(hdr::kFirstMiniFatSector));
    ASSERT_LT(miniFat, img.bytes.size());
    ASSERT_EQ(::truncate(file.Path().c_str(), static_cast<off_t>(miniFat)), 0);
    EXPECT_EQ(List(root.Get()).size(), 3u);
    ComPtr<IStream> small;
    EXPECT_EQ(Hex(root->OpenStream(u"small", nullptr, kChildMode, 0, small.Put())), Hex(STG_E_DOCFILECORRUPT));
    EXPECT_FALSE(small);
}

// ---- A copy target that takes less ----

class ShortSink final : public platform::OwnedStream {
public:
    explicit ShortSink(ULONG room) : m_room(room) {}
    HRESULT Write(const void*, ULONG cb, ULONG* written) override {
        const ULONG take = std::min(cb, m_room);
        m_room -= take;
        if (written) *written = take;
        return S_OK;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }

private:
    ULONG m_room;
};

TEST(CopyTo, ATargetThatTakesLessIsAWriteFault) {
    TempFile file(Model().Build().bytes);
    ComPtr<IStorage> root;
    ASSERT_EQ(cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), nullptr), S_OK);
    ComPtr<IStream> big;
    ASSERT_EQ(root->OpenStream(u"big", nullptr, kChildMode, 0, big.Put()), S_OK);
    ShortSink sink(1000);
    ULARGE_INTEGER read{}, written{};
    EXPECT_EQ(Hex(big->CopyTo(&sink, MakeULarge(20000), &read, &written)), Hex(STG_E_WRITEFAULT));
    EXPECT_EQ(written.QuadPart, 1000u);
    EXPECT_GE(read.QuadPart, written.QuadPart);
}

}  // namespace
}  // namespace cfbtest
