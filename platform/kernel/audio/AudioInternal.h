// Helpers of the audio family's sources.
#pragma once

#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioStream.h>
#include <libkern/c++/OSSet.h>

#include <type_traits>

namespace platform {
namespace kernel {
namespace audio {

// Runs action (returning IOReturn) under loop's gate, inline when the
// caller already holds it; directly when there is no loop.
template <class Action>
IOReturn runGated(IOWorkLoop* loop, Action&& action) {
    if (!loop) return action();
    auto thunk = [](OSObject*, void* arg0, void*, void*, void*) -> IOReturn {
        return (*static_cast<std::remove_reference_t<Action>*>(arg0))();
    };
    return loop->runAction(thunk, nullptr, &action);
}

// Visits the streams of one of an engine's sets, in the order they were added.
template <class Visit>
void forEachStream(const OSSet* set, Visit visit) {
    for (unsigned int i = 0; set && i < set->getCount(); ++i)
        visit(static_cast<IOAudioStream*>(set->iteratorObjectAt(i)));
}

}  // namespace audio
}  // namespace kernel
}  // namespace platform
