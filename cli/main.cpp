// varnex-cli: backup files from a terminal.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/util.h"

namespace {

// What the library lets through: "--overwrite=" with nothing after the "=" takes the next
// argument as its value, and a flag takes "=no" (or any word) as a value. Both are refused here,
// before parsing. Returns the complaint and the command it was given to, or an empty text.
std::string ValueProblem(const CLI::App& top, int argc, char** argv, std::string& command) {
    const CLI::App* app = &top;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (app == &top && arg[0] != '-') {
            // The first argument is known to be a command (main checks it before this); a word
            // after the program's own options that names none is the library's to refuse.
            try {
                app = top.get_subcommand(arg);
            } catch (const CLI::OptionNotFound&) {
                break;
            }
            command = arg;
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-') continue;
        const std::size_t eq = arg.find('=');
        const bool isLong = arg[1] == '-';
        // "-C DIR" and "--directory DIR" take the next argument; "-CDIR" does not.
        const std::string name = isLong ? arg.substr(0, eq) : arg.substr(0, 2);
        const CLI::Option* opt = app->get_option_no_throw(name);
        if (!opt && app == &top) continue;
        if (!opt) opt = top.get_option_no_throw(name);
        if (!opt) continue;  // the library says it is unknown
        const bool flag = opt->get_expected_max() == 0;
        if (isLong && eq != std::string::npos) {
            if (flag) return name + " takes no value";
            if (eq + 1 == arg.size()) return name + " needs a value";
        } else if (!flag && (isLong || arg.size() == 2)) {
            ++i;  // its value, whatever it looks like
        }
    }
    return {};
}

void Usage(const std::string& what, const std::string& command) {
    std::fprintf(stderr, "varnex-cli: %s\nRun \"varnex-cli %s--help\" for more information.\n", what.c_str(),
                 command.empty() ? "" : (command + " ").c_str());
}

// Runs the command; `backup` is set to the backup file it was given, for the messages of the end.
int Run(int argc, char** argv, cli::Options& o, std::string& backup) {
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
    std::string command;
    if (const std::string problem = ValueProblem(*app, argc, argv, command); !problem.empty()) {
        Usage(problem, command);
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
    backup = cli::GivenBackup(*app);
    if (app->got_subcommand("tree")) return cli::Tree(o.tree);
    if (app->got_subcommand("cat")) return cli::Cat(o.cat);
    if (app->got_subcommand("ls")) return cli::Ls(o.ls);
    if (app->got_subcommand("extract")) {
        o.extract.overwrite = o.overwrite == "always";
        return cli::Extract(o.extract);
    }
    if (app->got_subcommand("mount")) return cli::Mount(o.mount);
    if (app->got_subcommand("verify")) {
        // The backup, or a manifest: one of the two.
        if (o.verify.manifest.empty() == o.verify.file.empty()) {
            std::fprintf(stderr, "varnex-cli: verify needs a backup FILE or --manifest FILE, not %s\nRun \"varnex-cli verify --help\" for more information.\n",
                         o.verify.file.empty() ? "neither" : "both");
            return cli::kUsage;
        }
        if (!o.verify.manifest.empty() && (o.verify.salvage || o.verify.orphans || !o.verify.paths.empty())) {
            std::fprintf(stderr, "varnex-cli: verify --manifest takes no PATH, no --salvage and no --orphans\nRun \"varnex-cli verify --help\" for more information.\n");
            return cli::kUsage;
        }
        return cli::Verify(o.verify);
    }
    return cli::Check(o.check);
}

}  // namespace

int main(int argc, char** argv) {
    cli::HoldStandardDescriptors();
    // A file size limit reached on standard output is a failed write, like a full disk, not the
    // end of the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // The version alone needs nothing of the command line's description: answered before it is
    // built, as the library would answer it.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs((cli::VersionText() + "\n").c_str(), stdout);
        return cli::FinishOutput({}, cli::kOk);
    }
    cli::Options o;
    std::string backup;
    const int status = Run(argc, argv, o, backup);
    return cli::FinishOutput(backup, status);
}
