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
    bool orphans = false;  // also the entries no folder lists, into DIR/lost+found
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

}  // namespace cli
