#include "engine/state_files.h"

#include "engine/queue.h"
#include "runtime/console.h"
#include "runtime/locks.h"

void state_save(QueueItem* /*first*/, const char* /*dir*/, std::vector<QueueItem*> in_flight, int /*interrupted*/)
{
    for (QueueItem* item : in_flight)
        item_free(item);
    unlock_inflight_items();
    print_info("Stav stahovani nelze ulozit: ukladani stavu neni v teto verzi k dispozici.\n");
}

int state_load(const char* /*dir*/) { return 0; }

int autosave_start(int /*minutes*/, const char* /*dir*/)
{
    print_info("AutoSave: automaticke ukladani stavu neni v teto verzi k dispozici a nebezi.\n");
    return 0;
}
