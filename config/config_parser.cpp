#include "config/config_parser.h"

#include "config/start_entries.h"
#include "platform/process.h"
#include "runtime/console.h"

namespace {

ConfigExitHandler g_exit_handler = nullptr;

} // namespace

void config_set_exit_handler(ConfigExitHandler handler)
{
    g_exit_handler = handler;
}

void config_exit(int code)
{
    if (g_exit_handler) g_exit_handler(code);
    platform_exit(code);
}

int config_load(Config** out, const char* dir, const char* path, int create_root, int quiet)
{
    config_set_defaults(out, quiet);
    ConfigParseContext ctx;
    ctx.create_root = create_root;
    if (config_parse_file(dir, path, out, ctx) == -1) return -1;
    Config* c = *out;
    if (ctx.unknown_total > 0) print_msg("Toto nastaveni bude ignorovano.\n\n");
    if (c->url_patterns == 1) start_print_generated(c);
    // Directory addresses (ending in "/") are always fetched when types are added.
    if (!c->add_file_types->empty()) c->add_file_types->push_back("/");
    c->current_proxy = c->proxies->empty() ? nullptr : &c->proxies->front();
    return 1;
}

Config* config_startup_load(const char* program_dir, const char* confpath, int quiet, ConfigUsageFn usage)
{
    std::string path = confpath ? std::string(confpath) : std::string(program_dir ? program_dir : "") + "Harvel.conf";
    Config* cfg = nullptr;
    if (config_load(&cfg, program_dir, path.c_str(), 1, quiet) == -1) {
        print_error("Nepodarilo se otevrit konfiguracni soubor\r\n");
        if (!confpath && usage) usage();
        config_exit(1);
    }
    if (!cfg->file_root || !*cfg->file_root) {
        print_error("Nekorektne zadany parametr FileRoot v konfiguracnim souboru\n");
        config_exit(15);
    }
    if (!cfg->default_page || !*cfg->default_page) {
        print_error("Nekorektne zadany parametr DefaultPage v konfiguracnim souboru\n");
        config_exit(16);
    }
    return cfg;
}
