// `cat FILE PATH`: a stream's raw bytes to standard output.
#include <cstdio>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/util.h"

namespace cli {

int Cat(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: varnex-cli cat FILE PATH\n");
        return kUsage;
    }
    const std::string& file = args[0];
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    std::vector<std::u16string> parts = SplitPath(args[1]);
    // A leading "/" names the root.
    if (parts.size() > 1 && parts.front().empty()) parts.erase(parts.begin());
    ComPtr<IStorage> cur = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        ComPtr<IStorage> sub;
        HRESULT hr = cur->OpenStorage(parts[i].c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.Put());
        if (FAILED(hr)) {
            Error(file, "no folder \"" + Printable(parts[i]) + "\" on the way to " + args[1] + ": " + Describe(hr));
            return kFailed;
        }
        cur = std::move(sub);
    }
    ComPtr<IStream> stream;
    HRESULT hr = cur->OpenStream(parts.back().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Put());
    if (FAILED(hr)) {
        Error(file, "cannot open stream " + args[1] + ": " + Describe(hr));
        return kFailed;
    }
    static char buf[256 * 1024];
    for (;;) {
        ULONG got = 0;
        hr = stream->Read(buf, sizeof buf, &got);
        if (FAILED(hr)) {
            Error(file, args[1] + ": " + Describe(hr));
            return kFailed;
        }
        if (got == 0) break;
        if (std::fwrite(buf, 1, got, stdout) != got) {
            std::fprintf(stderr, "varnex-cli: cannot write to standard output\n");
            return kFailed;
        }
    }
    return std::fflush(stdout) == 0 ? kOk : kFailed;
}

}  // namespace cli
