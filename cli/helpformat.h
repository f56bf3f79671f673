// The layout of --help-all: every subcommand under a heading of its own
// ("upgrade:", "image info:"), its description, then its arguments and options
// in one list. help2man makes each heading a section of the man page.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace cli {

class FullHelpFormatter : public CLI::Formatter {
  public:
    // Without the "Subcommands:" title: each subcommand has a heading.
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        if (mode != CLI::AppFormatMode::All) return CLI::Formatter::make_subcommands(app, mode);
        std::string out;
        for (const CLI::App* sub : app->get_subcommands({})) out += "\n" + make_expanded(sub);
        return out;
    }

    std::string make_expanded(const CLI::App* sub) const override {
        auto shown = [sub](bool positional) {
            return [sub, positional](const CLI::Option* o) {
                return o->get_positional() == positional && !o->get_group().empty() &&
                       o != sub->get_help_ptr();
            };
        };
        std::string options;
        for (const CLI::Option* o : sub->get_options(shown(true))) options += make_option(o, true);
        for (const CLI::Option* o : sub->get_options(shown(false)))
            options += make_option(o, false);
        // A blank line between description and options keeps them apart in the man page.
        std::string out = Path(sub) + ":\n  " + sub->get_description() + "\n";
        if (!options.empty()) out += "\n" + options;
        for (const CLI::App* nested : sub->get_subcommands({})) out += "\n" + make_expanded(nested);
        return out;
    }

  private:
    // "image info": the chain of subcommand names below the program.
    static std::string Path(const CLI::App* sub) {
        std::string path = sub->get_name();
        for (const CLI::App* p = sub->get_parent(); p && p->get_parent(); p = p->get_parent())
            path = p->get_name() + " " + path;
        return path;
    }
};

}  // namespace cli
