#include "cli/util.h"

#include <cstdint>
#include <cstdio>

#include "compound/compound.h"
#include "platform/text.h"

namespace cli {

std::vector<std::u16string> SplitPath(const std::string& path) {
    std::vector<std::u16string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            parts.push_back(platform::ToWide(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(platform::ToWide(cur));
    return parts;
}

std::string Printable(std::u16string_view name) {
    std::string narrow = platform::ToNarrow(name);
    std::string out;
    for (unsigned char c : narrow) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Describe(HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (0x%08X)", static_cast<unsigned>(hr));
    return std::string(StatusText(hr)) + buf;
}

void Error(const std::string& file, const std::string& message) {
    std::fprintf(stderr, "varnex-cli: %s: %s\n", file.c_str(), message.c_str());
}

bool OpenRoot(const std::string& file, ComPtr<IStorage>& root) {
    std::string why;
    HRESULT hr = cfb::OpenStorageFile(file, STGM_READ | STGM_SHARE_DENY_WRITE, root.Put(), &why);
    if (FAILED(hr)) {
        // Files that are missing or cannot be opened at all are said plainly; for the rest, what
        // kind of failure it is and then the detail.
        std::string text;
        if (hr == STG_E_FILENOTFOUND || hr == STG_E_ACCESSDENIED || hr == STG_E_READFAULT) text = why.empty() ? StatusText(hr) : why;
        else text = std::string(hr == STG_E_FILEALREADYEXISTS ? "not a compound file" : StatusText(hr)) + (why.empty() ? "" : ": " + why);
        Error(file, text);
        return false;
    }
    return true;
}

}  // namespace cli

namespace cli {

std::vector<std::u16string> BackupPath(const std::string& path) {
    if (path.empty() || path == "/") return {};
    std::vector<std::u16string> parts = SplitPath(path[0] == '/' ? path.substr(1) : path);
    return parts;
}

namespace {
// Opens folder after folder; on failure says how many levels were found.
ComPtr<IStorage> Descend(ComPtr<IStorage> cur, const std::vector<std::u16string>& parts, std::size_t count,
                         std::size_t& reached, HRESULT& hr) {
    hr = S_OK;
    for (reached = 0; reached < count; ++reached) {
        ComPtr<IStorage> sub;
        hr = cur->OpenStorage(parts[reached].c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.Put());
        if (FAILED(hr)) return nullptr;
        cur = std::move(sub);
    }
    return cur;
}
}  // namespace

ComPtr<IStorage> FindFolder(ComPtr<IStorage> root, const std::vector<std::u16string>& parts, std::size_t count) {
    std::size_t reached = 0;
    HRESULT hr = S_OK;
    return Descend(std::move(root), parts, count, reached, hr);
}

ComPtr<IStorage> OpenFolderPath(const std::string& file, ComPtr<IStorage> root, const std::vector<std::u16string>& parts,
                                std::size_t count) {
    std::size_t reached = 0;
    HRESULT hr = S_OK;
    ComPtr<IStorage> folder = Descend(std::move(root), parts, count, reached, hr);
    if (!folder) Error(file, "no folder \"" + PrintablePath(parts, reached + 1) + "\": " + Describe(hr));
    return folder;
}

std::string PrintablePath(const std::vector<std::u16string>& parts, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += '/';
        s += Printable(parts[i]);
    }
    return s;
}

std::string AttributeLetters(uint32_t a) {
    std::string s;
    s += (a & 0x01) ? 'R' : '-';
    s += (a & 0x02) ? 'H' : '-';
    s += (a & 0x04) ? 'S' : '-';
    s += (a & 0x20) ? 'A' : '-';
    return s;
}

}  // namespace cli
