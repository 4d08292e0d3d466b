// varnex-cli: backup files from a terminal.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/util.h"

int main(int argc, char** argv) {
    cli::Options o;
    std::unique_ptr<CLI::App> app = cli::MakeApp(o);
    app->failure_message([](const CLI::App* top, const CLI::Error& e) {
        // Point at the help of the command that was being given, when there was one.
        std::string command = "COMMAND";
        for (const CLI::App* sub : top->get_subcommands()) command = sub->get_name();
        return "varnex-cli: " + std::string(e.what()) + "\nRun \"varnex-cli " + command +
               " --help\" for more information.\n";
    });
    if (argc <= 1) {
        // A bare name is most likely someone finding out what the tool does: the whole help,
        // still a usage error for scripts.
        std::fprintf(stderr, "varnex-cli: a command is required\n\n%s", app->help().c_str());
        return cli::kUsage;
    }
    std::string commands;
    bool known = false;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        commands += (commands.empty() ? "" : ", ") + sub->get_name();
        known = known || sub->get_name() == argv[1];
    }
    if (argv[1][0] != '-' && !known) {
        // The library would ask for a command as if none had been given.
        std::fprintf(stderr, "varnex-cli: \"%s\" is not a command; the commands are %s\nRun \"varnex-cli --help\" for more information.\n",
                     argv[1], commands.c_str());
        return cli::kUsage;
    }
    try {
        app->parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app->exit(e);
    } catch (const CLI::ParseError& e) {
        // Every mistake on the command line is one kind of failure, whatever the library calls it.
        app->exit(e);
        return cli::kUsage;
    }
    if (app->got_subcommand("tree")) return cli::Tree(o.tree);
    if (app->got_subcommand("cat")) return cli::Cat(o.cat);
    if (app->got_subcommand("ls")) return cli::Ls(o.ls);
    if (app->got_subcommand("extract")) {
        o.extract.overwrite = o.overwrite == "always";
        return cli::Extract(o.extract);
    }
    if (app->got_subcommand("verify")) {
        // The backup, or a manifest: one of the two.
        if (o.verify.manifest.empty() == o.verify.file.empty()) {
            std::fprintf(stderr, "varnex-cli: verify needs a backup FILE or --manifest FILE, not %s\nRun \"varnex-cli verify --help\" for more information.\n",
                         o.verify.file.empty() ? "neither" : "both");
            return cli::kUsage;
        }
        if (!o.verify.manifest.empty() && (o.verify.salvage || !o.verify.paths.empty())) {
            std::fprintf(stderr, "varnex-cli: verify --manifest takes no PATH and no --salvage\nRun \"varnex-cli verify --help\" for more information.\n");
            return cli::kUsage;
        }
        return cli::Verify(o.verify);
    }
    return cli::Check(o.check);
}
