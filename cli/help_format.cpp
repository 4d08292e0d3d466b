/*
 * Lays out help text in two columns by overriding the library formatter's hooks. Options and
 * subcommands both end in Row, which pads the left part and wraps the description beside it, while
 * an application's description is wrapped to the full width.
 */
#include "cli/help_format.h"

namespace cli {

std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent) {
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is the joining space: at width 5, "aa bb" fits exactly and "cc" starts a new line.
        // A word longer than the width is never split and stands on a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

namespace {
constexpr std::size_t kColumn = 26;  // where the text of an option begins
}  // namespace

HelpFormat::HelpFormat() { column_width(kColumn); }

std::string HelpFormat::Row(const std::string& left, const std::string& text) const {
    std::string out = "  " + left;
    if (text.empty()) return out + "\n";
    // A name that reaches into the text's column puts the text on the next line.
    if (out.size() + 1 > kColumn) out += "\n" + std::string(kColumn, ' ');
    else out += std::string(kColumn - out.size(), ' ');
    // The text gets 80 - 26 = 54 characters a line. "-h, --help" with its two leading spaces takes
    // 12, so 14 spaces of padding come before it.
    return out + Wrapped(text, kWidth - kColumn, std::string(kColumn, ' ')) + "\n";
}

std::string HelpFormat::make_option(const CLI::Option* opt, bool positional) const {
    return Row(make_option_name(opt, positional) + make_option_opts(opt), make_option_desc(opt));
}

std::string HelpFormat::make_option_name(const CLI::Option* opt, bool positional) const {
    if (positional) return opt->get_name(true, false);
    std::string names;
    for (const std::string& s : opt->get_snames()) names += (names.empty() ? "-" : ", -") + s;
    for (const std::string& l : opt->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
    return names;
}

std::string HelpFormat::make_option_opts(const CLI::Option* opt) const {
    // A flag takes no value and shows nothing; a positional shows "..." only when it accepts more
    // than one item.
    if (opt->get_type_size_max() == 0 || opt->get_positional()) return opt->get_items_expected_max() > 1 && opt->get_positional() ? "..." : "";
    // The value's name alone: what the checks allow is said in the text.
    const std::string type = opt->get_type_name();
    // "TEXT:FILE" becomes "TEXT"; without a colon, find gives npos and the whole name is kept.
    return " " + type.substr(0, type.find(':'));
}

std::string HelpFormat::make_subcommand(const CLI::App* sub) const { return Row(sub->get_display_name(true), sub->get_description()); }

std::string HelpFormat::make_description(const CLI::App* app) const {
    const std::string d = app->get_description();
    return d.empty() ? std::string() : Wrapped(d, kWidth) + "\n";
}

}  // namespace cli
