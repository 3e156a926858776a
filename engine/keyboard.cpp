#include "engine/keyboard.h"

#include "runtime/console.h"

int keyboard_reader_start(ThreadCountChange /*change*/)
{
    print_info("ThreadOnlineChanges: zmena poctu vlaken z klavesnice neni v teto verzi k dispozici.\n");
    return 0;
}
