// varnex-cli-doc: writes varnex-cli's manual page and bash completion from the same command-line
// description the program parses with, so that a new command or option shows in both or the
// build fails. Run at build time only; not installed.
//
//   varnex-cli-doc man OUT | completion OUT | list
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// One option or positional argument, as the description gives it.
struct Arg {
    // The short names come first and then the long ones, an order that others rely on: Usage shows
    // names.front(), while Tag and WriteList take names.back() as the long name wherever there is
    // one.
    std::vector<std::string> names;  // "-C", "--directory"; the name alone for a positional
    // For a positional this equals names[0]. WriteCompletion takes an empty value on a
    // non-positional to mean that no word follows the option, so a flag must leave it empty.
    std::string value;               // what a value is called ("DIR"); empty for a flag
    // Filled only when the option's type text ends in a braced list; empty means that the value is
    // not limited to fixed words.
    std::vector<std::string> choices;
    std::string description;
    // many means that more than one value may be given, which prints as "..." and lets the
    // completion offer the same thing for all later positions. help marks the app's own help
    // option, which the usage lines and the per-command lists leave out.
    bool positional = false, required = false, many = false, help = false;
};

// The args keep the order in which the description returns them. For positionals that order has
// meaning: the completion numbers them by it.
struct Command {
    std::string name, description;
    std::vector<Arg> args;
};

// Cuts at every separator and keeps empty pieces: "a,b" gives "a" and "b", "a," gives "a" and an
// empty string.
std::vector<std::string> Split(const std::string& s, char by) {
    // Starting with one empty piece means that out.back() exists from the first character on, and
    // that an empty input gives one empty string, not an empty list.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == by) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Names and values go into the completion script as bare words: anything a shell would read
// as more than a word is refused here rather than written there.
const std::string& Word(const std::string& w) {
    // An empty word would vanish from a space-separated list, and as a case label it would match
    // the wrong thing. This is also where an empty piece left by Split, as from "{a,,b}", ends the
    // run.
    if (w.empty()) throw std::runtime_error("an empty name in the command-line description");
    // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
    // bytes above 127.
    for (char c : w)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            throw std::runtime_error("\"" + w + "\" cannot stand as a word in the completion script");
    // Hands back its own argument, so that a call can wrap a name where it is used; the reference
    // lasts only as long as that argument does.
    return w;
}

// Turns the options of one app, either the program itself or a subcommand, into Arg records that
// every writer below works from. It throws on a name or choice that Word refuses and on a missing
// description, so the checks hold for all three outputs alike.
std::vector<Arg> ArgsOf(const CLI::App& app) {
    std::vector<Arg> args;
    for (const CLI::Option* opt : app.get_options()) {
        Arg a;
        a.description = opt->get_description();
        // An option that has a dashed name as well as a positional one counts as an option here;
        // only one without any dashed name is a positional.
        a.positional = opt->get_positional() && opt->get_lnames().empty() && opt->get_snames().empty();
        a.required = opt->get_required();
        a.many = opt->get_items_expected_max() > 1;
        // Compared by identity, not by name, so the help option is recognised whatever it is
        // called.
        a.help = opt == app.get_help_ptr();
        if (a.positional) {
            a.names.push_back(opt->get_name());
        } else {
            // CLI11 keeps names without their dashes, so these are put back here. Short names must
            // be added before long ones, as the users of names.front() and names.back() expect.
            for (const std::string& s : opt->get_snames()) a.names.push_back("-" + s);
            for (const std::string& l : opt->get_lnames()) a.names.push_back("--" + l);
        }
        // A flag has a type size of 0 and skips this block, which leaves its value and choices
        // empty. Positionals enter whatever their size, since their value must be set.
        if (a.positional || opt->get_type_size_max() > 0) {
            // "WHEN:{never,always}": the value's name, then what the checks allow.
            const std::string full = opt->get_type_name();
            const std::size_t colon = full.find(':');
            // Without a colon, substr(0, npos) takes the whole type text as the value's name. A
            // positional goes by its own name instead, and CompleteValue later chooses by that
            // name.
            a.value = a.positional ? a.names[0] : full.substr(0, colon);
            if (colon != std::string::npos) {
                const std::string rest = full.substr(colon + 1);
                // For "WHEN:{never,always}" rest is "{never,always}", 14 characters; the 12
                // between the braces split into "never" and "always". The size test passes over
                // "{}", which would otherwise give one empty choice. A check described without
                // braces gives no choices.
                if (rest.size() > 2 && rest.front() == '{' && rest.back() == '}')
                    a.choices = Split(rest.substr(1, rest.size() - 2), ',');
            }
        }
        // Names and choices are checked because they are written into the shell script. The
        // value's name is not, since CompleteValue only compares it and never writes it out.
        for (const std::string& n : a.names) Word(n);
        for (const std::string& c : a.choices) Word(c);
        // Without this an option could reach the manual as a bare tag with nothing under it; the
        // exception ends the run with status 1 instead.
        if (a.description.empty())
            throw std::runtime_error(app.get_name() + " " + a.names[0] + " has no description to document it by");
        args.push_back(std::move(a));
    }
    return args;
}

// Gathers the subcommands with their options, in the order CLI11 returns them, which is then the
// order in the manual, the completion and the list.
std::vector<Command> CommandsOf(const CLI::App& app) {
    std::vector<Command> out;
    // The filter that accepts everything is needed: called without one, get_subcommands gives only
    // the subcommands met while parsing, and nothing is parsed in this program.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        // A braced list is evaluated from left to right, so a bad command name is reported before
        // a fault in one of its options.
        Command c{Word(sub->get_name()), sub->get_description(), ArgsOf(*sub)};
        if (c.description.empty()) throw std::runtime_error(c.name + " has no description to document it by");
        out.push_back(std::move(c));
    }
    return out;
}

// --- the manual page -------------------------------------------------------------------------

// Text for a roff line: backslashes and dashes as roff wants them, and no line that roff would
// take for a request.
std::string Roff(const std::string& s) {
    // The text is built in one pass over the input, so the backslashes added here are not
    // themselves escaped again: "a\b-c" becomes "a\eb\-c".
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // A period or apostrophe at the start of a line marks a roff request, and the line would
    // disappear from the page. "\&" prints nothing but moves that character off the first
    // position. Only the start of the string is looked at.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Makes a description read as a sentence: "list a folder" becomes "List a folder.", while a full
// stop already there is not doubled. An empty string stays empty.
std::string Sentence(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    if (!s.empty() && s.back() != '.') s += '.';
    // Escaping has to come last. Done first, it could put a backslash at the front, and the
    // capital letter would then be applied to that instead of to the text.
    return Roff(s);
}

// "\fB-C\fR \fIDIR\fR", "\fB--overwrite\fR=\fIWHEN\fR", "\fIFILE\fR".
std::string Tag(const Arg& a, const std::string& between = ", ") {
    // A positional has no dashes to show, so its value's name in italics is the whole tag.
    if (a.positional) return "\\fI" + Roff(a.value) + "\\fR";
    std::string out;
    for (const std::string& n : a.names) {
        if (!out.empty()) out += between;
        out += "\\fB" + Roff(n) + "\\fR";
    }
    if (!a.value.empty()) out += (a.names.back().rfind("--", 0) == 0 ? "=" : "\\ ") + ("\\fI" + Roff(a.value) + "\\fR");
    return out;
}

// One command's usage line: options first, in brackets, then the arguments.
std::string Usage(const Command& c) {
    std::string out = "\\fBvarnex\\-cli " + Roff(c.name) + "\\fR";
    for (const Arg& a : c.args) {
        // The help option is left out of every usage line; WriteMan mentions it once for all
        // commands instead.
        if (a.positional || a.help) continue;
        Arg shortest = a;
        // Works on a copy cut down to the first name, so that the line stays short and the full
        // names remain for the option list. With "-C" and "--directory" the line shows "[-C DIR]";
        // Tag joins with a space because the only name left is a short one.
        shortest.names = {a.names.front()};
        out += " [" + Tag(shortest) + "]";
    }
    for (const Arg& a : c.args) {
        if (!a.positional) continue;
        // The dots go inside the brackets: an optional PATH that may repeat becomes "[PATH...]", a
        // required FILE stays "FILE".
        const std::string t = Tag(a) + (a.many ? "..." : "");
        out += " " + (a.required ? t : "[" + t + "]");
    }
    return out;
}

void ArgItem(std::ostream& out, const Arg& a) {
    // .TP takes the next input line as the tag and what follows as its indented text, so the tag
    // with its dots must stay on a line of its own.
    out << ".TP\n" << Tag(a) << (a.many ? "..." : "") << "\n" << Sentence(a.description) << "\n";
    if (!a.choices.empty()) {
        out << "\\fI" << Roff(a.value) << "\\fR is one of:";
        // The first choice follows the colon after a space and later ones after a comma, giving
        // "WHEN is one of: never, always."
        for (std::size_t i = 0; i < a.choices.size(); ++i)
            out << (i ? ", " : " ") << "\\fB" << Roff(a.choices[i]) << "\\fR";
        out << ".\n";
    }
}

// What a command does beyond its one line, where there is more to know before using it.
const char* MoreAbout(const std::string& command) {
    // The names tested here must equal those in the command-line description. The texts are plain:
    // WriteMan passes them through Roff, so font changes written here would print as they stand,
    // and dashes and backslashes need no roff escapes.
    if (command == "ls")
        return "A FOLDER that is a pattern lists the elements its last name matches, in each folder the rest "
               "names or matches (each such folder named first when there are several); --paths prints each "
               "element's path alone, as the other commands take it (the bash completion reads it). "
               "Each line gives the size, the time (as stored, ISO 8601), the attributes (R read-only, H hidden, "
               "S system, A archive) and the name; folders end in \"/\", and an entry whose name differs from its "
               "element's shows the element too. A stream that is not a valid backup entry is listed with why. "
               "With --json every line is an object with path, name, element, kind, size, mtime (RFC 3339, the time as "
               "stored taken as UTC), filetime and "
               "attributes; a name that UTF-8 cannot carry exactly shows U+FFFD and its stored UTF-16 units "
               "beside it (name_units, element_units, path_units).";
    if (command == "cat")
        return "The entry's header is left out, as extract leaves it out of the file. A stream that is not a backup entry has no contents to give: that is said, pointing at --raw, "
               "which gives any stream's bytes as they are stored, header included. A stream that the backup ends inside (a file cut short), or that is damaged part of the way, is "
               "refused with why; with --salvage its bytes up to there are written, then how many are missing is "
               "said, and the exit status is 1.";
    if (command == "find")
        return "Every folder below PATH is searched; FILE alone lists every path of the backup, one a line, a "
               "folder's ending in \"/\", each as the other commands take it. --name matches the element's printed "
               "name (folders too); --size, --newer, --older and --type are met by backup entries only (--type by "
               "the entry's name). Several options must all hold. With --json each line is an object with path, "
               "kind (folder, entry or stream), and for an entry its name, size, mtime, filetime and attributes.";
    if (command == "extract")
        return "DIR and its missing parents are made. Each entry becomes a file named after the entry, with its "
               "time and read-only bit; nothing is written outside DIR (names such as \"..\" or holding \"/\", "
               "\"\\\", \":\" or a zero character are refused). A file appears under its name only once it is "
               "complete, so a full disk or an interrupt leaves nothing half-written. An existing file fails the "
               "entry (--overwrite=never); skip leaves it and counts the entry as skipped, which is no failure; "
               "rename writes the entry beside it as \"name (1).ext\", \"name (2).ext\", ..., the first name free "
               "when the file is complete; newer replaces it only when it is older than the entry, and leaves it "
               "(skipped) otherwise; always replaces it. A file is replaced only once the new one is complete and "
               "on the disk, and the backup being read never, whatever the mode. Two elements that come out under "
               "one name in a run: the later one fails, naming the first (with rename it is written beside the "
               "first). --dry-run writes nothing, DIR neither: it lists each file the run would write (as -v does) "
               "and says each refusal as the run would, and ends with the status the run would have. Streams that "
               "are not backup entries are skipped and counted, and make the exit status 1. With --salvage, an entry that the "
               "backup ends inside is restored with the bytes that exist, reported as partial (\"N of M bytes: the "
               "backup ends inside this entry\") and counted apart in the summary. The progress line "
               "fits the terminal's width. With --manifest, each element "
               "handled is one JSON line: path, element, name, file (where it went below DIR), size, sha256 (of "
               "the bytes as written), mtime (RFC 3339), filetime, time_restored, attributes and outcome (restored, partial, exists, "
               "failed or skipped, with a message for all but restored); a folder restored has a record of its own (kind folder), and "
               "the records tell what is on disk when the run ends. The manifest is opened before DIR is made, is never the "
               "backup (by any name, link or mount), and is written under a hidden temporary name and named "
               "when complete, so that it appears whole or not at all; - writes it to standard output, the "
               "summary then going to standard error.";
    if (command == "verify")
        return "Each element is compared as extract writes it: the file exists and is a regular file (no "
               "symbolic link is followed), its bytes equal the entry's data, its time equals the entry's (to "
               "the resolution the file system keeps) and its read-only bit matches. Differences go to standard "
               "output as \"PATH: what differs\" (missing, not a file, content differs at byte N, size A, "
               "expected B, time, read-only), then one summary line; files in DIR that the backup does not hold "
               "are no difference. A file that extract --salvage restored in part is reported as partial, not as "
               "a match, against the backup with --salvage and against the manifest. The exit status is 1 when "
               "anything differs, could not be compared, was partial or was skipped. Nothing is written. With --manifest, the manifest is read as JSON Lines, one record a "
               "line: a file it names outside DIR (an absolute path, a \"..\", a symbolic link on the way) is "
               "not looked at and counts as failed, as do records of elements that were not restored, lines over "
               "1 MiB and lines that are no record; a manifest that is not a regular file, not JSON Lines "
               "(pretty-printed, as by jq .) or without any record is refused with exit status 3.";
    if (command == "mount")
        return "DIR must be an existing, empty folder. Folders are the backup's folders, files its entries "
               "with their data (the header left out), size, time and read-only bit (no write permission), "
               "named as extract names them on disk; an element whose name extract would refuse (or gives to "
               "another element of its folder first) shows as NNNNNN-NAME, its entry number first and each "
               "\"/\", \"\\\", \":\" or zero character as \"_\", and is named on standard error as its "
               "folder is first listed, as are the streams left out for not being backup entries (counted). "
               "With --salvage, an entry the backup ends inside (or is damaged inside) shows with the bytes "
               "that exist, and that size, as extract --salvage writes it, and is named there too. "
               "The mount is read-only: every change fails with \"Read-only file system\", and the backup is "
               "opened read-only. A folder is listed when it is first looked into; data is read straight "
               "from the backup file, by several programs at once, and stays in the page cache between opens. "
               "A backup that changes or shrinks while mounted gives read errors (EIO), never other bytes. "
               "The command stays in the foreground until the folder is unmounted (fusermount3 -u DIR) or it "
               "gets SIGINT, SIGTERM or SIGHUP, which unmount and end it with status 0; --background returns "
               "once the folder is mounted. It needs /dev/fuse, and fusermount3 (fuse3) unless run as root.";
    if (command == "check")
        return "Every stream is read to its end, a backup entry or not, so that one that runs past the end of "
               "the file or into another's sectors is reported. "
               "Problems go to standard output as \"PATH: what is wrong\"; progress and the closing count to "
               "standard error. Entries that no folder lists (left by a damaged folder list or an overwritten "
               "parent) follow as \"#NUMBER \"NAME\": what it is\", each with its size and whether its data "
               "can be read as its own. With --json, each line is a JSON object: {\"path\",\"problem\"} for a "
               "problem, {\"orphan\",\"name\",\"kind\",\"size\",\"sound\",\"problem\"} for such an entry.";
    // The caller tests for null and goes straight on to the command's options.
    return nullptr;
}

void WriteMan(std::ostream& out, const CLI::App& app) {
    // Collected once and used twice, for the synopsis and for the sections, so both show the same
    // commands in the same order.
    const std::vector<Command> commands = CommandsOf(app);
    const std::string version = cli::VersionText();
    // Literal text in this function does not pass through Roff, so its dashes and backslashes
    // carry their roff escapes by hand; only values taken from elsewhere are wrapped.
    out << ".\\\" Written at build time from varnex-cli's command-line description; edit that, not this.\n"
        << ".TH VARNEX\\-CLI 1 \"\" \"" << Roff(version) << "\" \"User Commands\"\n"
        << ".SH NAME\nvarnex\\-cli \\- list, check and restore backup files kept as compound files\n"
        << ".SH SYNOPSIS\n";
    // Left-aligned: a usage line that wraps keeps single spaces between its words.
    out << ".ad l\n";
    // The .br goes before each usage line but the first. Without it roff would fill the lines into
    // one paragraph.
    for (std::size_t i = 0; i < commands.size(); ++i) out << (i ? ".br\n" : "") << Usage(commands[i]) << "\n";
    out << ".br\n\\fBvarnex\\-cli\\fR [\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR]\n.ad\n";
    // The description starts with the program's name, which the page sets in bold.
    std::string about = app.get_description();
    const std::string self = "varnex-cli: ";
    // rfind with position 0 tests only the start of the string. The prefix is cut because the .B
    // line below already prints the name; a description that does not begin with it is kept whole.
    if (about.rfind(self, 0) == 0) about = about.substr(self.size());
    out << ".SH DESCRIPTION\n.B varnex\\-cli\n"
        << Roff(about) << "\n.PP\n"
        << "A backup file is a compound file (structured storage): every storage in it is a folder of the "
           "backup, every stream a saved file whose header gives its name, time and attributes. The file is "
           "only read. Messages name the file, then the element path where there is one, then what is wrong "
           "in words; a status code, when shown, comes last.\n";
    out << ".SH OPTIONS\n";
    // The program's own help option is listed here, unlike in the command sections, where the
    // sentence under COMMANDS stands in for it.
    for (const Arg& a : ArgsOf(app)) ArgItem(out, a);
    out << ".SH COMMANDS\nEvery command also takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR, which describes it and "
           "its options.\n";
    for (const Command& c : commands) {
        out << ".SS " << Roff(c.name) << "\n" << Usage(c) << "\n.PP\n" << Sentence(c.description) << "\n";
        // The additional text follows the one-line description without a .PP between them, so the
        // two run on as one paragraph.
        if (const char* more = MoreAbout(c.name)) out << Roff(more) << "\n";
        for (const Arg& a : c.args)
            if (!a.help) ArgItem(out, a);
    }
    // "\(aq" is a plain apostrophe and "\e" a printed backslash, so the reader sees 'a\/b/x',
    // quoted as it must be typed in a shell for the backslash to reach the program.
    out << ".SH PATHS\n" << Roff(cli::kPathRule) << "\n.PP\n" << Roff(cli::kPatternRule) << "\n.PP\n"
        << "For instance, \\fBvarnex\\-cli cat\\fR \\fIFILE\\fR \\(aqa\\e/b/x\\(aq reads the stream \\fBx\\fR of "
           "the folder named \\fBa/b\\fR.\n";
    out << ".SH EXIT STATUS\n";
    for (const cli::ExitStatus& s : cli::ExitStatuses()) out << ".TP\n.B " << s.code << "\n" << Sentence(s.meaning) << "\n";
    // Each example sits between .nf and .fi, which keep its line breaks, and .RS and .RE, which
    // indent it. New examples need "\-" for every dash and "\(aq" for quotes, since nothing here
    // escapes them.
    out << ".SH EXAMPLES\n"
        << "List the root folder, then one folder below it:\n.PP\n.RS\n.nf\nvarnex\\-cli ls backup.stg\n"
           "varnex\\-cli ls backup.stg Documents\n.fi\n.RE\n.PP\n"
        << "Restore everything into /tmp/restored, replacing files that are there:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli extract backup.stg \\-C /tmp/restored \\-\\-overwrite=always\n.fi\n.RE\n.PP\n"
        << "Restore one folder and one entry into the current directory:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli extract backup.stg Documents Pictures/cat.jpg\n.fi\n.RE\n.PP\n"
        << "Look at a backup with other programs, then unmount it:\n.PP\n.RS\n.nf\n"
           "mkdir /tmp/b && varnex\\-cli mount backup.stg /tmp/b \\-\\-background\n"
           "grep \\-r invoice /tmp/b; fusermount3 \\-u /tmp/b\n.fi\n.RE\n.PP\n"
        << "Check a backup without progress, the problems alone:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli check \\-\\-quiet backup.stg\n.fi\n.RE\n.PP\n"
        << "Restore the text files of Documents alone, leaving files that are there as they are:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli extract backup.stg \\(aqDocuments/*.txt\\(aq \\-\\-overwrite=skip\n.fi\n.RE\n.PP\n"
        << "See what a restore would do, without the temporary files:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli extract backup.stg \\-C out \\-\\-exclude \\(aq*.tmp\\(aq \\-\\-dry\\-run\n.fi\n.RE\n.PP\n"
        << "Every entry over 1 MiB saved since March 2024:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli find backup.stg \\-\\-size +1M \\-\\-newer 2024\\-03\\-01\n.fi\n.RE\n.PP\n"
        << "Write one entry's contents to a file, and its stream as stored, header included, to another:\n.PP\n.RS\n.nf\n"
           "varnex\\-cli cat backup.stg Documents/report.docx > report.docx\n"
           "varnex\\-cli cat \\-\\-raw backup.stg Documents/report.docx > report.raw\n.fi\n.RE\n";
    out << ".SH SEE ALSO\n.BR varnex (1)\n";
}

// --- the bash completion ---------------------------------------------------------------------

std::string Joined(const std::vector<std::string>& words) {
    // Joins with single spaces and without quoting. That is enough because Word has already
    // refused any name or choice holding a space or a quote.
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// What completes a value or a positional, by what it is called: the only names given meaning
// here are those of things on disk.
std::string CompleteValue(const Arg& a) {
    // Fixed choices win over the value's name. With never and always the script gets compgen -W
    // 'never always', which bash splits at the space and narrows to the words that begin with what
    // was typed.
    if (!a.choices.empty()) return "COMPREPLY=($(compgen -W '" + Joined(a.choices) + "' -- \"$cur\"))";
    // These names must match the description's letter for letter. The $cur and $file in the
    // returned text are locals of the shell function _varnex_cli; bash lets the functions it calls
    // see them, so the text works only in code reached from there.
    if (a.value == "DIR") return "_varnex_cli_dirs \"$cur\"";
    if (a.value == "FILE") return "_varnex_cli_files \"$cur\"";
    if (a.value == "FILE.jsonl") return "_varnex_cli_manifests \"$cur\"";
    // An element path inside the backup given before it: its folders and entries, as printed.
    return "_varnex_cli_paths \"$file\" \"$cur\"";
}

// Writes fixed shell text with gaps filled from the description: the word lists for commands and
// options, one case arm per command for its options and one for its positionals, and two tables
// keyed "command:option". The shell function _varnex_cli first works out the command, the option
// waiting for a value and the number of positionals before the cursor, then picks from these.
void WriteCompletion(std::ostream& out, const CLI::App& app) {
    const std::vector<Command> commands = CommandsOf(app);
    std::vector<std::string> names, top;
    for (const Command& c : commands) names.push_back(c.name);
    // Every name of the program's own options is offered, short and long, help included.
    for (const Arg& a : ArgsOf(app))
        for (const std::string& n : a.names) top.push_back(n);

    // In _varnex_cli, wants skips the word after an option that takes a value, so it is not
    // counted in npos: in "extract -C out backup.stg Doc", out is skipped, backup.stg becomes file
    // and npos is 1 at Doc. In _varnex_cli_paths, cut stays -1 without a "/", which gives an empty
    // folder argument; for "a\/b/x" the backslash skips the first "/", cut is 4 and the folder is
    // "a\/b/".
    out << "# bash completion for varnex-cli. Written at build time from the program's command-line\n"
           "# description; edit that, not this.\n\n"
           "# Names on disk are read a line each, never split or expanded again: a name may hold\n"
           "# spaces or \"*\".\n"
           "_varnex_cli_dirs()\n{\n"
           "    compopt -o filenames 2> /dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -d -- \"$1\")\n}\n\n"
           "# Backups first: folders and *.stg files; any file once no backup name fits.\n"
           "_varnex_cli_files()\n{\n"
           "    compopt -o filenames 2> /dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -f -X '!*.[sS][tT][gG]' -- \"$1\")\n"
           "    if ((${#COMPREPLY[@]})); then\n"
           "        mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -d -- \"$1\")\n"
           "    else\n"
           "        mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n"
           "    fi\n}\n\n"
           "# Manifests: folders and *.jsonl files only. Never any file: after extract --manifest that\n"
           "# would offer the backup itself as where to write.\n"
           "_varnex_cli_manifests()\n{\n"
           "    compopt -o filenames 2> /dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -f -X '!*.[jJ][sS][oO][nN][lL]' -- \"$1\")\n"
           "    mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -d -- \"$1\")\n}\n\n"
           "# A word as the shell will pass it: quotes and backslashes taken away, ~/ made the home.\n"
           "_varnex_cli_unquote()\n{\n"
           "    local w=$1 out= i c\n"
           "    case $w in\n"
           "    \\'*) w=${w#\\'} out=${w%\\'} ;;\n"
           "    \\\"*) w=${w#\\\"} out=${w%\\\"} ;;\n"
           "    *)\n"
           "        for ((i = 0; i < ${#w}; i++)); do\n"
           "            c=${w:i:1}\n"
           "            [[ $c == \\\\ ]] && c=${w:(++i):1}\n"
           "            out+=$c\n"
           "        done ;;\n"
           "    esac\n"
           "    [[ $out == \\~/* ]] && out=$HOME/${out#\\~/}\n"
           "    REPLY=$out\n}\n\n"
           "# Paths inside the backup $1 that begin with $2, as the program prints them (varnex-cli ls\n"
           "# --paths of the folder $2 is in), quoted for the shell; a folder ends in \"/\" and the line\n"
           "# goes on after it.\n"
           "_varnex_cli_paths()\n{\n"
           "    local file cur line i cut=-1\n"
           "    _varnex_cli_unquote \"$1\"; file=$REPLY\n"
           "    _varnex_cli_unquote \"$2\"; cur=$REPLY\n"
           "    [[ -f $file ]] || return 0\n"
           "    # The folder: up to the last \"/\" that is not written \"\\/\".\n"
           "    for ((i = 0; i < ${#cur}; i++)); do\n"
           "        case ${cur:i:1} in\n"
           "        \\\\) ((i++)) ;;\n"
           "        /) cut=$i ;;\n"
           "        esac\n"
           "    done\n"
           "    while IFS= read -r line; do\n"
           "        [[ $line == \"$cur\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$line\")\")\n"
           "    done < <(\"${COMP_WORDS[0]}\" ls --paths -- \"$file\" \"${cur:0:cut + 1}\" 2> /dev/null)\n"
           "    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2> /dev/null\n"
           "    return 0\n}\n\n"
           "_varnex_cli()\n{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev= cmd= opt= pre= word i npos=0 wants=0 file=\n"
           "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
           "    COMPREPLY=()\n"
           "    # \"--overwrite=al\" comes as \"--overwrite\" \"=\" \"al\" where \"=\" breaks words; whole where not,\n"
           "    # and then the whole word is what the answers replace.\n"
           "    if [[ $cur == = ]]; then\n"
           "        opt=$prev cur=\n"
           "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
           "        opt=${COMP_WORDS[COMP_CWORD - 2]}\n"
           "    elif [[ $cur == --*=* ]]; then\n"
           "        opt=${cur%%=*} pre=${cur%%=*}= cur=${cur#*=}\n"
           "    fi\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        word=${COMP_WORDS[i]}\n"
           "        if [[ -z $cmd ]]; then\n"
           "            [[ $word == -* ]] || cmd=$word\n"
           "            continue\n"
           "        fi\n"
           "        if ((wants)); then\n"
           "            [[ $word == = ]] || wants=0\n"
           "            continue\n"
           "        fi\n"
           "        case $word in\n"
           "        -*=*) ;;\n"
           "        -*) _varnex_cli_takes_value \"$cmd\" \"$word\" && wants=1 ;;\n"
           "        *) ((npos++ == 0)) && file=$word ;;\n"
           "        esac\n"
           "    done\n"
           "    if [[ -z $cmd ]]; then\n"
           "        if [[ $cur == -* ]]; then\n"
           "            COMPREPLY=($(compgen -W '" << Joined(top) << "' -- \"$cur\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -W '" << Joined(names) << "' -- \"$cur\"))\n"
           "        fi\n"
           "        return 0\n"
           "    fi\n"
           "    if [[ -z $opt ]] && _varnex_cli_takes_value \"$cmd\" \"$prev\"; then\n"
           "        opt=$prev\n"
           "    fi\n"
           "    if [[ -n $opt ]]; then\n"
           "        _varnex_cli_value \"$cmd\" \"$opt\"\n"
           "        [[ -n $pre ]] && COMPREPLY=(\"${COMPREPLY[@]/#/$pre}\")\n"
           "        return 0\n"
           "    fi\n"
           "    if [[ $cur == -* ]]; then\n"
           "        case $cmd in\n";
    // Arms for a word that begins with "-": each command offers its own option names only.
    // Positionals are left out, since their names stand for something and are not typed.
    for (const Command& c : commands) {
        std::vector<std::string> opts;
        for (const Arg& a : c.args)
            if (!a.positional)
                for (const std::string& n : a.names) opts.push_back(n);
        out << "        " << c.name << ") COMPREPLY=($(compgen -W '" << Joined(opts) << "' -- \"$cur\")) ;;\n";
    }
    out << "        esac\n"
           "        return 0\n"
           "    fi\n"
           "    case $cmd in\n";
    // Arms for a word that is neither an option nor an option's value. npos is the number of
    // positionals already before the cursor, so 0 stands for the first one.
    for (const Command& c : commands) {
        out << "    " << c.name << ")\n        case $npos in\n";
        std::size_t index = 0;
        // index counts positionals alone, as npos does in the script; counting options too would
        // shift every arm after them.
        for (const Arg& a : c.args) {
            if (!a.positional) continue;
            // A command taking FILE and then a repeatable PATH gets "0)" for files and "*)" for
            // element paths, so the second, third and later paths complete alike.
            out << "        " << (a.many ? "*" : std::to_string(index)) << ") " << CompleteValue(a) << " ;;\n";
            // Nothing after a "*" arm could match, so the loop ends with the repeatable
            // positional.
            if (a.many) break;
            ++index;
        }
        out << "        esac\n        ;;\n";
    }
    out << "    esac\n"
           "    return 0\n}\n\n"
           "# Whether the option takes a value (as the next word, or after \"=\").\n"
           "_varnex_cli_takes_value()\n{\n"
           "    case $1:$2 in\n";
    // One arm for each name, such as "extract:-C) return 0 ;;", so short and long forms are both
    // found; a flag has no arm and falls through to return 1. Word keeps ":", "*" and ")" out of
    // names, so each label is taken literally and splits in one way only.
    for (const Command& c : commands)
        for (const Arg& a : c.args)
            if (!a.positional && !a.value.empty())
                for (const std::string& n : a.names) out << "    " << c.name << ":" << n << ") return 0 ;;\n";
    out << "    esac\n    return 1\n}\n\n"
           "_varnex_cli_value()\n{\n"
           "    case $1:$2 in\n";
    // The condition must stay the same as in the loop above: an option that is said to take a
    // value but has no arm here would complete to nothing.
    for (const Command& c : commands)
        for (const Arg& a : c.args)
            if (!a.positional && !a.value.empty())
                for (const std::string& n : a.names)
                    out << "    " << c.name << ":" << n << ") " << CompleteValue(a) << " ;;\n";
    // Registered last, after all the functions are defined. Their order among themselves does not
    // matter, since bash looks a function up when it is called.
    out << "    esac\n}\n\n"
           "complete -F _varnex_cli varnex-cli\n";
}

// One line per command and option the description holds ("- --version" for the program's own),
// for the tests to hold the manual and the help against.
void WriteList(std::ostream& out, const CLI::App& app) {
    // The last name is the long one where there is one, so an option appears once, not once for
    // each spelling. For the program itself help is listed too.
    for (const Arg& a : ArgsOf(app)) out << "- " << a.names.back() << "\n";
    for (const Command& c : CommandsOf(app)) {
        out << c.name << "\n";
        // Positionals are listed as well, by their bare name; only the command's help option is
        // left out.
        for (const Arg& a : c.args)
            if (!a.help) out << c.name << " " << a.names.back() << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    // list takes no file name and the other two need exactly one. Anything else, such as no
    // argument at all, prints the usage and ends with 2, apart from the 1 used for failures while
    // writing.
    if (!(what == "list" && argc == 2) && !((what == "man" || what == "completion") && argc == 3)) {
        std::fprintf(stderr, "usage: varnex-cli-doc man OUT | completion OUT | list\n");
        return 2;
    }
    // Only the description is wanted, and no command line is parsed into this. It is declared
    // before app and so destroyed after it, an order to keep as long as the app's options may
    // refer to it.
    cli::Options unused;
    const std::unique_ptr<CLI::App> app = cli::MakeApp(unused);
    try {
        // The whole text is built in memory first. If a check throws halfway, OUT has not been
        // opened yet and an earlier version of it stays as it was.
        std::ostringstream text;
        if (what == "man") WriteMan(text, *app);
        else if (what == "completion") WriteCompletion(text, *app);
        else WriteList(text, *app);
        if (what == "list") {
            std::cout << text.str();
            return 0;
        }
        // Binary mode writes the line ends as they are in the text, and trunc drops the old
        // contents, so nothing of a longer earlier file remains.
        std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
        file << text.str();
        // Closing before the test matters: buffered bytes may only be written now, and a full disk
        // shows up as a failed close. A failed open also leaves the stream in a failed state, so
        // the single test below covers opening, writing and closing.
        file.close();
        if (!file) {
            std::fprintf(stderr, "varnex-cli-doc: %s: cannot write the file\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        // The message of a refused name or missing description ends up here, and the nonzero
        // status is what makes the build stop.
        std::fprintf(stderr, "varnex-cli-doc: %s\n", e.what());
        return 1;
    }
    return 0;
}
