// varnex-cli: backup files from a terminal.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/util.h"

namespace {
void Usage() {
    std::fprintf(stderr,
                 "usage: varnex-cli COMMAND ARGS...\n"
                 "  tree FILE        every folder and stream, indented by depth, with sizes\n"
                 "  cat FILE PATH    a stream's raw bytes to standard output (PATH: names joined by \"/\")\n"
                 "  ls [--json] FILE [FOLDER]\n"
                 "                   the folders and backup entries of one folder\n"
                 "  extract FILE [-C DIR] [--overwrite=never|always] [--no-times] [--quiet] [PATH...]\n"
                 "                   restore entries (a folder with all below it; no PATH: everything)\n"
                 "  check [--quiet] FILE\n"
                 "                   read the whole backup and print one line per problem\n"
                 "Paths inside a backup are element names joined by \"/\"; the root is \"\" or \"/\".\n"
                 "Exit status: 0 success, 1 some elements failed, 2 bad usage, 3 not a readable compound file.\n");
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return cli::kUsage;
    }
    const std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "tree") return cli::Tree(args);
    if (cmd == "cat") return cli::Cat(args);
    if (cmd == "ls") return cli::Ls(args);
    if (cmd == "extract") return cli::Extract(args);
    if (cmd == "check") return cli::Check(args);
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        Usage();
        return cli::kOk;
    }
    std::fprintf(stderr, "varnex-cli: unknown command \"%s\"\n", cmd.c_str());
    Usage();
    return cli::kUsage;
}
