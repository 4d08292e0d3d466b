// `cat [--raw] FILE PATH`: an entry's contents (or, with --raw, the stream's bytes as stored) to
// standard output.
#include <cstdio>

#include "cli/commands.h"
#include "cli/follow_path.h"
#include "cli/util.h"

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
    if (args.raw) {
        hr = OpenChildStream(cur.Get(), parts.back(), stream);
        if (FAILED(hr)) {
            Error(file, shown + ": " + OpenFailure(cur.Get(), parts.back(), false, hr));
            return kFailed;
        }
    } else {
        // The contents, as extract writes them: the data after the entry's header.
        OpenedEntry o = OpenEntryNamed(cur.Get(), parts.back());
        if (!o.entry) {
            Error(file, shown + ": " + (o.stream ? "not a backup entry (" + o.why + "); --raw gives its bytes as stored" : o.why));
            return kFailed;
        }
        stream = std::move(o.entry);
    }
    static char buf[256 * 1024];
    for (;;) {
        ULONG got = 0;
        hr = stream->Read(buf, sizeof buf, &got);
        if (FAILED(hr)) {
            Error(file, shown + ": the stream cannot be read: " + Describe(hr));
            return kFailed;
        }
        if (got == 0) break;
        // A failed write is said once, by main, when standard output is closed.
        if (std::fwrite(buf, 1, got, stdout) != got || OutputFailed()) return kFailed;
    }
    return kOk;
}

}  // namespace cli
