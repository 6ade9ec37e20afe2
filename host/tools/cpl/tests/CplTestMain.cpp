#include <gtest/gtest.h>

#include "CplTest.h"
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
    auto splashShowing = [&component] {
        for (juce::Component* child : component.getChildren())
            if (dynamic_cast<juce::JUCESplashScreen*>(child) != nullptr) return true;
        return false;
    };
    dispatchUntil([&] { return !splashShowing(); });
    const juce::Image image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    const juce::File file = juce::File(MUVX_SCREENSHOTS).getChildFile(name + ".png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out)) return {};
    return file;
}

}  // namespace cpl::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The framework sets X up as for the program (threads, error handlers)
    // only in a standalone application, which it knows by this factory.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new VeskCplApplication();
    };

    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
