#include "cli/patterns.h"

#include <fnmatch.h>

#include "cli/follow_path.h"
#include "cli/util.h"

namespace cli {

bool MatchesPath(const std::string& pattern, const std::string& path) {
    return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0;
}

namespace {

// One pattern of --include or --exclude against an element.
bool FilterMatches(std::string pattern, const std::string& path, const std::string& name, bool folder) {
    if (!pattern.empty() && pattern.back() == '/') {
        if (!folder) return false;
        pattern.pop_back();
    }
    if (!pattern.empty() && pattern.front() == '/') pattern.erase(0, 1);
    return pattern.find('/') == std::string::npos ? MatchesName(pattern, name) : MatchesPath(pattern, path);
}

// Whether one of `patterns` matches; notes in `matched` each that does, so that one that matches
// nothing can be named.
bool AnyMatches(const std::vector<std::string>& patterns, std::vector<bool>& matched, const std::string& path,
                const std::string& name, bool folder) {
    matched.resize(patterns.size());
    bool any = false;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (FilterMatches(patterns[i], path, name, folder)) matched[i] = any = true;
    return any;
}

// Does the PATH name an element as it is written?
bool Names(const ComPtr<IStorage>& root, const std::string& arg) {
    bool wantFolder = false;
    const std::vector<std::u16string> parts = BackupPath(arg, &wantFolder);
    if (parts.empty()) return true;
    ComPtr<IStorage> parent = FindFolder(root, parts, parts.size() - 1);
    if (!parent) return false;
    ComPtr<IStorage> folder;
    if (SUCCEEDED(OpenChildStorage(parent.Get(), parts.back(), folder))) return true;
    ComPtr<IStream> stream;
    return !wantFolder && SUCCEEDED(OpenChildStream(parent.Get(), parts.back(), stream));
}

// The elements a pattern matches, found by walking no deeper than the pattern reaches; a folder
// that matches is taken whole, not walked for more.
struct Expand {
    std::string pattern;
    bool foldersOnly = false;
    std::size_t depth = 1;  // how many names deep the pattern reaches
    std::vector<std::string>* out;
    bool Storage(Frame<std::size_t>& parent, const Element& e, std::size_t& child) {
        if (MatchesPath(pattern, e.path)) {
            out->push_back(e.path + "/");
            return false;
        }
        child = parent.ctx + 1;
        return child < depth;
    }
    void Stream(Frame<std::size_t>&, const Element& e) {
        if (!foldersOnly && MatchesPath(pattern, e.path)) out->push_back(e.path);
    }
    void Error(const std::string& path, const std::string&) { out->push_back(path + "/"); }
    void Leave(Frame<std::size_t>&) {}
};

// What the filters keep below one folder: each folder of the walk has a node, which is given to
// its parent whole when nothing below it was left out, and otherwise as what it kept.
struct Narrow {
    const Filters& filters;
    struct Node {
        std::string path;
        std::size_t parent;
        bool included;       // an include matched it or a folder above it (or there are none)
        bool whole = true;   // nothing below it was left out
        bool kept = false;   // something below it is kept
        std::vector<std::string> picked;
    };
    std::vector<Node> nodes;
    std::vector<std::string> result;
    std::vector<std::string> narrowed;

    static std::string NameOf(const Element& e) { return Printable(e.name); }
    bool Storage(Frame<std::size_t>& parent, const Element& e, std::size_t& child) {
        const std::string name = NameOf(e);
        Node& p = nodes[parent.ctx];
        // Asked also below a folder that is in already, and of what an exclude leaves out: an
        // include that matches only there still matches something.
        const bool own = filters.Included(e.path, name, true);
        if (filters.Excluded(e.path, name, true)) {
            p.whole = false;
            return false;
        }
        const bool included = p.included || own;
        child = nodes.size();
        nodes.push_back(Node{e.path, parent.ctx, included, true, false, {}});
        return true;
    }
    void Stream(Frame<std::size_t>& parent, const Element& e) {
        const std::string name = NameOf(e);
        Node& p = nodes[parent.ctx];
        const bool own = filters.Included(e.path, name, false);  // asked also of what is excluded
        if (!filters.Excluded(e.path, name, false) && (own || p.included)) {
            p.picked.push_back(e.path);
            p.kept = true;
        } else {
            p.whole = false;
        }
    }
    // A folder that cannot be listed is kept, for the command to meet and report.
    void Error(const std::string& path, const std::string&) { result.push_back(path + "/"); }
    void Leave(Frame<std::size_t>& frame) {
        Node& n = nodes[frame.ctx];
        const bool whole = n.whole && (n.included || n.kept);
        if (!whole && n.kept) narrowed.push_back(n.path);
        if (n.parent == kTop) {
            if (whole) result.push_back(n.path + "/");
            else for (std::string& p : n.picked) result.push_back(std::move(p));
            return;
        }
        Node& p = nodes[n.parent];
        if (whole) {
            p.picked.push_back(n.path + "/");
            p.kept = true;
            return;
        }
        p.whole = false;
        p.kept = p.kept || n.kept;
        for (std::string& s : n.picked) p.picked.push_back(std::move(s));
        n.picked.clear();
        n.picked.shrink_to_fit();
    }
    static constexpr std::size_t kTop = static_cast<std::size_t>(-1);
};

}  // namespace

bool Filters::Excluded(const std::string& path, const std::string& name, bool folder) const {
    return AnyMatches(exclude, excludeMatched, path, name, folder);
}

bool Filters::Included(const std::string& path, const std::string& name, bool folder) const {
    return include.empty() || AnyMatches(include, includeMatched, path, name, folder);
}

Selection Resolve(const std::string& file, const ComPtr<IStorage>& root, const std::vector<std::string>& args, const Filters& filters) {
    Selection s;
    std::vector<std::string> named;
    for (const std::string& arg : args.empty() ? std::vector<std::string>{""} : args) {
        if (!IsPattern(arg) || Names(root, arg)) {
            named.push_back(arg);
            continue;
        }
        Expand x;
        x.pattern = arg;
        while (!x.pattern.empty() && x.pattern.front() == '/') x.pattern.erase(0, 1);
        if (!x.pattern.empty() && x.pattern.back() == '/') {
            x.foldersOnly = true;
            x.pattern.pop_back();
        }
        for (char c : x.pattern) x.depth += c == '/';
        const std::size_t before = named.size();
        x.out = &named;
        WalkPrinted(root, std::string(), std::size_t{0}, x);
        if (named.size() == before) {
            Error(file, arg + ": nothing in the backup matches the pattern");
            s.unmatched = true;
        }
    }
    if (!filters.Any()) {
        s.paths = std::move(named);
        return s;
    }
    for (const std::string& p : named) {
        bool wantFolder = false;
        const std::vector<std::u16string> parts = BackupPath(p, &wantFolder);
        const std::string shown = PrintablePath(parts, parts.size());
        ComPtr<IStorage> folder = FindFolder(root, parts, parts.size());
        if (!folder) {
            // An entry (or what is not there, for the command to say): kept when the filters keep it.
            const std::string name = parts.empty() ? std::string() : Printable(parts.back());
            if (wantFolder || (!filters.Excluded(shown, name, false) && filters.Included(shown, name, false))) s.paths.push_back(p);
            continue;
        }
        Narrow n{filters, {}, {}, {}};
        n.nodes.push_back(Narrow::Node{shown, Narrow::kTop, parts.empty() ? filters.include.empty() : filters.Included(shown, Printable(parts.back()), true), true, false, {}});
        WalkPrinted(folder, shown, std::size_t{0}, n);
        for (std::string& kept : n.result) s.paths.push_back(std::move(kept));
        for (std::string& narrowed : n.narrowed) s.narrowed.push_back(std::move(narrowed));
    }
    // An --exclude that matches nothing is named as an --include is: it is as likely a pattern
    // mistyped, and what the user meant to leave out would be restored or compared unsaid.
    auto unmatched = [&](const std::vector<std::string>& patterns, std::vector<bool>& matched, const char* option) {
        matched.resize(patterns.size());
        for (std::size_t i = 0; i < patterns.size(); ++i)
            if (!matched[i]) {
                Error(file, patterns[i] + ": nothing in the backup matches the " + option + " pattern");
                s.unmatched = true;
            }
    };
    unmatched(filters.include, filters.includeMatched, "--include");
    unmatched(filters.exclude, filters.excludeMatched, "--exclude");
    return s;
}

}  // namespace cli
