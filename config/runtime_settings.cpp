#include "config/runtime_settings.h"

#include <atomic>

#include "config/config.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"

namespace {

int configured_workers()
{
    Config* main = config_main();
    if (!main)
        return 0;
    // The keyboard thread changes this number while others read it.
    return std::atomic_ref<int>(main->number_of_threads).load(std::memory_order_relaxed);
}

// Threads without a configuration of their own (autosave, keyboard) never
// draw the box.
bool thread_shows_box()
{
    const Config* config = config_of_thread();
    return config && config->thread_online_changes == 0;
}

}  // namespace

void config_publish_runtime_settings()
{
    thread_set_configured_count_source(configured_workers);
    console_set_box_hook(thread_shows_box);
    const Config* main = config_main();
    charset_set_defaults(main ? CharsetDefaults{main->default_page_codepage, main->default_server_codepage}
                              : CharsetDefaults{});
}
