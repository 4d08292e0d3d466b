// Depth-first walk of a storage with an explicit stack, shared by the programs that go through a
// whole backup (the restore of a folder, varnex-cli's commands): nesting depth comes from the
// file, so it must not become recursion depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "platform/unknown.h"
#include "storage/open_listed.h"

namespace storage {

// Paths as element names joined by "/", and status codes in plain words. A program that prints
// them its own way gives the walk a naming of its own, with these two calls.
struct PlainNaming {
    std::string Path(const std::string& parent, std::u16string_view name) const {
        return parent.empty() ? platform::ToNarrow(name) : parent + "/" + platform::ToNarrow(name);
    }
    std::string Describe(HRESULT hr) const { return StatusText(hr); }
};

// One element as the walk hands it out; the name is owned here, not in task memory.
struct Element {
    std::u16string name;  // every stored unit, zero units included
    STATSTG stat{};  // pwcsName is null
    std::string path;  // printable path of the element, names joined by "/"
    // The folder's storage and enumerator, which has just listed this element: valid while the
    // visitor is given the element.
    IStorage* parent = nullptr;
    IEnumSTATSTG* listedBy = nullptr;

    // Opens the element's stream through the entry it was listed from, never by its name (which
    // another element of the folder may share).
    HRESULT OpenStream(ComPtr<IStream>& out) const { return OpenListedStream(parent, listedBy, name, out); }
};

// The stored name of the element the enumerator handed out last, every unit of it.
HRESULT StoredName(IEnumSTATSTG* elements, std::u16string& name);

// How deep folders are entered. Real backups stay far shallower; each level holds an open
// folder, and a crafted file with folders nested a hundred thousand deep would otherwise cost
// memory and open files in proportion to its depth.
constexpr std::size_t kMaxFolderDepth = 256;

template <class Ctx>
struct Frame {
    ComPtr<IStorage> storage;
    ComPtr<IEnumSTATSTG> elements;
    std::string path;
    Ctx ctx;
};

// Visitor:
//   bool Storage(Frame<Ctx>& parent, const Element& e, Ctx& childCtx): true to descend
//   void Stream(Frame<Ctx>& parent, const Element& e)
//   void Error(const std::string& path, const std::string& what)
//   void Leave(Frame<Ctx>& frame): once for every frame pushed, also when the walk stops early
//   bool Stopped() (optional): true to end the walk before the next element
// Naming: how paths and status codes are put in words for the visitor.
//   std::string Path(const std::string& parent, std::u16string_view name) const
//   std::string Describe(HRESULT hr) const
template <class Ctx, class Visitor, class Naming = PlainNaming>
void Walk(ComPtr<IStorage> start, std::string startPath, Ctx startCtx, Visitor& v, const Naming& naming = Naming{}) {
    std::vector<Frame<Ctx>> stack;
    auto push = [&](ComPtr<IStorage> storage, std::string path, Ctx ctx) {
        Frame<Ctx> f{std::move(storage), nullptr, std::move(path), std::move(ctx)};
        HRESULT hr = f.storage->EnumElements(0, nullptr, 0, f.elements.Put());
        if (FAILED(hr)) {
            v.Error(f.path, "cannot list the folder: " + naming.Describe(hr));
            v.Leave(f);
            return;
        }
        stack.push_back(std::move(f));
    };
    push(std::move(start), std::move(startPath), std::move(startCtx));
    while (!stack.empty()) {
        if constexpr (requires { v.Stopped(); }) {
            if (v.Stopped()) {
                // Every folder entered is left, innermost first, so that the visitor finishes
                // what it began in each (a folder made under a hidden name gets its real one).
                for (; !stack.empty(); stack.pop_back()) v.Leave(stack.back());
                return;
            }
        }
        Frame<Ctx>& top = stack.back();
        Element e;
        ULONG got = 0;
        HRESULT hr = top.elements->Next(1, &e.stat, &got);
        if (FAILED(hr))
            v.Error(top.path, hr == STG_E_DOCFILECORRUPT ? std::string("the folder's list of elements is damaged")
                                                         : "the folder cannot be read: " + naming.Describe(hr));
        if (FAILED(hr) || got == 0) {
            v.Leave(top);
            stack.pop_back();
            continue;
        }
        // The listed name ends at its first zero unit; the stored one is judged in full, so that
        // "a\0b" is neither taken for "a" nor merged with "a\0c".
        if (FAILED(StoredName(top.elements.Get(), e.name))) e.name = e.stat.pwcsName;
        CoTaskMemFree(e.stat.pwcsName);
        e.stat.pwcsName = nullptr;
        e.path = naming.Path(top.path, e.name);
        e.parent = top.storage.Get();
        e.listedBy = top.elements.Get();
        // Elements are opened through the entry just listed, not by name: a name may be shared
        // by several elements of the folder, or hold a zero unit that a name lookup stops at.
        if (e.stat.type == STGTY_STORAGE) {
            if (stack.size() > kMaxFolderDepth) {
                v.Error(e.path, "folders nested more than " + std::to_string(kMaxFolderDepth) + " deep are not entered");
                continue;
            }
            // Opened before the visitor sees it, so that a folder that cannot be read leaves
            // nothing behind.
            ComPtr<IStorage> sub;
            hr = OpenListedStorage(top.storage.Get(), top.elements.Get(), e.name, sub);
            if (FAILED(hr)) {
                v.Error(e.path, "cannot open the folder: " + naming.Describe(hr));
                continue;
            }
            Ctx child{};
            if (!v.Storage(top, e, child)) continue;
            push(std::move(sub), e.path, std::move(child));
        } else if (e.stat.type == STGTY_STREAM) {
            v.Stream(top, e);
        }
    }
}

// The visitor that counts what a walk will meet, for a progress display.
struct Tally {
    uint64_t bytes = 0, entries = 0;
    bool Storage(Frame<int>&, const Element&, int&) { return true; }
    void Stream(Frame<int>&, const Element& e) {
        bytes += e.stat.cbSize.QuadPart;
        ++entries;
    }
    void Error(const std::string&, const std::string&) {}
    void Leave(Frame<int>&) {}
};

// The entries and their bytes below `top` (its folders included).
inline Tally CountFolder(IStorage* top) {
    Tally tally;
    Walk(ComPtr<IStorage>::Share(top), std::string(), 0, tally);
    return tally;
}

}  // namespace storage
