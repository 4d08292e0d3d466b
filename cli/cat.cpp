// `cat FILE PATH [--salvage]`: a stream's raw bytes to standard output.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "cli/commands.h"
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
    HRESULT hr = OpenChildStream(cur.Get(), parts.back(), stream);
    // A salvage opens a stream refused for damage too, and stops where its bytes end.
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
    const bool cut = args.salvage && SUCCEEDED(cfb::GetStreamReach(stream.Get(), reach)) && reach.Missing() > 0;
    uint64_t left = cut ? reach.readable : UINT64_MAX;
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
    if (cut) {
        std::fflush(stdout);
        if (OutputFailed()) return kFailed;
        Error(file, shown + ": " + std::to_string(reach.Missing()) + " of " + std::to_string(reach.size) + " bytes missing: " + reach.why);
        return kFailed;
    }
    return kOk;
}

}  // namespace cli
