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
};
struct LsArgs {
    std::string file, folder;
    bool json = false;
};
struct ExtractArgs {
    std::string file, dir = ".";
    std::vector<std::string> paths;
    bool overwrite = false;  // --overwrite=always
    bool noTimes = false, quiet = false, salvage = false;
    std::string manifest;  // --manifest: one JSON line per element handled, written here
    bool orphans = false;  // also the entries no folder lists, into DIR/lost+found
};
struct VerifyArgs {
    std::string file, dir = ".";
    std::vector<std::string> paths;
    std::string manifest;  // compare with this manifest instead of a backup
    bool noTimes = false, salvage = false, extra = false;
    bool orphans = false;  // also DIR/lost+found against the entries no folder lists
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
int Mount(const MountArgs& args);

}  // namespace cli
