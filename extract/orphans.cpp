#include "extract/orphans.h"

#include "extract/folder_walk.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace restore {

std::set<std::u16string> LostFoundNamesAt(IStorage* root) {
    std::set<std::u16string> held;
    ComPtr<IEnumSTATSTG> elements;
    if (SUCCEEDED(root->EnumElements(0, nullptr, 0, elements.Put()))) {
        STATSTG st{};
        ULONG got = 0;
        while (elements->Next(1, &st, &got) == S_OK && got == 1) {
            std::u16string name;
            if (SUCCEEDED(storage::StoredName(elements.Get(), name)) && name.compare(0, 10, u"lost+found") == 0) held.insert(std::move(name));
            CoTaskMemFree(st.pwcsName);
        }
    }
    return held;
}

std::string LostFoundName(const std::set<std::u16string>& heldAtTop, const std::function<bool(const std::string&)>& usedAtTop) {
    std::string name = "lost+found";
    for (unsigned n = 1; heldAtTop.count(platform::ToWide(name)) || usedAtTop(name); ++n) name = "lost+found." + std::to_string(n);
    return name;
}

void VisitOrphans(IStorage* root, const std::vector<cfb::OrphanEntry>& orphans, ZeroUnits zeroUnits, long nameMax,
                  const std::function<std::string(std::u16string_view)>& printName, const storage::Describer& describe,
                  IOrphanVisitor& visitor) {
    for (const cfb::OrphanEntry& orphan : orphans) {
        if (visitor.Stopped()) break;
        const std::u16string prefix = OrphanPrefix(orphan.entry);
        const std::string path = OrphanPath(orphan.entry, printName ? printName(orphan.name) : platform::ToNarrow(orphan.name));
        if (!orphan.problem.empty()) {
            visitor.Unsound(orphan, path);
            continue;
        }
        if (orphan.storage) {
            ComPtr<IStorage> folder;
            const HRESULT opened = cfb::OpenEntryStorage(root, orphan.entry, STGM_READ | STGM_SHARE_EXCLUSIVE, folder.Put());
            if (FAILED(opened)) visitor.FolderFailed(path, opened);
            else visitor.Folder(std::move(folder), DiskName(orphan.name, zeroUnits, prefix, nameMax), path);
            continue;
        }
        storage::OpenedEntry o = storage::OpenEntry(root, orphan.entry, describe);
        visitor.Entry(o, orphan, prefix, path);
    }
}

void TreeRestore::RestoreOrphans(IStorage* root, FolderCtx& top) {
    std::vector<cfb::OrphanEntry> orphans;
    const HRESULT hr = cfb::ListOrphans(root, orphans);
    if (FAILED(hr)) {
        Problem("/", "the entries no folder lists cannot be looked for: " + m_naming.Describe(hr));
        return;
    }
    if (orphans.empty() || Stopped()) return;

    // The folder's name, unless the backup holds that name at its top (as an element, or as an
    // entry restored there in this run): then the first free "lost+found.N".
    const std::string lostName =
        LostFoundName(LostFoundNamesAt(root), [this](const std::string& name) { return m_claims.UsedAtTop(name); });

    // Gone through also when the folder could not be made (a file of its name is in the way), so
    // that each orphan lost with it counts.
    FolderCtx lost;
    EnterFolder(top, platform::ToWide(lostName), lostName, lost, false);
    class Restorer final : public IOrphanVisitor {
    public:
        Restorer(TreeRestore& run, FolderCtx& lost) : m_run(run), m_lost(lost) {}
        bool Stopped() override { return m_run.Stopped(); }
        void Unsound(const cfb::OrphanEntry& orphan, const std::string& path) override {
            EntryOutcome out;
            out.kind = Kind::StatFailed;
            out.path = path;
            out.message = orphan.problem;
            out.text = "not restored from the entries no folder lists: " + orphan.problem;
            m_run.Done(out, m_lost, orphan.size);
        }
        void Folder(ComPtr<IStorage> folder, const std::u16string& name, const std::string& path) override {
            FolderCtx child;
            m_run.EnterFolder(m_lost, name, path, child, true, folder.Get());
            // Walked also when it could not be made, so that each entry lost with it counts.
            storage::Walk(std::move(folder), path, std::move(child), m_run, m_run.m_naming);
        }
        void FolderFailed(const std::string& path, HRESULT hr) override {
            m_run.Problem(path, "cannot open the folder: " + m_run.m_naming.Describe(hr));
        }
        void Entry(OpenedEntry& opened, const cfb::OrphanEntry& orphan, const std::u16string& prefix, const std::string& path) override {
            m_run.RestoreOpened(opened, m_lost, orphan.name, path, true, prefix);
        }

    private:
        TreeRestore& m_run;
        FolderCtx& m_lost;
    } restorer(*this, lost);
    VisitOrphans(root, orphans, m_policy.zeroUnits, NameMaxOf(lost), m_policy.printName, m_policy.describe, restorer);
    // A folder that could not be made counts by the entries lost with it, if it held any.
    if (lost.failedTop && *lost.lost > 0) --m_counts.failed;
}

}  // namespace restore
