// The one description of varnex-cli's command line: the program parses with it, and the
// build turns it into the manual page and the bash completion, so the three cannot drift apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace CLI {
class App;
}

namespace cli {

// Where the parsed command line lands.
struct Options {
    TreeArgs tree;
    CatArgs cat;
    LsArgs ls;
    ExtractArgs extract;
    CheckArgs check;
    VerifyArgs verify;
    FindArgs find;
    MountArgs mount;
};

struct ExitStatus {
    const char* code;  // "128+N" for a family of them
    const char* meaning;
};
// Every status the program ends with, in order.
const std::vector<ExitStatus>& ExitStatuses();

// The values of extract's --overwrite, the default first.
extern const char* const kOverwriteModes[5];

// How element paths inside a backup are written, in one paragraph.
extern const char* const kPathRule;
// How a PATH (extract, verify, ls) and --include and --exclude take patterns, in one paragraph.
extern const char* const kPatternRule;

// The program's name and version, as --version prints them.
std::string VersionText();

// The full description; every option and positional writes into `into`.
std::unique_ptr<CLI::App> MakeApp(Options& into);

// The backup file the command parsed by `app` (made by MakeApp) was given; empty when it was
// given none (verify --manifest) or the command line did not parse.
std::string GivenBackup(const CLI::App& app);

}  // namespace cli
