/*
 * Lets the library refresh its list before listeners hear of it.
 */
#include "TheSystem.h"

void TheSystem::update_buslist() {
    ytar::vesk::system<ytar::vesk::event_bus>::update_buslist();
    sendActionMessage(kBusChanged);
}
