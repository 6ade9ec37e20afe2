// A machine that a process shuts down as it exits (as the fuzz targets do):
// what the kernel layer made at the first use of a bus is still there.
#include "SimMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SimMachineExitTest, AMachineShutDownAtExitFindsWhatItsInterfacesMadeAtFirstUse) {
    EXPECT_EXIT(
        {
            static platform::host::SimMachine* machine = new platform::host::SimMachine({});
            if (!machine->boot()) std::_Exit(2);
            std::atexit([] { machine->shutdown(); });
            machine->addDefaultInterface();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
