// A test of the whole panel: the application object started as the
// framework starts it, against the simulated machine in muvx-simhost, with
// every message box answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ContentComp.h"
#include "CplTest.h"
#include "MainCplWindow.h"
#include "SimHostProcess.h"
#include "VeskCplApplication.h"

namespace cpl::testing {

class PanelTest : public GuiTest {
protected:
    // The machine with `interfaces` default interfaces and, unless args
    // hold its service back, the driver idle.
    void startMachine(uint32_t interfaces, std::vector<std::string> args = {});
    // The panel reaches the machine's socket and disk (also when the
    // machine is not started).
    void useMachine();
    void startPanel();
    void stopPanel();
    void TearDown() override;

    static bool quitAsked() { return juce::MessageManager::getInstance()->hasStopMessageBeenSent(); }
    MainCplWindow& window() { return *app->getMainWindow(); }
    ContentComp& content() { return *window().getContent(); }
    // Both panels show the first bus of the system's list.
    bool panelsShowFirstBus();

    platform::host::testing::SimHostProcess host;
    bool started = false;
    std::unique_ptr<TestMachine> machine;
    ModalBoxes boxes;
    std::unique_ptr<VeskCplApplication> app;
};

}  // namespace cpl::testing
