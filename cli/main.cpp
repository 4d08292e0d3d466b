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
        if (!opt) opt = top.get_option_no_throw(name);
        // "-" alone is a value (standard output, where a file is asked for).
        if (!opt && arg != "-") return (command.empty() ? "" : command + ": ") + "unknown option " + name;
        if (!opt) continue;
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

// A mistake on the command line: one line saying what is wrong, then where to read more.
void Usage(const std::string& what) { std::fputs(cli::UsageText(what).c_str(), stderr); }

// The library's complaint in our words: what is missing, extra or wrong, and where.
std::string InOurWords(const CLI::App* top, const CLI::Error& e) {
    std::string command;
    for (const CLI::App* sub : top->get_subcommands()) command = sub->get_name() + ": ";
    const std::string what = e.what();
    auto after = [&](const char* lead) { return what.substr(what.find(lead) + std::strlen(lead)); };
    if (what.rfind("The following argument", 0) == 0) return command + "too many arguments: " + after(": ");
    if (what.find("subcommand") != std::string::npos && what.find("required") != std::string::npos) return "a command is required";
    if (const std::size_t is = what.find(" is required"); is != std::string::npos) return command + what.substr(0, is) + " is missing";
    return command + what;
}

// Runs the command; `backup` is set to the backup file it was given, for the messages of the end.
int Run(int argc, char** argv, cli::Options& o, std::string& backup) {
    std::unique_ptr<CLI::App> app = cli::MakeApp(o);
    app->failure_message([](const CLI::App* top, const CLI::Error& e) { return cli::UsageText(InOurWords(top, e)); });
    if (argc <= 1) {
        Usage("a command is required: tree, ls, cat, find, extract, check, verify or mount");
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
        Usage("\"" + std::string(argv[1]) + "\" is not a command; the commands are " + commands);
        return cli::kUsage;
    }
    std::string command;
    if (const std::string problem = ValueProblem(*app, argc, argv, command); !problem.empty()) {
        Usage(problem);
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
    if (app->got_subcommand("find")) return cli::Find(o.find);
    if (app->got_subcommand("extract")) {
        if (o.extract.dryRun && !o.extract.manifest.empty()) {
            Usage("extract: --dry-run writes nothing, and so no --manifest");
            return cli::kUsage;
        }
        return cli::Extract(o.extract);
    }
    if (app->got_subcommand("mount")) return cli::Mount(o.mount);
    if (app->got_subcommand("verify")) {
        // The backup, or a manifest: one of the two.
        if (o.verify.manifest.empty() == o.verify.file.empty()) {
            Usage(std::string("verify: a backup FILE or --manifest FILE is needed, not ") + (o.verify.file.empty() ? "neither" : "both"));
            return cli::kUsage;
        }
        if (!o.verify.manifest.empty() && (o.verify.salvage || o.verify.orphans || !o.verify.paths.empty() ||
                                           !o.verify.include.empty() || !o.verify.exclude.empty())) {
            Usage("verify: --manifest takes no PATH, no --salvage, no --orphans, no --include and no --exclude");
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
