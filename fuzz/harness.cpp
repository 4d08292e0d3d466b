// Fuzz target for the compound-file reader: every input is written to a file, opened as a root
// storage and taken apart through the public interfaces only, the way a viewer would, plus the
// calls a viewer makes less often (clones, seeks past the end, skips, second opens). Besides the
// sanitizers, the walk checks that the different ways of reading the same bytes agree.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "platform/stream_defaults.h"
#include "platform/text.h"

namespace {

// One input may declare huge streams and thousands of elements; these caps keep every input
// quick, so that slowness the fuzzer reports is the reader's and not the walk's.
constexpr uint64_t kByteBudget = 64ull << 20;
constexpr std::size_t kElementBudget = 20000;
// Bytes of each stream kept for the comparisons.
constexpr std::size_t kKeep = 1u << 20;

// Block sizes that never line up with sectors, mini sectors or the reader's cache blocks, and
// some larger than those blocks, which the reader takes past its cache.
constexpr ULONG kBlocks[] = {1, 7, 61, 509, 4093, 65521, 3, 131071, 262147};
constexpr std::size_t kBlockCount = sizeof kBlocks / sizeof kBlocks[0];
constexpr ULONG kLargestBlock = 262147;
static_assert(std::ranges::max(kBlocks) == kLargestBlock);

constexpr DWORD kOpenMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

[[noreturn]] void Fail(const char* what, int line) {
    std::fprintf(stderr, "fuzz_open: check failed at line %d: %s\n", line, what);
    std::abort();
}
#define CHECK(cond)                          \
    do {                                     \
        if (!(cond)) Fail(#cond, __LINE__);  \
    } while (0)

struct Budget {
    uint64_t bytes = 0;
    std::size_t elements = 0;
    bool BytesLeft() const { return bytes < kByteBudget; }
};

// The reader opens paths, so inputs go through a file: one per process, rewritten per input.
// An anonymous memory file keeps this off the disk; a file in /tmp is the fallback.
class InputFile {
public:
    InputFile() {
        m_fd = ::memfd_create("varnex-fuzz-input", MFD_CLOEXEC);
        if (m_fd >= 0) {
            m_path = "/proc/self/fd/" + std::to_string(m_fd);
            return;
        }
        char name[] = "/tmp/varnex-fuzz-XXXXXX";
        m_fd = ::mkstemp(name);
        if (m_fd < 0) {
            std::perror("fuzz_open: cannot make the input file");
            std::abort();
        }
        m_path = name;
        m_unlink = true;
    }
    ~InputFile() {
        if (m_unlink) ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd; }

    void Fill(const uint8_t* data, std::size_t size) {
        if (::ftruncate(m_fd, 0) != 0) Fail("ftruncate", __LINE__);
        WriteAt(0, data, size);
    }

    // The sparse form, for files far larger than an input: the first 512 bytes are the header,
    // then each record is a 16-bit sector number and the 512 bytes that go there. The rest of the
    // file reads as zeros and costs nothing. Reaches what only large files have, such as FAT
    // sectors listed in the DIFAT chain.
    void FillSparse(const uint8_t* data, std::size_t size) {
        if (::ftruncate(m_fd, 0) != 0) Fail("ftruncate", __LINE__);
        const std::size_t head = std::min<std::size_t>(size, 512);
        WriteAt(0, data, head);
        uint64_t end = head;
        for (std::size_t at = head; at + 2 < size;) {
            const uint64_t sector = static_cast<uint64_t>(data[at]) | (static_cast<uint64_t>(data[at + 1]) << 8);
            at += 2;
            const std::size_t n = std::min<std::size_t>(512, size - at);
            WriteAt((sector + 1) * 512, data + at, n);
            end = std::max<uint64_t>(end, (sector + 1) * 512 + n);
            at += n;
        }
        // A file that ends inside its last sector is one of the cases worth having: the size is
        // that of the record that reaches furthest.
        if (::ftruncate(m_fd, static_cast<off_t>(end)) != 0) Fail("ftruncate", __LINE__);
    }

private:
    void WriteAt(uint64_t offset, const uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(m_fd, data + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0) Fail("pwrite", __LINE__);
            done += static_cast<std::size_t>(n);
        }
    }

    int m_fd = -1;
    std::string m_path;
    bool m_unlink = false;
};

struct Element {
    std::u16string name;
    DWORD type = 0;
    uint64_t size = 0;
};

// Takes the name out of a record the reader filled, freeing its task memory.
std::u16string TakeName(STATSTG& st) {
    std::u16string name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
    CoTaskMemFree(st.pwcsName);
    st.pwcsName = nullptr;
    return name;
}

uint64_t Tell(IStream* s) {
    ULARGE_INTEGER pos{};
    CHECK(s->Seek(MakeLarge(0), STREAM_SEEK_CUR, &pos) == S_OK);
    return pos.QuadPart;
}

// The target of CopyTo: keeps what it is given, and after `limit` bytes takes only part of a
// write, the way a full disk does.
class Sink final : public platform::OwnedStream {
public:
    explicit Sink(uint64_t limit) : m_limit(limit) {}
    std::vector<uint8_t> bytes;

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        const ULONG take = static_cast<ULONG>(std::min<uint64_t>(cb, m_limit - std::min<uint64_t>(m_limit, bytes.size())));
        const auto* p = static_cast<const uint8_t*>(pv);
        bytes.insert(bytes.end(), p, p + take);
        if (pcbWritten) *pcbWritten = take;
        return S_OK;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }

private:
    uint64_t m_limit;
};

// Copies from the stream's start into a sink that fills up after `limit` bytes: what arrives
// must be the bytes read before, and the counts must say how far the copy went.
void CheckCopy(IStream* s, const std::vector<uint8_t>& data, uint64_t limit) {
    CHECK(s->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr) == S_OK);
    Sink sink(limit);
    ULARGE_INTEGER read{}, written{};
    HRESULT hr = s->CopyTo(&sink, MakeULarge(data.size()), &read, &written);
    CHECK(written.QuadPart == sink.bytes.size());
    CHECK(written.QuadPart <= read.QuadPart && read.QuadPart <= data.size());
    CHECK(sink.bytes.empty() || std::memcmp(sink.bytes.data(), data.data(), sink.bytes.size()) == 0);
    if (SUCCEEDED(hr)) CHECK(hr == S_OK && read.QuadPart == data.size() && written.QuadPart == data.size());
    else CHECK(hr == STG_E_READFAULT || written.QuadPart < read.QuadPart || read.QuadPart < data.size());
}

// Reads from the current position to the end in blocks taken from kBlocks starting at `first`.
// Appends what it reads to `keep` (up to kKeep bytes) and returns how many bytes came before the
// first failure or the end.
uint64_t ReadToEnd(IStream* s, uint64_t size, std::size_t first, std::vector<uint8_t>& keep, Budget& budget) {
    // One buffer for the process: under the address sanitizer a block this large would otherwise
    // be mapped and unmapped for every stream.
    static std::vector<uint8_t> buf(kLargestBlock);
    uint64_t pos = Tell(s);
    const uint64_t start = pos;
    for (std::size_t i = first; budget.BytesLeft(); ++i) {
        const ULONG want = kBlocks[i % kBlockCount];
        ULONG got = 0xDEADBEEF;
        HRESULT hr = s->Read(buf.data(), want, &got);
        if (FAILED(hr)) {
            CHECK(got == 0);
            // A failed read leaves the position where it was.
            CHECK(Tell(s) == pos);
            break;
        }
        CHECK(hr == S_OK);
        // Reads are short only at the end of the stream.
        const uint64_t expect = pos >= size ? 0 : std::min<uint64_t>(want, size - pos);
        CHECK(got == expect);
        if (keep.size() < kKeep)
            keep.insert(keep.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(got, kKeep - keep.size())));
        pos += got;
        budget.bytes += got;
        if (got == 0) break;
    }
    return pos - start;
}

// Where the stream's bytes lie in the file must give the same bytes as reading the stream.
void CheckExtents(IStream* s, int inputFd, const std::vector<uint8_t>& data) {
    int fd = -1;
    std::vector<cfb::FileExtent> extents;
    if (cfb::GetStreamExtents(s, 0, data.size(), &fd, extents) != S_OK) return;
    CHECK(fd >= 0);
    uint64_t pos = 0;
    static std::vector<uint8_t> buf;
    for (const cfb::FileExtent& e : extents) {
        CHECK(e.length > 0);
        CHECK(pos + e.length <= data.size());
        buf.resize(static_cast<std::size_t>(e.length));
        // The reader's descriptor and ours name the same file; read through ours so that a bad
        // descriptor from the reader shows as a failed check, not as a read of some other file.
        ssize_t got = ::pread(inputFd, buf.data(), buf.size(), static_cast<off_t>(e.offset));
        CHECK(got == static_cast<ssize_t>(buf.size()));
        CHECK(std::memcmp(buf.data(), data.data() + pos, buf.size()) == 0);
        pos += e.length;
    }
    CHECK(pos == data.size());
}

// Whether another listed element has the same name: only the first of such twins can be opened
// by its name.
bool HasTwin(const std::vector<Element>& list, const Element& el) {
    return std::count_if(list.begin(), list.end(), [&](const Element& o) { return o.name == el.name; }) > 1;
}

// Names compare without regard to case the way the format has it: ASCII and Latin-1 letters.
std::u16string Folded(std::u16string name) {
    for (char16_t& c : name)
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 32);
    return name;
}

// Whether opening `el` by its name in capitals must find it: the name has small letters and no
// other element's name equals it but for case.
bool FoundInCapitals(const std::vector<Element>& list, const Element& el) {
    const std::u16string folded = Folded(el.name);
    if (folded == el.name) return false;
    return std::count_if(list.begin(), list.end(), [&](const Element& o) { return Folded(o.name) == folded; }) == 1;
}

void ExerciseStream(IStorage* parent, const Element& el, bool twin, bool capitals, int inputFd, Budget& budget) {
    ComPtr<IStream> s;
    HRESULT hr = parent->OpenStream(el.name.c_str(), nullptr, kOpenMode, 0, s.Put());
    if (FAILED(hr)) {
        CHECK(!s);
        // A listed stream is found by its name; only its chain can keep it from opening.
        CHECK(twin || (hr != STG_E_FILENOTFOUND && hr != STG_E_ACCESSDENIED));
        return;
    }
    CHECK(s);
    {
        // An element already open opens again, as an object of its own at position 0. (With a
        // twin the name may find the other one, whose chain can be damaged.)
        ComPtr<IStream> again;
        hr = parent->OpenStream(el.name.c_str(), nullptr, kOpenMode, 0, again.Put());
        CHECK(twin || hr == S_OK);
        if (SUCCEEDED(hr)) {
            CHECK(again && again.Get() != s.Get());
            CHECK(Tell(again.Get()) == 0);
        }
        // Spelt in capitals it is the same element, and opens as well.
        if (capitals) {
            ComPtr<IStream> folded;
            CHECK(parent->OpenStream(Folded(el.name).c_str(), nullptr, kOpenMode, 0, folded.Put()) == S_OK);
        }
    }

    STATSTG st{};
    CHECK(s->Stat(&st, STATFLAG_DEFAULT) == S_OK);
    CHECK(st.type == STGTY_STREAM);
    CHECK(st.pwcsName != nullptr);
    CHECK(TakeName(st) == el.name);
    CHECK(s->Stat(&st, STATFLAG_NONAME) == S_OK);
    CHECK(st.pwcsName == nullptr);
    const uint64_t size = st.cbSize.QuadPart;
    CHECK(twin || size == el.size);
    platform::SetTaskMemFailAfter(0);
    hr = s->Stat(&st, STATFLAG_DEFAULT);
    platform::SetTaskMemFailAfter(-1);
    CHECK(hr == E_OUTOFMEMORY && st.pwcsName == nullptr);

    ULONG none = 1;
    CHECK(s->Write("x", 1, &none) == STG_E_ACCESSDENIED && none == 0);
    CHECK(s->SetSize(MakeULarge(0)) == STG_E_ACCESSDENIED);
    CHECK(s->Commit(0) == STG_E_ACCESSDENIED);
    {
        void* p = nullptr;
        CHECK(s->QueryInterface(IID_ISequentialStream, &p) == S_OK && p);
        static_cast<ISequentialStream*>(p)->Release();
        CHECK(s->QueryInterface(IID_IStorage, &p) == E_NOINTERFACE && !p);
    }

    // First pass in odd blocks, the block sequence depending on the size so that inputs differ.
    static std::vector<uint8_t> data;
    data.clear();
    const uint64_t good = ReadToEnd(s.Get(), size, static_cast<std::size_t>(size % kBlockCount), data, budget);
    CHECK(good <= size);
    if (good == size) {
        ULONG got = 1;
        uint8_t byte;
        CHECK(s->Read(&byte, 1, &got) == S_OK && got == 0);
    }

    ULARGE_INTEGER pos{};
    CHECK(s->Seek(MakeLarge(0), STREAM_SEEK_END, &pos) == S_OK && pos.QuadPart == size);
    CHECK(FAILED(s->Seek(MakeLarge(-1), STREAM_SEEK_SET, &pos)));
    CHECK(FAILED(s->Seek(MakeLarge(INT64_MAX), STREAM_SEEK_CUR, &pos)) || size == 0);
    CHECK(FAILED(s->Seek(MakeLarge(0), 3, &pos)));
    // Past the end: allowed, and reads give nothing.
    CHECK(s->Seek(MakeLarge(static_cast<int64_t>(size) + 1000), STREAM_SEEK_SET, &pos) == S_OK);
    {
        ULONG got = 1;
        uint8_t byte;
        CHECK(s->Read(&byte, 1, &got) == S_OK && got == 0);
    }

    if (data.empty() || !budget.BytesLeft()) return;

    // A second pass through a clone, from the start with another block sequence, and reads at
    // scattered positions: all must give the bytes of the first pass.
    ComPtr<IStream> clone;
    CHECK(s->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr) == S_OK);
    CHECK(s->Clone(clone.Put()) == S_OK && clone);
    CHECK(Tell(clone.Get()) == 0);
    {
        static std::vector<uint8_t> again;
        again.clear();
        ReadToEnd(clone.Get(), size, static_cast<std::size_t>(size % kBlockCount) + 3, again, budget);
        const std::size_t common = std::min(again.size(), data.size());
        CHECK(common == 0 || std::memcmp(again.data(), data.data(), common) == 0);
    }
    std::vector<uint8_t> buf(1024);
    for (int k = 1; k <= 5; ++k) {
        const uint64_t at = data.size() * static_cast<uint64_t>(k) / 6;
        IStream* reader = (k % 2) ? s.Get() : clone.Get();
        CHECK(reader->Seek(MakeLarge(static_cast<int64_t>(at)), STREAM_SEEK_SET, &pos) == S_OK && pos.QuadPart == at);
        const ULONG want = static_cast<ULONG>(std::min<uint64_t>(buf.size() - static_cast<std::size_t>(k), data.size() - at));
        ULONG got = 0;
        if (FAILED(reader->Read(buf.data(), want, &got))) continue;
        CHECK(got == want);
        CHECK(std::memcmp(buf.data(), data.data() + at, want) == 0);
        budget.bytes += got;
    }
    // A clone made in the middle starts where its original stood, and goes its own way after.
    const uint64_t mid = data.size() / 2;
    CHECK(s->Seek(MakeLarge(static_cast<int64_t>(mid)), STREAM_SEEK_SET, nullptr) == S_OK);
    CHECK(s->Clone(clone.Put()) == S_OK && clone);
    CHECK(Tell(clone.Get()) == mid);
    CHECK(clone->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr) == S_OK);
    CHECK(Tell(s.Get()) == mid);
    clone.Reset();

    // Into a sink with room for everything, and into one that fills up halfway.
    CheckCopy(s.Get(), data, UINT64_MAX);
    if (data.size() > 1) CheckCopy(s.Get(), data, data.size() / 2);
    budget.bytes += 2 * data.size();

    // The clone outlives the original, and the element still opens beside it.
    CHECK(s->Clone(clone.Put()) == S_OK);
    s.Reset();
    {
        ComPtr<IStream> third;
        CHECK(twin || parent->OpenStream(el.name.c_str(), nullptr, kOpenMode, 0, third.Put()) == S_OK);
    }
    CheckExtents(clone.Get(), inputFd, data);
}

// Lists a storage's elements in batches of varied sizes, then checks Skip, Reset and Clone of
// the enumerator against that list.
std::vector<Element> ListElements(IStorage* stg, Budget& budget) {
    std::vector<Element> out;
    ComPtr<IEnumSTATSTG> en;
    if (FAILED(stg->EnumElements(0, nullptr, 0, en.Put()))) return out;
    CHECK(en);
    static constexpr ULONG kBatches[] = {1, 3, 7};
    STATSTG batch[7];
    bool complete = false;
    for (std::size_t round = 0; budget.elements < kElementBudget; ++round) {
        const ULONG want = kBatches[round % 3];
        std::memset(batch, 0, sizeof batch);
        ULONG got = 0xDEADBEEF;
        HRESULT hr = en->Next(want, batch, &got);
        if (FAILED(hr)) {
            CHECK(got == 0);
            complete = true;
            break;
        }
        CHECK(got <= want);
        CHECK((hr == S_OK) == (got == want));
        for (ULONG i = 0; i < got; ++i) {
            CHECK(batch[i].pwcsName != nullptr);
            CHECK(batch[i].type == STGTY_STREAM || batch[i].type == STGTY_STORAGE);
            Element el;
            el.type = batch[i].type;
            el.size = batch[i].cbSize.QuadPart;
            el.name = TakeName(batch[i]);
            out.push_back(std::move(el));
        }
        budget.elements += got;
        if (hr != S_OK) {
            complete = true;
            break;
        }
    }

    const std::size_t n = out.size();
    auto nameAt = [](IEnumSTATSTG* e, std::u16string& name) {
        STATSTG st{};
        if (e->Next(1, &st, nullptr) != S_OK) return false;
        name = TakeName(st);
        return true;
    };
    std::u16string name;
    CHECK(en->Reset() == S_OK);
    if (n > 0) {
        const std::size_t k = n / 2;
        CHECK(en->Skip(static_cast<ULONG>(k)) == S_OK);
        ComPtr<IEnumSTATSTG> copy;
        CHECK(en->Clone(copy.Put()) == S_OK && copy);
        CHECK(nameAt(en.Get(), name) && name == out[k].name);
        // The copy was made before that Next and stays where it was.
        CHECK(nameAt(copy.Get(), name) && name == out[k].name);
        if (k + 1 < n) {
            CHECK(nameAt(copy.Get(), name) && name == out[k + 1].name);
        }
        CHECK(copy->Reset() == S_OK);
        CHECK(nameAt(copy.Get(), name) && name == out[0].name);
    }
    CHECK(en->Reset() == S_OK);
    CHECK(en->Skip(static_cast<ULONG>(n)) == S_OK);
    if (complete) CHECK(en->Skip(1) == S_FALSE);

    // Listed again while the name allocations fail now and then, often in the middle of a batch:
    // a failed Next must give nothing, leak nothing and leave the enumerator where it was, so
    // that the retry carries on with the same list.
    if (complete && n > 0) {
        ComPtr<IEnumSTATSTG> again;
        CHECK(stg->EnumElements(0, nullptr, 0, again.Put()) == S_OK);
        std::size_t at = 0;
        for (std::size_t round = 0; at <= n; ++round) {
            const ULONG want = kBatches[round % 3] + 1;  // 2, 4 or 8: not the batches above
            platform::SetTaskMemFailAfter(static_cast<long>(round % 5));
            ULONG got = 0xDEADBEEF;
            STATSTG wide[8];
            std::memset(wide, 0, sizeof wide);
            HRESULT hr = again->Next(want, wide, &got);
            platform::SetTaskMemFailAfter(-1);
            if (hr == E_OUTOFMEMORY) {
                CHECK(got == 0);
                for (const STATSTG& st : wide) CHECK(st.pwcsName == nullptr);
                continue;
            }
            if (FAILED(hr)) {
                // The end of a damaged list, as in the first listing.
                CHECK(hr == STG_E_DOCFILECORRUPT && got == 0);
                break;
            }
            for (ULONG i = 0; i < got; ++i) {
                CHECK(at + i < n);
                CHECK(TakeName(wide[i]) == out[at + i].name);
            }
            at += got;
            if (hr != S_OK) break;
        }
        CHECK(at == n);
    }
    return out;
}

void Walk(IStorage* root, int inputFd, Budget& budget) {
    // Depth comes from the file, so no recursion: every open storage waits on this stack, holding
    // its element, until its own elements have been listed.
    struct Pending {
        ComPtr<IStorage> storage;
        bool named;  // whether Stat must give this name: not for the root, nor for twins
        std::u16string name;
    };
    std::vector<Pending> stack;
    stack.push_back({ComPtr<IStorage>::Share(root), false, {}});
    while (!stack.empty()) {
        Pending p = std::move(stack.back());
        stack.pop_back();
        IStorage* stg = p.storage.Get();

        STATSTG st{};
        CHECK(stg->Stat(&st, STATFLAG_DEFAULT) == S_OK);
        CHECK(st.type == STGTY_STORAGE && st.pwcsName != nullptr);
        const std::u16string name = TakeName(st);
        if (p.named) CHECK(name == p.name);
        platform::SetTaskMemFailAfter(0);
        HRESULT hr = stg->Stat(&st, STATFLAG_DEFAULT);
        platform::SetTaskMemFailAfter(-1);
        CHECK(hr == E_OUTOFMEMORY && st.pwcsName == nullptr);

        const std::vector<Element> list = ListElements(stg, budget);
        for (const Element& el : list) {
            const bool twin = HasTwin(list, el);
            if (el.type == STGTY_STREAM) {
                if (budget.BytesLeft()) ExerciseStream(stg, el, twin, FoundInCapitals(list, el), inputFd, budget);
                continue;
            }
            ComPtr<IStorage> child;
            hr = stg->OpenStorage(el.name.c_str(), nullptr, kOpenMode, nullptr, 0, child.Put());
            // Opening a storage reads nothing, so a listed one always opens, twins aside.
            CHECK(SUCCEEDED(hr) || twin);
            if (FAILED(hr)) continue;
            CHECK(child);
            {
                // Open once more beside the first: an object of its own.
                ComPtr<IStorage> again;
                CHECK(stg->OpenStorage(el.name.c_str(), nullptr, kOpenMode, nullptr, 0, again.Put()) == S_OK);
                CHECK(again && again.Get() != child.Get());
                if (FoundInCapitals(list, el))
                    CHECK(stg->OpenStorage(Folded(el.name).c_str(), nullptr, kOpenMode, nullptr, 0, again.Put()) == S_OK);
            }
            stack.push_back({std::move(child), !twin, el.name});
        }
    }
}

// VARNEX_FUZZ_VERBOSE=1 says what became of each input, for looking into a replayed one.
bool Verbose() {
    static const bool verbose = std::getenv("VARNEX_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

InputFile& Input() {
    static InputFile file;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    InputFile& input = Input();
#ifdef VARNEX_FUZZ_SPARSE
    input.FillSparse(data, size);
#else
    input.Fill(data, size);
#endif

    ComPtr<IStorage> root;
    std::string why;
    HRESULT hr;
    // Both ways in, the narrow one with its explanation and the platform's wide one.
    if (size % 4 != 3) {
        hr = cfb::OpenStorageFile(input.Path(), STGM_READ | STGM_SHARE_DENY_WRITE, root.Put(), &why);
        CHECK(SUCCEEDED(hr) || !why.empty());
    } else {
        const std::u16string wide = platform::ToWide(input.Path());
        hr = StgOpenStorage(wide.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put());
        why = "(opened without explanation)";
    }
    if (FAILED(hr)) {
        CHECK(!root);
        if (Verbose()) std::fprintf(stderr, "  not opened (0x%08X): %s\n", static_cast<unsigned>(hr), why.c_str());
        return 0;
    }
    CHECK(root);

    // The writing half of the interface must refuse politely.
    IStream* none = nullptr;
    CHECK(root->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &none) == STG_E_ACCESSDENIED);
    CHECK(none == nullptr);
    CHECK(root->OpenStream(u"x", nullptr, STGM_READ, 0, &none) == STG_E_INVALIDFLAG);
    IStorage* noStorage = nullptr;
    CHECK(root->CreateStorage(u"x", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &noStorage) == STG_E_ACCESSDENIED);
    CHECK(noStorage == nullptr);
    CHECK(root->DestroyElement(u"x") == STG_E_ACCESSDENIED);
    CHECK(root->RenameElement(u"x", u"y") == STG_E_ACCESSDENIED);
    CHECK(root->Commit(0) == STG_E_ACCESSDENIED);
    CHECK(root->SetClass(CLSID{}) == STG_E_ACCESSDENIED);

    Budget budget;
    Walk(root.Get(), input.Fd(), budget);

    std::vector<cfb::FileProblem> problems;
    CHECK(cfb::CheckStorageFile(root.Get(), problems) == S_OK);

    // A salvage opens every stream, damaged or not, and reads exactly the bytes it says it can:
    // the same bytes an open gives, and not one past them.
    for (uint32_t id = 0; id < 64 && budget.BytesLeft(); ++id) {
        ComPtr<IStream> part;
        hr = cfb::OpenSalvageStream(root.Get(), id, kOpenMode, part.Put());
        if (hr == STG_E_FILENOTFOUND) continue;
        CHECK(hr == S_OK && part);
        cfb::StreamReach reach;
        CHECK(cfb::GetStreamReach(part.Get(), reach) == S_OK);
        CHECK(reach.readable <= reach.size);
        CHECK(reach.why.empty() == (reach.readable == reach.size));
        std::string fault;
        CHECK(cfb::GetStreamFault(root.Get(), id, fault) == S_OK);
        static std::vector<uint8_t> got;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(reach.readable, 1 << 20));
        got.resize(want);
        std::size_t at = 0;
        while (at < want) {
            ULONG n = 0;
            CHECK(part->Read(got.data() + at, static_cast<ULONG>(std::min<std::size_t>(want - at, 65536)), &n) == S_OK && n > 0);
            at += n;
        }
        budget.bytes += want;
        if (want == reach.readable && reach.readable < reach.size) {
            uint8_t more = 0;
            ULONG n = 0;
            CHECK(FAILED(part->Read(&more, 1, &n)));
        }
        ComPtr<IStream> whole;
        if (SUCCEEDED(cfb::OpenEntryStream(root.Get(), id, kOpenMode, whole.Put()))) {
            static std::vector<uint8_t> same;
            same.resize(want);
            ULONG n = 0;
            if (SUCCEEDED(whole->Read(same.data(), static_cast<ULONG>(want), &n)) && n == want)
                CHECK(std::memcmp(same.data(), got.data(), want) == 0);
        }
    }

    // What no folder lists opens by its entry number as what it is, and an orphan storage is
    // taken apart like the root.
    std::vector<cfb::OrphanEntry> orphans;
    CHECK(cfb::ListOrphans(root.Get(), orphans) == S_OK);
    for (const cfb::OrphanEntry& o : orphans) {
        if (!budget.BytesLeft() || budget.elements >= kElementBudget) break;
        if (o.storage) {
            ComPtr<IStorage> stg;
            CHECK(cfb::OpenEntryStorage(root.Get(), o.entry, kOpenMode, stg.Put()) == S_OK && stg);
            ComPtr<IStream> wrong;
            CHECK(cfb::OpenEntryStream(root.Get(), o.entry, kOpenMode, wrong.Put()) == STG_E_FILENOTFOUND && !wrong);
            Walk(stg.Get(), input.Fd(), budget);
        } else {
            ComPtr<IStream> s;
            hr = cfb::OpenEntryStream(root.Get(), o.entry, kOpenMode, s.Put());
            CHECK(hr != STG_E_FILENOTFOUND && hr != STG_E_ACCESSDENIED);
            // Sound means that it reads to its end as its own.
            if (o.problem.empty()) CHECK(hr == S_OK);
            if (FAILED(hr)) continue;
            static std::vector<uint8_t> data;
            data.clear();
            const uint64_t good = ReadToEnd(s.Get(), o.size, 0, data, budget);
            CHECK(good <= o.size);
            if (o.problem.empty() && budget.BytesLeft()) CHECK(good == o.size);
        }
    }
    if (Verbose()) {
        std::fprintf(stderr, "  %zu elements, %llu bytes read, %zu problems, %zu orphans\n", budget.elements,
                     static_cast<unsigned long long>(budget.bytes), problems.size(), orphans.size());
        for (const cfb::OrphanEntry& o : orphans)
            std::fprintf(stderr, "    #%u %s: %s\n", static_cast<unsigned>(o.entry), platform::ToNarrow(o.name).c_str(),
                         o.problem.empty() ? "sound" : o.problem.c_str());
        for (const cfb::FileProblem& p : problems)
            std::fprintf(stderr, "    %s: %s\n", platform::ToNarrow(p.path).c_str(), p.what.c_str());
    }
    return 0;
}
