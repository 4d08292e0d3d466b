/*
 * Describes the command line to CLI11 and holds the help texts that go with it. MakeApp builds the
 * parser and ties each option to a field of the Options it is given, so parsing fills that object
 * directly. The rules for paths and patterns and the table of exit statuses are written once here
 * and wrapped into the help footers. The caller does the parsing; after it, GivenBackup can tell
 * which backup file the chosen command was given.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>

#include "cli/help_format.h"
#include "cli/util.h"

#ifndef VARNEX_VERSION
#error "VARNEX_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace cli {

// Part of the program's help and of every command's. The backslashes are doubled for C++: "\\x00"
// here prints as \x00. By this rule an element named a/b in folder d is written d/a\/b. The text
// describes how paths are read and printed, so a change to either has to be made here too.
const char* const kPathRule =
    "Paths inside a backup are element names joined by \"/\"; the root folder is \"\" or \"/\"; a \"/\" at the end "
    "means a folder. Inside a name, \"\\/\" stands for \"/\" and \"\\\\\" for a backslash; control "
    "characters (a zero unit inside a name too, as \"\\x00\"), and a space that begins a name, are written "
    "\"\\xHH\", half of a surrogate pair \"\\uHHHH\", and an "
    "empty name \"\\e\". Every path the tool prints is written this way, so it can be given back as an argument.";

// Shown only by ls, extract and verify. By these rules --exclude "tmp" drops both files and
// folders of that name, "tmp/" only folders, and "a/tmp" only the element at that path.
const char* const kPatternRule =
    "A PATH of extract, verify or ls that holds \"*\", \"?\" or \"[...]\", and names no element as it is written, is a "
    "pattern over printed paths, as the shell has them (\"*\" and \"?\" never stand for a \"/\"; a backslash "
    "stands for itself, so \"\\x01*\" matches a name printed so; \"[*]\" is a \"*\"): every element it matches "
    "is taken, a folder with all below it. --include and --exclude (repeatable) narrow what is restored or compared: "
    "a PATTERN without \"/\" is matched against each element's printed name, one with \"/\" against its whole "
    "path, one ending in \"/\" against folders only; what is excluded goes with all below it, and with includes "
    "only what one matches (or lies below a folder one matches) is kept. A pattern that matches nothing is an "
    "error naming it, and nothing is made for it.";

// The table is built on the first call and lives until the program ends, so the reference stays
// good. Codes are text because "128+N" is a rule and not one number: SIGINT is signal 2 and gives
// 130, SIGTERM is 15 and gives 143. Footer prints the rows in this order.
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

// The first part is made a std::string because two plain C strings cannot be joined with "+".
std::string VersionText() { return std::string("varnex-cli ") + VARNEX_VERSION; }

// The check of --overwrite walks this list, but its error text, its hint in braces and the
// option's help spell the modes out again. A new mode has to be added in all of these, and the
// array's size raised.
const char* const kOverwriteModes[5] = {"never", "skip", "rename", "newer", "always"};

namespace {
// What every command calls the backup it reads (verify's is optional).
const char* const kBackup = "FILE";

// --include and --exclude, repeatable, of a command that walks what it is given.
void AddFilters(CLI::App* sub, std::vector<std::string>& include, std::vector<std::string>& exclude, const char* done) {
    // `done` completes the help sentence: "restored" gives "only what matches PATTERN is
    // restored". CLI11 keeps references to both vectors, so they must outlive the parser. One
    // value is taken each time and TakeAll collects the repeats: --include "*.txt" --include
    // "*.md" docs gives two patterns and leaves docs as a PATH. If extra arguments were allowed,
    // the option would take docs as a third pattern.
    sub->add_option("--include", include,
                    std::string("only what matches PATTERN is ") + done +
                        " (repeatable; a PATTERN without \"/\" is matched against each name, one with it against the path)")
        ->type_name("PATTERN")
        ->expected(1)
        ->allow_extra_args(false)  // one a time: the words after it are PATHs
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Set up just as --include is, for the same reason: the word after its one value must stay
    // free to be a PATH.
    sub->add_option("--exclude", exclude, std::string("what matches PATTERN is not ") + done + ", nor what is below it (repeatable)")
        ->type_name("PATTERN")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Each code is padded to 7 columns after 2 spaces, so meanings begin 9 columns in, which is why
// wrapped lines are indented by 9 spaces. resize would cut a code longer than 7 characters; the
// longest now is "128+N", with 5.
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

// The parser keeps references into `o`, so `o` must stay alive and in place until parsing is over.
// Nothing is parsed here. The pointers to the commands below belong to the App and end with it.
std::unique_ptr<CLI::App> MakeApp(Options& o) {
    auto app = std::make_unique<CLI::App>(
        "varnex-cli: lists, checks and restores backup files kept as compound files (.stg).", "varnex-cli");
    // Set before any command is added because CLI11 copies the formatter and footer to a command
    // when it is created. The loop at the end then replaces the footer copied to each.
    app->formatter(std::make_shared<HelpFormat>());
    app->footer(Footer());
    app->set_version_flag("--version", VersionText(), "print the program's name and version, then exit");
    app->set_help_flag("-h,--help", "print this help, then exit");
    // Exactly one command has to be given: none at all, or a second one, is a usage error.
    app->require_subcommand(1);
    // What a command does not know is not passed up to the program's own options, so it is
    // reported as an error. Commands copy this setting when they are created.
    app->fallthrough(false);

    CLI::App* tree = app->add_subcommand("tree", "every folder and stream, indented by depth, with sizes");
    tree->add_option(kBackup, o.tree.file, "the backup file")->type_name("")->required();

    CLI::App* cat = app->add_subcommand("cat", "an entry's contents (the file extract writes) to standard output");
    // A name without dashes makes a positional argument, and CLI11 fills these in the order they
    // are added: "cat b.stg a/b" puts b.stg in FILE and a/b in PATH. The empty type name keeps
    // CLI11 from printing a type beside the argument in the help.
    cat->add_option(kBackup, o.cat.file, "the backup file")->type_name("")->required();
    cat->add_option("PATH", o.cat.path, "the entry, names joined by \"/\"")->type_name("")->required();
    cat->add_flag("--raw", o.cat.raw, "the stream's bytes as stored, entry header included (also a stream that is no entry)");
    cat->add_flag("--salvage", o.cat.salvage,
                  "of a stream the backup ends inside (or is damaged inside), write the bytes that exist, then say how "
                  "many are missing");

    CLI::App* ls = app->add_subcommand("ls", "the folders and backup entries of one folder");
    ls->add_flag("--json", o.ls.json, "one JSON object a line, in valid UTF-8");
    ls->add_flag("--paths", o.ls.paths,
                 "each element's printed path alone, one a line, a folder's ending in \"/\" (what the other commands take)");
    ls->add_option(kBackup, o.ls.file, "the backup file")->type_name("")->required();
    // Not required: without it the field keeps the value it had before parsing.
    ls->add_option("FOLDER", o.ls.folder, "the folder (default: the root); a pattern lists the elements it matches")
        ->type_name("");

    CLI::App* extract =
        app->add_subcommand("extract", "restore entries as files, folders as directories (a folder with all below it)");
    // Added before PATH, so the first free word is the backup and the words after it are what to
    // restore.
    extract->add_option(kBackup, o.extract.file, "the backup file")->type_name("")->required();
    extract->add_option("PATH", o.extract.paths, "folders and entries to restore, or patterns (default: everything)")
        ->type_name("");
    extract->add_option("-C,--directory", o.extract.dir, "where to restore (made when missing; default: .)")
        ->type_name("DIR");
    // A CLI11 validator returns an empty string to accept a value and an error text to refuse it,
    // which ends the parse as bad usage. The comparison is exact, so "Newer" is refused.
    extract
        ->add_option("--overwrite", o.extract.overwrite,
                     "what to do with an existing file: fail (never, the default), leave it (skip), write beside it as "
                     "\"name (1).ext\" (rename), replace it when older than the entry (newer), replace it (always)")
        ->type_name("WHEN")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                for (const char* mode : kOverwriteModes)
                    if (value == mode) return {};
                return "takes never, skip, rename, newer or always, not \"" + value + "\"";
            },
            "{never,skip,rename,newer,always}", "WHEN"));
    extract->add_flag("--no-times", o.extract.noTimes, "do not restore modification times");
    extract->add_flag("--salvage", o.extract.salvage,
                      "also restore streams whose header is sound but for its time, without the time, and entries "
                      "the backup ends inside (or is damaged inside) with the bytes that exist, as partial");
    extract->add_flag("--orphans", o.extract.orphans,
                      "also restore the sound entries no folder lists, into DIR/lost+found (lost+found.1 and on when "
                      "the backup holds that name), each named by its entry number: NNNNNN-NAME");
    extract->add_flag("-q,--quiet", o.extract.quiet, "no progress, no summary, no line per skipped stream");
    extract->add_flag("-v,--verbose", o.extract.verbose, "print each file as it is written");
    extract->add_flag("--dry-run", o.extract.dryRun,
                      "write nothing: list what would be written, say what would be refused, end as the run would");
    // Adds --include and --exclude to this command, bound to its own lists, so they share nothing
    // with those of verify.
    AddFilters(extract, o.extract.include, o.extract.exclude, "restored");
    extract
        ->add_option("--manifest", o.extract.manifest,
                     "write one JSON line per element handled to FILE.jsonl (- for standard output): path, names, "
                     "size, SHA-256 of the data written, time, attributes, outcome")
        ->type_name("FILE.jsonl");
    // Both ends are allowed: 1 and 1024 pass, 0 and 1025 are refused while parsing. The defaults
    // named in the help are not set here, so whoever reads the field has to supply them.
    extract
        ->add_option("--jobs", o.extract.jobs,
                     "threads that write files at once (default: one more than the processors), or with --manifest that "
                     "take their digests (default: one a processor)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u));

    CLI::App* check = app->add_subcommand("check", "read the whole backup and print one line per problem");
    check->add_flag("-q,--quiet", o.check.quiet, "no progress, no summary");
    check->add_flag("--json", o.check.json, "one JSON object a line, in valid UTF-8");
    check->add_option(kBackup, o.check.file, "the backup file")->type_name("")->required();

    CLI::App* verify = app->add_subcommand(
        "verify", "compare restored files with the backup (or a manifest): one line per difference, then a summary");
    // Not required, unlike in the other commands, because --manifest can stand in for the backup.
    // FILE is still filled before PATH, so with --manifest the first free word lands in
    // o.verify.file, and the code that reads the options has to allow for that.
    verify->add_option(kBackup, o.verify.file, "the backup file (not with --manifest)")->type_name("");
    verify->add_option("PATH", o.verify.paths, "folders and entries to compare, or patterns (default: everything)")
        ->type_name("");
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
    // Takes the same patterns as extract, so a restore narrowed by --include or --exclude can be
    // compared with the same arguments.
    AddFilters(verify, o.verify.include, o.verify.exclude, "compared");

    CLI::App* find = app->add_subcommand("find", "the printed path of every element that matches, one a line");
    find->add_option(kBackup, o.find.file, "the backup file")->type_name("")->required();
    find->add_option("PATH", o.find.path, "the folder to search, with every folder below it (default: the root)")->type_name("");
    find->add_option("--name", o.find.name, "the element's printed name matches PATTERN")->type_name("PATTERN");
    // By this rule "+2k" means more than 2048 bytes, "-2k" fewer, and "2k" exactly 2048. No
    // validator is attached here or to the dates below, so their form is not checked by one while
    // parsing.
    find->add_option("--size", o.find.size, "entries of more (+N) or less (-N) than N bytes, or of N; k, M, G: times 1024")
        ->type_name("[+|-]N");
    find->add_option("--newer", o.find.newer, "entries whose time is after DATE (YYYY-MM-DD[THH:MM[:SS]], UTC as stored)")
        ->type_name("DATE");
    find->add_option("--older", o.find.older, "entries whose time is before DATE")->type_name("DATE");
    find->add_option("--type", o.find.type, "entries whose name ends in .EXT, without regard to case")->type_name("EXT");
    find->add_flag("--json", o.find.json, "one JSON object a line, in valid UTF-8, as ls --json writes them");
    // A zero unit inside a name is printed as the text \x00, so a real zero byte can only mark the
    // end of a path, even when a path holds odd characters.
    find->add_flag("-0", o.find.nul, "end each path with a zero byte instead of a newline");

    CLI::App* mount = app->add_subcommand(
        "mount", "show the backup as a read-only folder on DIR (through FUSE) until it is unmounted");
    mount->add_option(kBackup, o.mount.file, "the backup file")->type_name("")->required();
    // Required, as the backup is: there is no default folder to mount on.
    mount->add_option("DIR", o.mount.dir, "an empty folder to mount it on")->type_name("")->required();
    // The parser does not set --raw, --salvage and --orphans against each other, so all three may
    // be given at once.
    mount->add_flag("--raw", o.mount.raw, "show every stream as stored, its entry header included, named as the element");
    mount->add_flag("--salvage", o.mount.salvage,
                    "also show streams whose header is sound but for its time, with the backup file's time, and entries "
                    "the backup ends inside (or is damaged inside) with the bytes that exist, as extract --salvage writes them");
    mount->add_flag("--orphans", o.mount.orphans,
                    "also show the sound entries no folder lists, in lost+found, as extract --orphans restores them");
    mount->add_flag("--background", o.mount.background, "go into the background once the folder is mounted");

    // A new command has to be added to this list too: left out, it would keep the footer copied
    // from the program, with the exit statuses and without the pattern rule. Commands show the
    // path rule, and the three that take patterns show the pattern rule after it.
    for (CLI::App* sub : {tree, cat, ls, extract, check, verify, find, mount}) {
        const bool patterns = sub == ls || sub == extract || sub == verify;
        sub->footer(Wrapped(kPathRule, 78) + (patterns ? "\n\n" + Wrapped(kPatternRule, 78) : std::string()));
        sub->set_help_flag("-h,--help", "print this help, then exit");
    }
    return app;
}

// Called without arguments, get_subcommands gives only the commands met while parsing, so before a
// parse the result is empty. It is empty as well when the command was given no FILE, as verify may
// be with --manifest. The count is tested before the value is read, so an option that was not
// given is never converted.
std::string GivenBackup(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands())
        if (const CLI::Option* file = sub->get_option_no_throw(kBackup); file && file->count() > 0)
            return file->as<std::string>();
    return {};
}

}  // namespace cli
