#include "config/form_values.h"

#include "config/config_parser.h"
#include "runtime/ascii.h"
#include "runtime/strings.h"

void form_value_add(Config* c, const std::string& value, int kind)
{
    std::string text = value;
    int use = 0;
    size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        use = ascii_equal_ci(text.substr(blank + 1), "noreuse") ? 1 : 0;
        text.resize(blank);
    }
    FormValue f;
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        f.name = text;
    } else {
        f.name = text.substr(0, eq);
        f.value = text.substr(eq + 1);
    }
    f.use = use;
    f.kind = kind;
    c->form_values->push_back(std::move(f));
}

const char* form_data_lookup(const char* name, int kind)
{
    Config* c = config_current();
    if (!c || !name || !c->form_values) return nullptr;
    for (FormValue& f : *c->form_values) {
        if (f.kind != kind || f.name != name) continue;
        if (f.use == 2) continue;
        if (f.use == 1) f.use = 2;
        return present_or_null(f.value);
    }
    return nullptr;
}
