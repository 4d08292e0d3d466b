// `cat FILE PATH`: a stream's raw bytes to standard output.
#include <cstdio>

#include "cli/commands.h"
#include "cli/util.h"

namespace cli {

int Cat(const CatArgs& args) {
    const std::string& file = args.file;
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    bool folder = false;
    const std::vector<std::u16string> parts = BackupPath(args.path, &folder);
    // The root has no last part, and everything below relies on parts.back() existing.
    if (parts.empty()) {
        Error(file, "/: the root is a folder, not a stream");
        return kFailed;
    }
    const std::string shown = PrintablePath(parts, parts.size());
    ComPtr<IStorage> cur = root;
    // Stops one short of the end: for the parts a, b, c it opens the folders a and b, and leaves c
    // to be opened as a stream.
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
        // Opened only to choose the message; the command fails whether or not such a folder
        // exists.
        const HRESULT hr = OpenChildStorage(cur.Get(), parts.back(), sub);
        Error(file, shown + "/: " + (SUCCEEDED(hr) ? "a folder, not a stream" : OpenFailure(cur.Get(), parts.back(), true, hr)));
        return kFailed;
    }
    ComPtr<IStream> stream;
    HRESULT hr = OpenChildStream(cur.Get(), parts.back(), stream);
    if (FAILED(hr)) {
        Error(file, shown + ": " + OpenFailure(cur.Get(), parts.back(), false, hr));
        return kFailed;
    }
    // Static keeps 256 KiB off the stack, but all calls share the one buffer, so two must not run
    // at once.
    static char buf[256 * 1024];
    for (;;) {
        ULONG got = 0;
        // Bytes written before a failed read stay in the output, so kFailed can follow a partial
        // copy.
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
