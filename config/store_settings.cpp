#include "config/store_settings.h"

#include "config/config.h"

LocalNameSettings local_name_settings(const Config* cfg)
{
    LocalNameSettings s;
    if (cfg == nullptr)
        return s;
    s.adjust_html = cfg->adjust_html != 0;
    s.flat = cfg->create_directory_structure != 0;
    s.default_page = cfg->default_page != nullptr ? cfg->default_page : "";
    s.ignore_get_params = cfg->ignore_get_params;
    s.ignore_post_params = cfg->ignore_post_params;
    s.typed_names = cfg->make_web_browsable == 0;
    return s;
}

StoreOptions store_options(const Config* cfg)
{
    StoreOptions o;
    if (cfg == nullptr)
        return o;
    o.preserve_files = cfg->preserve_files == 0;
    o.give_name_back = cfg->make_web_browsable == 0;
    return o;
}
