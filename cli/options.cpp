#include "cli/options.h"

#include <CLI/CLI.hpp>

#include "cli/util.h"

#ifndef VARNEX_VERSION
#error "VARNEX_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace cli {

const char* const kPathRule =
    "Paths inside a backup are element names joined by \"/\"; the root folder is \"\" or \"/\"; a \"/\" at the end "
    "means a folder. Inside a name, \"\\/\" stands for \"/\" and \"\\\\\" for a backslash; control "
    "characters (a zero unit inside a name too, as \"\\x00\"), and a space that begins a name, are written "
    "\"\\xHH\", half of a surrogate pair \"\\uHHHH\", and an "
    "empty name \"\\e\". Every path the tool prints is written this way, so it can be given back as an argument.";

const std::vector<ExitStatus>& ExitStatuses() {
    static const std::vector<ExitStatus> statuses = {
        {"0", "success"},
        {"1", "some elements failed or were not restored (the rest were done), or standard output could not be "
              "written; for verify, something differs or could not be compared; for mount, DIR cannot take the mount or FUSE "
              "cannot be used"},
        {"2", "bad usage: an unknown command or option, a missing or extra argument, an option without its value "
              "or a flag with one"},
        {"3", "the file cannot be opened as a compound file (missing, not a regular file, unreadable, or not a "
              "compound file)"},
        {"130", "the extract command was interrupted by SIGINT (the file being written is removed, the folders it "
                "made are named with the files complete so far, the summary so far printed)"},
        {"143", "the extract command was interrupted by SIGTERM (likewise)"},
        {"128+N", "the extract command was interrupted by another signal N whose default would end the program "
                  "(SIGHUP 129, SIGQUIT 131, SIGUSR1 138, SIGALRM 142, ...; likewise). SIGPIPE is not one: a "
                  "closed pipe is a failed write"},
    };
    return statuses;
}

std::string VersionText() { return std::string("varnex-cli ") + VARNEX_VERSION; }

namespace {
// What every command calls the backup it reads (verify's is optional).
const char* const kBackup = "FILE";

// The library prints footers as they are: long paragraphs are broken here, at spaces.
std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent = "") {
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

std::string Footer() {
    std::string exits = "Exit status:";
    for (const ExitStatus& s : ExitStatuses()) {
        std::string code = s.code;
        code.resize(7, ' ');
        exits += "\n  " + code + Wrapped(s.meaning, 68, "         ");
    }
    return Wrapped(kPathRule, 78) + "\n\n" + exits;
}
}  // namespace

std::unique_ptr<CLI::App> MakeApp(Options& o) {
    auto app = std::make_unique<CLI::App>(
        "varnex-cli: lists, checks and restores backup files kept as compound files (.stg).", "varnex-cli");
    app->footer(Footer());
    app->set_version_flag("--version", VersionText(), "print the program's name and version, then exit");
    app->set_help_flag("-h,--help", "print this help, then exit");
    app->require_subcommand(1);
    app->fallthrough(false);

    CLI::App* tree = app->add_subcommand("tree", "every folder and stream, indented by depth, with sizes");
    tree->add_option(kBackup, o.tree.file, "the backup file")->type_name("")->required();

    CLI::App* cat = app->add_subcommand("cat", "a stream's raw bytes to standard output");
    cat->add_option(kBackup, o.cat.file, "the backup file")->type_name("")->required();
    cat->add_option("PATH", o.cat.path, "the stream, names joined by \"/\"")->type_name("")->required();

    CLI::App* ls = app->add_subcommand("ls", "the folders and backup entries of one folder");
    ls->add_flag("--json", o.ls.json, "one JSON object a line, in valid UTF-8");
    ls->add_option(kBackup, o.ls.file, "the backup file")->type_name("")->required();
    ls->add_option("FOLDER", o.ls.folder, "the folder (default: the root)")->type_name("");

    CLI::App* extract =
        app->add_subcommand("extract", "restore entries as files, folders as directories (a folder with all below it)");
    extract->add_option(kBackup, o.extract.file, "the backup file")->type_name("")->required();
    extract->add_option("PATH", o.extract.paths, "folders and entries to restore (default: everything)")->type_name("");
    extract->add_option("-C,--directory", o.extract.dir, "where to restore (made when missing; default: .)")
        ->type_name("DIR");
    extract->add_option("--overwrite", o.overwrite, "replace existing files (always) or not (never, the default)")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"never", "always"}));
    extract->add_flag("--no-times", o.extract.noTimes, "do not restore modification times");
    extract->add_flag("--salvage", o.extract.salvage,
                      "also restore streams whose header is sound but for its time, without the time");
    extract->add_flag("--orphans", o.extract.orphans,
                      "also restore the sound entries no folder lists, into DIR/lost+found (lost+found.1 and on when "
                      "the backup holds that name), each named by its entry number: NNNNNN-NAME");
    extract->add_flag("--quiet", o.extract.quiet, "no progress, no summary, no line per skipped stream");
    extract->add_option("--manifest", o.extract.manifest,
                        "write one JSON line per element handled to FILE.jsonl (- for standard output): path, names, "
                        "size, SHA-256 of the data written, time, attributes, outcome")
        ->type_name("FILE.jsonl");

    CLI::App* check = app->add_subcommand("check", "read the whole backup and print one line per problem");
    check->add_flag("--quiet", o.check.quiet, "no progress, no summary");
    check->add_flag("--json", o.check.json, "one JSON object a line, in valid UTF-8");
    check->add_option(kBackup, o.check.file, "the backup file")->type_name("")->required();

    CLI::App* verify = app->add_subcommand(
        "verify", "compare restored files with the backup (or a manifest): one line per difference, then a summary");
    verify->add_option(kBackup, o.verify.file, "the backup file (not with --manifest)")->type_name("");
    verify->add_option("PATH", o.verify.paths, "folders and entries to compare (default: everything)")->type_name("");
    verify->add_option("-C,--directory", o.verify.dir, "where the files were restored (default: .)")->type_name("DIR");
    verify->add_option("--manifest", o.verify.manifest, "compare with the manifest of an extract instead of the backup")
        ->type_name("FILE.jsonl");
    verify->add_flag("--no-times", o.verify.noTimes, "do not compare modification times");
    verify->add_flag("--salvage", o.verify.salvage,
                     "also compare streams whose header is sound but for its time, without the time");
    verify->add_flag("--extra", o.verify.extra, "also list files in DIR that the backup does not hold");
    verify->add_flag("--orphans", o.verify.orphans,
                     "also compare the sound entries no folder lists with DIR/lost+found, as extract --orphans "
                     "restores them");

    CLI::App* mount = app->add_subcommand(
        "mount", "show the backup as a read-only folder on DIR (through FUSE) until it is unmounted");
    mount->add_option(kBackup, o.mount.file, "the backup file")->type_name("")->required();
    mount->add_option("DIR", o.mount.dir, "an empty folder to mount it on")->type_name("")->required();
    mount->add_flag("--raw", o.mount.raw, "show every stream as stored, its entry header included, named as the element");
    mount->add_flag("--salvage", o.mount.salvage,
                    "also show streams whose header is sound but for its time, with the backup file's time");
    mount->add_flag("--orphans", o.mount.orphans,
                    "also show the sound entries no folder lists, in lost+found, as extract --orphans restores them");
    mount->add_flag("--background", o.mount.background, "go into the background once the folder is mounted");

    for (CLI::App* sub : {tree, cat, ls, extract, check, verify, mount}) {
        sub->footer(Wrapped(kPathRule, 78));
        sub->set_help_flag("-h,--help", "print this help, then exit");
    }
    return app;
}

std::string GivenBackup(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands())
        if (const CLI::Option* file = sub->get_option_no_throw(kBackup); file && file->count() > 0)
            return file->as<std::string>();
    return {};
}

}  // namespace cli
