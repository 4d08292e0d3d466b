// How varnex-cli's help is laid out: the library's formatter, with option names as "-h, --help",
// a value named once, and every line wrapped to 80 columns.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace cli {

// `text` broken at spaces into lines of at most `width` characters; lines after the first begin
// with `indent` (counted outside the width).
std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent = "");

class HelpFormat : public CLI::Formatter {
public:
    static constexpr std::size_t kWidth = 80;
    HelpFormat();
    std::string make_option(const CLI::Option* opt, bool positional) const override;
    std::string make_option_name(const CLI::Option* opt, bool positional) const override;
    std::string make_option_opts(const CLI::Option* opt) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_description(const CLI::App* app) const override;

private:
    // A left column and its text, wrapped into the right one.
    std::string Row(const std::string& left, const std::string& text) const;
};

}  // namespace cli
