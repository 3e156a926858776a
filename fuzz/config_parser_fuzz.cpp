// A hostile configuration file, read from the temporary directory without
// creating FileRoot. The loader's ends of the process come back here as an
// exception, so that an input which the program refuses does not end the run.
#include "config/config_parser.h"
#include "config/url_template.h"

#include <fstream>

#include "fuzz/fuzz_common.h"

namespace {
struct ConfigExit {
    int code;
};
void throw_exit(int code)
{
    throw ConfigExit{code};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    config_set_exit_handler(throw_exit);
    url_template_set_work_bound(1000);  // as in the template target: templates that multiply stay short
    const std::string dir = fuzz::temp_dir();
    {
        std::ofstream f(dir + "fuzz.conf", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Config* cfg = nullptr;
    fuzz::sets_ready();
    try {
        (void)config_load(&cfg, dir.c_str(), "fuzz.conf", 0, 1);
    } catch (const ConfigExit&) {
    }
    fuzz::sets_empty();
    config_free();
    return 0;
}
