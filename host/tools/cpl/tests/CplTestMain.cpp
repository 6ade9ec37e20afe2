#include <dlfcn.h>

#include <gtest/gtest.h>

#include "CplTest.h"
#include "PanelWatch.h"
#include "VeskCplApplication.h"

namespace cpl::testing {

bool dispatchUntil(const std::function<bool()>& pred, int boundMs) {
    const juce::int64 until = juce::Time::currentTimeMillis() + boundMs;
    while (!pred()) {
        if (juce::Time::currentTimeMillis() > until) return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

void dispatchPending() {
    bool reached = false;
    juce::MessageManager::callAsync([&reached] { reached = true; });
    dispatchUntil([&reached] { return reached; });
}

juce::File writeScreenshot(juce::Component& component, const juce::String& name) {
    dispatchUntil([&] { return !splashShowing(component); });
    const juce::File file = juce::File(MUVX_SCREENSHOTS).getChildFile(name + ".png");
    return writeSnapshot(component, file) ? file : juce::File();
}

}  // namespace cpl::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The framework loads libX11 itself and unloads it at shutdown; what X
    // keeps for the process (a progress window's input context) then lies in
    // no mapped module and the leak checker reports it. Kept loaded, it stays
    // reachable from libX11's own data.
    dlopen("libX11.so.6", RTLD_LAZY | RTLD_NODELETE);
    // The framework sets X up as for the program (threads, error handlers)
    // only in a standalone application, which it knows by this factory.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new VeskCplApplication();
    };

    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
