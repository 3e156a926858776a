#include "engine/command_line.h"

#include <cstring>

#include "runtime/strings.h"


const ArgOption kArgOptions[kArgOptionCount] = {
    // help
    {{{nullptr}, {"-h", "/h", "/?", nullptr}, {nullptr}, {"--help", "/help", "-help", nullptr}}},
    // gencrc
    {{{nullptr}, {nullptr}, {nullptr}, {nullptr}, {"-g", nullptr}, {nullptr}, {"--gencrc=", nullptr}}},
    // confpath
    {{{"-f", nullptr}, {nullptr}, {"--confpath=", nullptr}}},
    // verbose
    {{{nullptr}, {"-v", nullptr}, {nullptr}, {"--verbose", nullptr}}},
    // load
    {{{nullptr}, {"-l", nullptr}, {nullptr}, {"--load", nullptr}}},
    {}, {}, {}, {}, {},
};

namespace {


// The cursor of arg_match / arg_next, one per thread.
struct ArgCursor {
    int argc = 0;
    char** argv = nullptr;
    int index = 0;
};

ArgCursor& cursor()
{
    thread_local ArgCursor c;
    return c;
}

bool is_prefix_group(int group)
{
    return group == 2 || group == 3 || group == 6 || group == 7;
}

bool alias_matches(const char* arg, const char* alias, bool prefix)
{
    if (!arg) return false;
    if (prefix) return starts_with_ci(arg, alias) != nullptr;
    return std::strcmp(arg, alias) == 0;
}

} // namespace

char* arg_match(int argc, char** argv, const char* alias, int kind)
{
    ArgCursor& c = cursor();
    c.argc = argc;
    c.argv = argv;
    if (!argv || !alias) return nullptr;
    for (int i = 1; i < argc; ++i) {
        c.index = i;
        char* arg = argv[i];
        if (!arg) continue;
        switch (kind) {
        case 0:
        case 4:
            if (std::strcmp(arg, alias) == 0) {
                c.index = i + 1;
                return i + 1 < argc ? argv[i + 1] : nullptr;
            }
            break;
        case 1:
        case 6:
            if (const char* rest = starts_with_ci(arg, alias)) return const_cast<char*>(rest);
            break;
        case 2:
        case 5:
            if (std::strcmp(arg, alias) == 0) return arg;
            break;
        case 3:
        case 7:
            if (starts_with_ci(arg, alias)) return arg;
            break;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

char* arg_next()
{
    ArgCursor& c = cursor();
    if (!c.argv || c.index >= c.argc) return nullptr;
    ++c.index;
    return c.index < c.argc ? c.argv[c.index] : nullptr;
}

char* arg_find_option(const ArgOption& option, char** argv, int argc)
{
    // Group 0 is tried before group 2 so that "-f path" wins over "--confpath=".
    static const int kGroupOrder[8] = {0, 2, 1, 3, 4, 5, 6, 7};
    for (int kind = 0; kind < 8; ++kind) {
        int group = kGroupOrder[kind];
        for (int a = 0; a < kArgAliasCount && option.groups[group][a]; ++a)
            if (char* value = arg_match(argc, argv, option.groups[group][a], kind)) return value;
    }
    return nullptr;
}

int arg_check(const ArgOption* table, char** argv, int argc)
{
    if (!table || !argv) return 0;
    int index = 1;
    while (index < argc) {
        bool matched = false;
        for (int r = 0; r < kArgOptionCount && !matched; ++r) {
            for (int g = 0; g < kArgGroupCount && !matched; ++g) {
                for (int a = 0; a < kArgAliasCount && table[r].groups[g][a]; ++a) {
                    if (!alias_matches(argv[index], table[r].groups[g][a], is_prefix_group(g))) continue;
                    matched = true;
                    if (g == 0)
                        ++index;  // the value is not checked
                    else if (g >= 4)
                        index = argc;  // the rest of the line is accepted unchecked
                    break;
                }
            }
        }
        if (!matched) return index;
        ++index;
    }
    return 0;
}
