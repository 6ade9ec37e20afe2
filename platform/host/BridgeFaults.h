// A fault plan for the user-client calls that cross the host's bridge, for
// tests of the programs' failure paths: a selector answered with an error in
// the driver's place, a reply cut short or with a word changed, the version
// call naming another interface version. Each fault serves a given number of
// calls, then goes; faults of one selector serve in the order they were set.
#pragma once

#include "ControlCommands.h"

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

#include <mutex>
#include <vector>

namespace platform::host {

class BridgeFaults {
public:
    // The "fault" command:
    //   fault call SELECTOR badarg|notopen|error|short [COUNT]
    //   fault patch SELECTOR OFFSET VALUE [COUNT]   a u32 of the reply structure
    //   fault version VALUE [COUNT]                 the interface version of selector 0
    //   fault clear
    CommandResult command(const std::vector<std::string>& words);

    // Before a call: the code to answer in the driver's place, or success.
    IOReturn before(uint32_t selector);
    // After a successful call: its outputs as the faulty driver gives them.
    void after(uint32_t selector, UInt64* scalars, UInt32 scalarCount, uint8_t* structure,
               UInt32* structureSize);

    static const char* usage();

private:
    enum class Kind { Answer, Short, Patch, Version };
    struct Fault {
        uint32_t selector;
        Kind kind;
        IOReturn answer;   // Answer
        uint32_t offset;   // Patch
        uint32_t value;    // Patch, Version
        uint64_t remaining;
    };
    // The selector's faults of these kinds (only the first when first is
    // set), each used for one call.
    std::vector<Fault> take(uint32_t selector, std::initializer_list<Kind> kinds, bool first);

    std::mutex m_Lock;
    std::vector<Fault> m_Faults;
};

}  // namespace platform::host
