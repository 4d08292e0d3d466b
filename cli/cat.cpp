// `cat [--raw] [--salvage] FILE PATH`: an entry's contents (or, with --raw, the stream's bytes as
// stored) to standard output.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "cli/commands.h"
#include "cli/follow_path.h"
#include "cli/util.h"
#include "compound/compound.h"
#include "storage/open_listed.h"

namespace cli {

int Cat(const CatArgs& args) {
    const std::string& file = args.file;
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    bool folder = false;
    const std::vector<std::u16string> parts = BackupPath(args.path, &folder);
    if (parts.empty()) {
        Error(file, "/: the root is a folder, not a stream");
        return kFailed;
    }
    const std::string shown = PrintablePath(parts, parts.size());
    ComPtr<IStorage> cur = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        ComPtr<IStorage> sub;
        HRESULT hr = OpenChildStorage(cur.Get(), parts[i], sub);
        if (FAILED(hr)) {
            Error(file, shown + ": " + FailureOnTheWay(parts, i, hr));
            return kFailed;
        }
        cur = std::move(sub);
    }
    if (folder) {
        // A "/" at the end names a folder.
        ComPtr<IStorage> sub;
        const HRESULT hr = OpenChildStorage(cur.Get(), parts.back(), sub);
        Error(file, shown + "/: " + (SUCCEEDED(hr) ? "a folder, not a stream" : OpenFailure(cur.Get(), parts.back(), true, hr)));
        return kFailed;
    }
    ComPtr<IStream> stream;
    HRESULT hr = S_OK;
    uint64_t left = UINT64_MAX;  // what is written: a salvage stops where the bytes end
    std::string missing;         // and then says how many are missing
    if (args.raw) {
        hr = OpenChildStream(cur.Get(), parts.back(), stream);
        // A salvage opens a stream refused for damage too.
        uint32_t entry = 0;
        if (args.salvage && hr == STG_E_DOCFILECORRUPT && SUCCEEDED(cfb::FindChildEntry(cur.Get(), parts.back(), entry))) {
            ComPtr<IStream> salvaged;
            if (SUCCEEDED(cfb::OpenSalvageStream(cur.Get(), entry, STGM_READ | STGM_SHARE_EXCLUSIVE, salvaged.Put()))) {
                stream = std::move(salvaged);
                hr = S_OK;
            }
        }
        if (FAILED(hr)) {
            Error(file, shown + ": " + OpenFailure(cur.Get(), parts.back(), false, hr));
            return kFailed;
        }
        cfb::StreamReach reach;
        if (args.salvage && SUCCEEDED(cfb::GetStreamReach(stream.Get(), reach)) && reach.Missing() > 0) {
            left = reach.readable;
            missing = std::to_string(reach.Missing()) + " of " + std::to_string(reach.size) + " bytes missing: " + reach.why;
        }
    } else {
        // The contents, as extract writes them: the data after the entry's header.
        OpenedEntry o = OpenEntryNamed(cur.Get(), parts.back(), args.salvage);
        if (!o.entry) {
            Error(file, shown + ": " + (o.stream ? "not a backup entry (" + o.why + "); --raw gives its bytes as stored" : o.why));
            return kFailed;
        }
        if (o.missing > 0) {
            const uint64_t size = o.stat.cbSize.QuadPart;
            left = size - o.missing;
            missing = std::to_string(o.missing) + " of " + std::to_string(size) + " bytes missing: " + o.missingWhy;
        }
        stream = std::move(o.entry);
    }
    static char buf[256 * 1024];
    while (left > 0) {
        ULONG got = 0;
        hr = stream->Read(buf, static_cast<ULONG>(std::min<uint64_t>(sizeof buf, left)), &got);
        if (FAILED(hr)) {
            Error(file, shown + ": the stream cannot be read: " + Describe(hr));
            return kFailed;
        }
        if (got == 0) break;
        left -= got;
        // A failed write is said once, by main, when standard output is closed.
        if (std::fwrite(buf, 1, got, stdout) != got || OutputFailed()) return kFailed;
    }
    if (!missing.empty()) {
        std::fflush(stdout);
        if (OutputFailed()) return kFailed;
        Error(file, shown + ": " + missing);
        return kFailed;
    }
    return kOk;
}

}  // namespace cli
