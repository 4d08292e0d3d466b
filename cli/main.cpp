// varnex-cli: backup files from a terminal.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/util.h"

namespace {

constexpr const char* kPathHelp =
    "Paths inside a backup are element names joined by \"/\"; the root is \"\" or \"/\". Inside a name, "
    "\"\\/\" stands for \"/\" and \"\\\\\" for a backslash, as every path the tool prints is written.";
constexpr const char* kExitHelp =
    "Exit status: 0 success, 1 some elements failed or were not restored, 2 bad usage, 3 not a readable "
    "compound file, 130 or 143 interrupted (extract).";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"varnex-cli: lists, checks and restores backup files kept as compound files (.stg).", "varnex-cli"};
    app.footer(std::string(kPathHelp) + "\n" + kExitHelp);
    app.require_subcommand(1);
    app.fallthrough(false);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "varnex-cli: " + std::string(e.what()) + "\nRun \"varnex-cli COMMAND --help\" for more information.\n";
    });

    cli::TreeArgs tree;
    CLI::App* treeCmd = app.add_subcommand("tree", "every folder and stream, indented by depth, with sizes");
    treeCmd->add_option("FILE", tree.file, "the backup file")->required();

    cli::CatArgs cat;
    CLI::App* catCmd = app.add_subcommand("cat", "a stream's raw bytes to standard output");
    catCmd->add_option("FILE", cat.file, "the backup file")->required();
    catCmd->add_option("PATH", cat.path, "the stream, names joined by \"/\"")->required();

    cli::LsArgs ls;
    CLI::App* lsCmd = app.add_subcommand("ls", "the folders and backup entries of one folder");
    lsCmd->add_flag("--json", ls.json, "one JSON object a line");
    lsCmd->add_option("FILE", ls.file, "the backup file")->required();
    lsCmd->add_option("FOLDER", ls.folder, "the folder (default: the root)");

    cli::ExtractArgs extract;
    std::string overwrite = "never";
    CLI::App* extractCmd =
        app.add_subcommand("extract", "restore entries as files, folders as directories (a folder with all below it)");
    extractCmd->add_option("FILE", extract.file, "the backup file")->required();
    extractCmd->add_option("PATH", extract.paths, "folders and entries to restore (default: everything)");
    extractCmd->add_option("-C,--directory", extract.dir, "where to restore (made when missing; default: .)");
    extractCmd->add_option("--overwrite", overwrite, "replace existing files (always) or not (never, the default)")
        ->check(CLI::IsMember({"never", "always"}));
    extractCmd->add_flag("--no-times", extract.noTimes, "do not restore modification times");
    extractCmd->add_flag("--salvage", extract.salvage,
                         "also restore streams whose header is sound but for its time, without the time");
    extractCmd->add_flag("--quiet", extract.quiet, "no progress, no summary, no line per skipped stream");

    cli::CheckArgs check;
    CLI::App* checkCmd = app.add_subcommand("check", "read the whole backup and print one line per problem");
    checkCmd->add_flag("--quiet", check.quiet, "no progress, no summary");
    checkCmd->add_option("FILE", check.file, "the backup file")->required();

    for (CLI::App* sub : {treeCmd, catCmd, lsCmd, extractCmd, checkCmd}) sub->footer(kPathHelp);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Every mistake on the command line is one kind of failure, whatever the library calls it.
        app.exit(e);
        return cli::kUsage;
    }
    if (*treeCmd) return cli::Tree(tree);
    if (*catCmd) return cli::Cat(cat);
    if (*lsCmd) return cli::Ls(ls);
    if (*extractCmd) {
        extract.overwrite = overwrite == "always";
        return cli::Extract(extract);
    }
    return cli::Check(check);
}
