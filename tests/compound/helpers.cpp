/*
 * Turns bytes into an open storage and checks or measures what can be read back through the COM
 * interfaces. The path helpers go down one name at a time to a nested storage or stream.
 * ExpectTree compares a storage with the model it was built from, using List for the names and
 * ReadAll for the contents, and calls itself for substorages. Walk has no model: it visits
 * whatever opens and counts successes and failures, so it also suits damaged input. Names returned
 * by Next and Stat belong to the caller, so they are freed here with CoTaskMemFree.
 */
#include "tests/compound/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/memory.h"
#include "platform/text.h"

namespace cfbtest {

// The TempFile object ends with this call while root lives on, so the opened storage must not
// depend on that object.
HRESULT OpenBytes(const std::vector<uint8_t>& bytes, ComPtr<IStorage>& root, std::string* why) {
    TempFile file(bytes);
    return cfb::OpenStorageFile(file.Path(), kRootMode, root.Put(), why);
}

// Fetches one element at a time until nothing comes back. `end` receives the last status: S_FALSE
// after a complete listing, or the failure that stopped it, in which case the elements gathered so
// far are still returned.
std::vector<Listed> List(IStorage* storage, HRESULT* end) {
    std::vector<Listed> out;
    ComPtr<IEnumSTATSTG> elements;
    HRESULT hr = storage->EnumElements(0, nullptr, 0, elements.Put());
    while (SUCCEEDED(hr)) {
        STATSTG st{};
        ULONG got = 0;
        hr = elements->Next(1, &st, &got);
        if (FAILED(hr) || got == 0) break;
        out.push_back({st.pwcsName, st.type, st.cbSize.QuadPart, FileTimeToU64(st.ctime), FileTimeToU64(st.mtime)});
        CoTaskMemFree(st.pwcsName);
    }
    if (end) *end = hr;
    return out;
}

// Reads from the stream's current position. A short read does not end the loop, only zero bytes or
// a failure does: 5000 bytes with a block of 4096 take reads of 4096, 904 and 0. Bytes read before
// a failure are kept.
std::vector<uint8_t> ReadAll(IStream* stream, HRESULT* hr, ULONG block) {
    std::vector<uint8_t> out, buf(block);
    HRESULT r = S_OK;
    for (;;) {
        ULONG got = 0;
        r = stream->Read(buf.data(), block, &got);
        if (FAILED(r) || got == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    if (hr) *hr = r;
    return out;
}

// An empty path gives root itself. `out` is assigned only once every step has opened, so a failure
// leaves it as it was.
HRESULT OpenStorageAt(IStorage* root, const std::vector<std::u16string>& path, ComPtr<IStorage>& out) {
    ComPtr<IStorage> cur = ComPtr<IStorage>::Share(root);
    for (const std::u16string& name : path) {
        ComPtr<IStorage> sub;
        HRESULT hr = cur->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, sub.Put());
        if (FAILED(hr)) return hr;
        cur = sub;
    }
    out = cur;
    return S_OK;
}

// The path needs at least one name, since its last entry is the stream and the rest lead to the
// parent.
HRESULT OpenStreamAt(IStorage* root, const std::vector<std::u16string>& path, ComPtr<IStream>& out) {
    ComPtr<IStorage> parent;
    HRESULT hr = OpenStorageAt(root, std::vector<std::u16string>(path.begin(), path.end() - 1), parent);
    if (FAILED(hr)) return hr;
    return parent->OpenStream(path.back().c_str(), nullptr, kChildMode, 0, out.Put());
}

// `at` is the path from where the comparison began, and `skip` holds whole paths of that kind. A
// skipped storage takes its subtree with it, because it is never opened.
void ExpectTree(IStorage* storage, const CfbBuilder& model, uint32_t id,
                const std::vector<std::vector<std::u16string>>& skip, std::vector<std::u16string> at) {
    auto skipped = [&](const std::vector<std::u16string>& p) { return std::find(skip.begin(), skip.end(), p) != skip.end(); };
    std::vector<uint32_t> kids = model.At(id).children;
    // The model keeps children in its own order, while the listing follows the format's name
    // order, so positions match only after sorting.
    std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) { return NameLess(model.At(a).name, model.At(b).name); });
    HRESULT end = S_OK;
    const std::vector<Listed> listed = List(storage, &end);
    EXPECT_EQ(Hex(end), Hex(S_FALSE));
    std::vector<Listed> wanted;
    for (uint32_t k : kids) {
        std::vector<std::u16string> path = at;
        path.push_back(model.At(k).name);
        if (skipped(path)) continue;
        const Element& e = model.At(k);
        wanted.push_back({e.name, e.type == kTypeStream ? STGTY_STREAM : STGTY_STORAGE,
                          e.type == kTypeStream ? e.data.size() : 0, e.ctime, e.mtime});
    }
    std::vector<Listed> got;
    for (const Listed& l : listed) {
        std::vector<std::u16string> path = at;
        path.push_back(l.name);
        if (!skipped(path)) got.push_back(l);
    }
    // Must stop here on a mismatch, as the loop below indexes both lists by one counter. It leaves
    // only this level; a calling ExpectTree goes on with its next child.
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(platform::ToNarrow(wanted[i].name));
        EXPECT_EQ(got[i].name, wanted[i].name);
        EXPECT_EQ(got[i].type, wanted[i].type);
        EXPECT_EQ(got[i].size, wanted[i].size);
        EXPECT_EQ(got[i].ctime, wanted[i].ctime);
        EXPECT_EQ(got[i].mtime, wanted[i].mtime);
    }
    for (uint32_t k : kids) {
        const Element& e = model.At(k);
        std::vector<std::u16string> path = at;
        path.push_back(e.name);
        if (skipped(path)) continue;
        SCOPED_TRACE(platform::ToNarrow(e.name));
        STATSTG st{};
        if (e.type == kTypeStream) {
            ComPtr<IStream> stream;
            ASSERT_EQ(Hex(storage->OpenStream(e.name.c_str(), nullptr, kChildMode, 0, stream.Put())), Hex(S_OK));
            ASSERT_EQ(stream->Stat(&st, STATFLAG_DEFAULT), S_OK);
            EXPECT_EQ(std::u16string(st.pwcsName), e.name);
            CoTaskMemFree(st.pwcsName);
            EXPECT_EQ(st.type, STGTY_STREAM);
            EXPECT_EQ(st.cbSize.QuadPart, e.data.size());
            EXPECT_EQ(st.grfMode, kChildMode);
            HRESULT hr = S_OK;
            const std::vector<uint8_t> bytes = ReadAll(stream.Get(), &hr);
            EXPECT_EQ(hr, S_OK);
            // Compared as a bool so that a mismatch reports the two sizes instead of dumping
            // contents.
            EXPECT_TRUE(bytes == e.data) << "contents differ (" << bytes.size() << " bytes read of " << e.data.size() << ")";
        } else {
            ComPtr<IStorage> sub;
            ASSERT_EQ(Hex(storage->OpenStorage(e.name.c_str(), nullptr, kChildMode, nullptr, 0, sub.Put())), Hex(S_OK));
            ASSERT_EQ(sub->Stat(&st, STATFLAG_DEFAULT), S_OK);
            EXPECT_EQ(std::u16string(st.pwcsName), e.name);
            CoTaskMemFree(st.pwcsName);
            EXPECT_EQ(st.type, STGTY_STORAGE);
            EXPECT_EQ(FileTimeToU64(st.ctime), e.ctime);
            EXPECT_EQ(FileTimeToU64(st.mtime), e.mtime);
            EXPECT_TRUE(st.clsid == e.clsid);
            EXPECT_EQ(st.grfStateBits, e.stateBits);
            ExpectTree(sub.Get(), model, k, skip, path);
        }
    }
}

// Keeps its own stack of open storages and their enumerators, so deep nesting does not deepen the
// call stack. A failed open or read costs one element; a failed listing ends that level, and the
// walk resumes in its parent.
WalkResult Walk(IStorage* root) {
    WalkResult r;
    struct Level {
        ComPtr<IStorage> storage;
        ComPtr<IEnumSTATSTG> elements;
    };
    std::vector<Level> stack;
    std::vector<uint8_t> buf(64 * 1024);
    auto push = [&](ComPtr<IStorage> s) {
        // Counted before listing, so the root and storages that cannot be listed are included.
        ++r.storages;
        Level l{std::move(s), nullptr};
        if (FAILED(l.storage->EnumElements(0, nullptr, 0, l.elements.Put()))) {
            ++r.failedLists;
            return;
        }
        stack.push_back(std::move(l));
    };
    push(ComPtr<IStorage>::Share(root));
    while (!stack.empty()) {
        Level& top = stack.back();
        STATSTG st{};
        ULONG got = 0;
        HRESULT hr = top.elements->Next(1, &st, &got);
        if (FAILED(hr)) ++r.failedLists;
        if (FAILED(hr) || got == 0) {
            stack.pop_back();
            continue;
        }
        const std::u16string name = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        if (st.type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            if (FAILED(top.storage->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, sub.Put()))) {
                ++r.failedOpens;
                continue;
            }
            STATSTG own{};
            if (SUCCEEDED(sub->Stat(&own, STATFLAG_DEFAULT))) CoTaskMemFree(own.pwcsName);
            // Growing the stack can move its levels and leave `top` dangling, so the loop starts
            // over at once.
            push(std::move(sub));
            continue;
        }
        ++r.streams;
        ComPtr<IStream> stream;
        if (FAILED(top.storage->OpenStream(name.c_str(), nullptr, kChildMode, 0, stream.Put()))) {
            ++r.failedOpens;
            continue;
        }
        STATSTG own{};
        if (SUCCEEDED(stream->Stat(&own, STATFLAG_DEFAULT))) CoTaskMemFree(own.pwcsName);
        for (;;) {
            ULONG n = 0;
            hr = stream->Read(buf.data(), static_cast<ULONG>(buf.size()), &n);
            if (FAILED(hr)) {
                ++r.failedReads;
                break;
            }
            if (n == 0) break;
            r.bytes += n;
        }
    }
    return r;
}

// Not made to nest: the destructor sets -1, not the value that an outer object had set.
TaskMemFailAfter::TaskMemFailAfter(long n) { platform::SetTaskMemFailAfter(n); }
TaskMemFailAfter::~TaskMemFailAfter() { platform::SetTaskMemFailAfter(-1); }

std::string Hex(HRESULT hr) {
    // Ten characters and the terminator fit; the unsigned cast prints a failure such as
    // E_OUTOFMEMORY as 0x8007000E.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

}  // namespace cfbtest
