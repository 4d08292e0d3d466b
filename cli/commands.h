#pragma once

#include <string>
#include <vector>

namespace cli {

// Each command's arguments, as the command line gave them (parsed and checked in main.cpp).
struct TreeArgs {
    std::string file;
};
struct CatArgs {
    std::string file, path;
    bool raw = false;  // the stream's bytes as stored, header included
    bool salvage = false;  // the bytes that exist of a damaged stream, then how many are missing
};
struct LsArgs {
    std::string file, folder;
    bool json = false;
    bool paths = false;  // each element's printed path alone
};
struct ExtractArgs {
    std::string file, dir = ".";
    std::vector<std::string> paths;
    std::string overwrite = "never";  // never, skip, rename, newer or always
    bool noTimes = false, quiet = false, salvage = false;
    bool verbose = false;  // a line for each file written
    bool dryRun = false;   // nothing written: what would be, and what would be refused
    std::vector<std::string> include, exclude;  // patterns narrowing what is restored
    std::string manifest;  // --manifest: one JSON line per element handled, written here
    unsigned jobs = 0;     // --jobs: threads that write files, or hash for the manifest (0: one a processor)
    bool orphans = false;  // also the entries no folder lists, into DIR/lost+found
};
struct VerifyArgs {
    std::string file, dir = ".";
    std::vector<std::string> paths;
    std::string manifest;  // compare with this manifest instead of a backup
    bool noTimes = false, salvage = false, extra = false;
    bool orphans = false;  // also DIR/lost+found against the entries no folder lists
    std::vector<std::string> include, exclude;  // patterns narrowing what is compared
};
struct FindArgs {
    std::string file, path;
    std::string name;          // a pattern over the element's printed name
    std::string size;          // "+N" more than, "-N" less than, "N" exactly N bytes (k, M, G: 1024s)
    std::string newer, older;  // entries whose time is after (before) a date
    std::string type;          // entries whose name ends in ".EXT" (without regard to case)
    bool json = false, nul = false;
};
struct MountArgs {
    std::string file, dir;
    bool raw = false, salvage = false, orphans = false, background = false;
};
struct CheckArgs {
    std::string file;
    bool quiet = false;
    bool json = false;
};

int Tree(const TreeArgs& args);
int Cat(const CatArgs& args);
int Ls(const LsArgs& args);
int Extract(const ExtractArgs& args);
int Check(const CheckArgs& args);
int Verify(const VerifyArgs& args);
int Find(const FindArgs& args);
int Mount(const MountArgs& args);

}  // namespace cli
