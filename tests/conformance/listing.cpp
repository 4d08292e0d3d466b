// varnex-conf-listing: what our reader makes of a compound file, in the JSON shape of the corpus
// listings in expected/, so that the two can be compared field by field. Only the public storage
// interfaces are used, the way any client of the library sees a file.
//
//   varnex-conf-listing FILE                 listing on stdout (exit 0; 3 when the file is refused)
//   varnex-conf-listing --cat FILE NAME...   the bytes of the stream at that path, one name per
//                                            argument (exit 3 when it cannot be read)
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 3;
constexpr int kExitUsage = 64;

constexpr DWORD kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, static_cast<uint32_t>(hr));
    return buf;
}

// JSON string as Python's json.dumps(ensure_ascii=True) writes it, one \u escape per UTF-16 unit,
// so lone surrogates survive as they do in the reference listings.
std::string JsonString(std::u16string_view s) {
    std::string out = "\"";
    for (char16_t c : s) {
        switch (c) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        case u'\b': out += "\\b"; break;
        case u'\f': out += "\\f"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            }
        }
    }
    return out + "\"";
}

std::string JsonString(const std::string& utf8) { return JsonString(platform::ToWide(utf8)); }

std::string JsonPath(const std::vector<std::u16string>& path) {
    std::string out = "[";
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? ", " : "") + JsonString(path[i]);
    return out + "]";
}

struct StreamResult {
    uint64_t length = 0;
    std::string sha256;
    std::string error;  // empty when the whole stream was read
    uint64_t shortAt = UINT64_MAX;
};

// Reads a stream to its end in chunks of mixed sizes, so that reads start and stop inside
// sectors, at their edges and across runs of the chain, as callers' buffers do.
StreamResult ReadAll(IStream* stream, std::FILE* copyTo) {
    static constexpr ULONG kChunks[] = {1, 63, 64, 511, 4097, 65536, 1u << 20, 4096, 512};
    // One buffer for the whole listing: a fresh megabyte per stream dominates the run on files
    // of thousands of small streams, badly so under the sanitizers.
    static std::vector<uint8_t> buf(1u << 20);
    platform::Sha256 sha;
    StreamResult r;
    for (std::size_t i = 0;; ++i) {
        const ULONG want = kChunks[i % std::size(kChunks)];
        ULONG got = 0;
        HRESULT hr = stream->Read(buf.data(), want, &got);
        if (FAILED(hr)) {
            r.error = "Read failed with " + Hex(hr) + " at byte " + std::to_string(r.length);
            break;
        }
        if (got > want) {
            r.error = "Read reported " + std::to_string(got) + " bytes for a request of " + std::to_string(want);
            break;
        }
        if (got == 0) break;
        if (r.shortAt != UINT64_MAX) {
            // A short read tells the caller the stream has ended; more bytes after it would be lost.
            r.error = "Read gave fewer bytes than asked at byte " + std::to_string(r.shortAt) + " before the end";
            break;
        }
        if (got < want) r.shortAt = r.length + got;
        sha.Update(buf.data(), got);
        if (copyTo) std::fwrite(buf.data(), 1, got, copyTo);
        r.length += got;
    }
    r.sha256 = sha.HexDigest();
    return r;
}

class Lister {
public:
    explicit Lister(std::string file) : m_file(std::move(file)) {}

    int Run() {
        ComPtr<IStorage> root;
        std::string why;
        HRESULT hr = cfb::OpenStorageFile(m_file, STGM_READ | STGM_SHARE_DENY_WRITE, root.Put(), &why);
        if (FAILED(hr)) {
            std::printf("{\"file\": %s, \"error\": {\"hr\": \"%s\", \"message\": %s}}\n", JsonString(m_file).c_str(),
                        Hex(hr).c_str(), JsonString(why).c_str());
            return kExitRefused;
        }
        STATSTG st{};
        uint64_t rootMtime = 0;
        hr = root->Stat(&st, STATFLAG_NONAME);
        if (FAILED(hr))
            Problem({}, "Stat of the root failed with " + Hex(hr));
        else
            rootMtime = FileTimeToU64(st.mtime);

        Walk(root);

        std::printf("{\"file\": %s, \"root\": {\"mtime\": %" PRIu64 "}, \"errors\": [", JsonString(m_file).c_str(),
                    rootMtime);
        for (std::size_t i = 0; i < m_errors.size(); ++i) std::printf("%s\n %s", i ? "," : "", m_errors[i].c_str());
        std::printf("], \"entries\": [");
        for (std::size_t i = 0; i < m_entries.size(); ++i) std::printf("%s\n %s", i ? "," : "", m_entries[i].c_str());
        std::printf("\n]}\n");
        return kExitOk;
    }

private:
    void Problem(const std::vector<std::u16string>& path, const std::string& what) {
        m_errors.push_back("{\"path\": " + JsonPath(path) + ", \"what\": " + JsonString(what) + "}");
    }

    // Depth-first with an explicit stack: nesting depth comes from the file.
    void Walk(const ComPtr<IStorage>& root) {
        struct Level {
            ComPtr<IStorage> storage;
            ComPtr<IEnumSTATSTG> elements;
            std::vector<std::u16string> path;
            std::vector<STATSTG> batch;
            std::size_t next = 0;
        };
        std::vector<Level> stack;
        auto push = [&](ComPtr<IStorage> s, std::vector<std::u16string> path) {
            Level l{std::move(s), nullptr, std::move(path), {}, 0};
            HRESULT hr = l.storage->EnumElements(0, nullptr, 0, l.elements.Put());
            if (FAILED(hr)) {
                Problem(l.path, "EnumElements failed with " + Hex(hr));
                return;
            }
            stack.push_back(std::move(l));
        };
        push(root, {});
        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.next == top.batch.size()) {
                // Several at a time, as clients that fill a list do.
                top.batch.assign(7, STATSTG{});
                top.next = 0;
                ULONG got = 0;
                HRESULT hr = top.elements->Next(7, top.batch.data(), &got);
                if (FAILED(hr)) Problem(top.path, "Next failed with " + Hex(hr));
                top.batch.resize(FAILED(hr) ? 0 : got);
                if (top.batch.empty()) {
                    stack.pop_back();
                    continue;
                }
            }
            STATSTG st = top.batch[top.next++];
            std::u16string name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
            CoTaskMemFree(st.pwcsName);
            std::vector<std::u16string> path = top.path;
            path.push_back(name);
            const uint64_t mtime = FileTimeToU64(st.mtime);
            if (st.type == STGTY_STORAGE) {
                m_entries.push_back(Entry(path, "storage", st.cbSize.QuadPart, mtime, ""));
                ComPtr<IStorage> sub;
                HRESULT hr = top.storage->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, sub.Put());
                if (FAILED(hr)) {
                    Problem(path, "OpenStorage failed with " + Hex(hr));
                    continue;
                }
                push(std::move(sub), std::move(path));  // `top` is invalid from here on
            } else if (st.type == STGTY_STREAM) {
                m_entries.push_back(Entry(path, "stream", st.cbSize.QuadPart, mtime, StreamFields(top.storage, path, st)));
            } else {
                m_entries.push_back(Entry(path, "unknown", st.cbSize.QuadPart, mtime, ", \"entry_type\": " + std::to_string(st.type)));
            }
        }
    }

    std::string StreamFields(const ComPtr<IStorage>& parent, const std::vector<std::u16string>& path, const STATSTG& listed) {
        ComPtr<IStream> stream;
        HRESULT hr = parent->OpenStream(path.back().c_str(), nullptr, kChildMode, 0, stream.Put());
        if (FAILED(hr)) return ", \"sha256\": null, \"read_error\": " + JsonString("OpenStream failed with " + Hex(hr));
        STATSTG st{};
        hr = stream->Stat(&st, STATFLAG_NONAME);
        if (FAILED(hr))
            Problem(path, "Stat of the stream failed with " + Hex(hr));
        else if (st.cbSize.QuadPart != listed.cbSize.QuadPart || FileTimeToU64(st.mtime) != FileTimeToU64(listed.mtime))
            Problem(path, "the open stream's Stat differs from its listing: size " + std::to_string(st.cbSize.QuadPart) +
                              " vs " + std::to_string(listed.cbSize.QuadPart));
        StreamResult r = ReadAll(stream.Get(), nullptr);
        if (!r.error.empty()) return ", \"sha256\": null, \"read_error\": " + JsonString(r.error);
        std::string out = ", \"sha256\": \"" + r.sha256 + "\"";
        if (r.length != listed.cbSize.QuadPart) out += ", \"read_length\": " + std::to_string(r.length);
        return out;
    }

    static std::string Entry(const std::vector<std::u16string>& path, const char* type, uint64_t size, uint64_t mtime,
                             const std::string& extra) {
        return "{\"path\": " + JsonPath(path) + ", \"type\": \"" + type + "\", \"size\": " + std::to_string(size) +
               extra + ", \"mtime\": " + std::to_string(mtime) + "}";
    }

    std::string m_file;
    std::vector<std::string> m_entries;
    std::vector<std::string> m_errors;
};

int Cat(const std::string& file, const std::vector<std::string>& names) {
    ComPtr<IStorage> storage;
    std::string why;
    HRESULT hr = cfb::OpenStorageFile(file, STGM_READ | STGM_SHARE_DENY_WRITE, storage.Put(), &why);
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s: cannot open (%s): %s\n", file.c_str(), Hex(hr).c_str(), why.c_str());
        return kExitRefused;
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        ComPtr<IStorage> sub;
        hr = storage->OpenStorage(platform::ToWide(names[i]).c_str(), nullptr, kChildMode, nullptr, 0, sub.Put());
        if (FAILED(hr)) {
            std::fprintf(stderr, "%s: OpenStorage %s failed with %s\n", file.c_str(), names[i].c_str(), Hex(hr).c_str());
            return kExitRefused;
        }
        storage = std::move(sub);
    }
    ComPtr<IStream> stream;
    hr = storage->OpenStream(platform::ToWide(names.back()).c_str(), nullptr, kChildMode, 0, stream.Put());
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s: OpenStream %s failed with %s\n", file.c_str(), names.back().c_str(), Hex(hr).c_str());
        return kExitRefused;
    }
    StreamResult r = ReadAll(stream.Get(), stdout);
    if (!r.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), r.error.c_str());
        return kExitRefused;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0].rfind("-", 0) != 0) return Lister(args[0]).Run();
    if (args.size() >= 3 && args[0] == "--cat") return Cat(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::fprintf(stderr, "usage: varnex-conf-listing FILE\n       varnex-conf-listing --cat FILE NAME...\n");
    return kExitUsage;
}
