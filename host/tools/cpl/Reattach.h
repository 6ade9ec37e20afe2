// Moves a panel's listener from the notifier it holds to another (a bus or
// a device), for the panels that follow one notifier at a time.
#pragma once

#include "ytar_vesk_pal.h"

namespace cpl {

// Detaches self from held and attaches it to next (nothing when they are
// the same); held becomes next. Returns the notifier left, for the caller to
// drop outside the global lock: it may go with that last reference.
template <class Notifier, class Listener>
ytar::vesk::reference<Notifier> reattach(ytar::vesk::reference<Notifier>& held,
                                         const ytar::vesk::reference<Notifier>& next, Listener* self) {
    ytar::vesk::reference<Notifier> previous;
    ytar::vesk::global_guard lock;
    if (held.get() == next.get()) return previous;
    previous = held;
    if (previous) previous->detach(self);
    held = next;
    if (next) next->attach(self);
    return previous;
}

}  // namespace cpl
