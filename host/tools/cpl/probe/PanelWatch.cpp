/*
 * Inspects and drives JUCE components directly, keeping no state between calls; modal boxes are
 * dismissed one per call.
 */
#include "PanelWatch.h"

namespace cpl {

bool answerModalBox(juce::String* text) {
    juce::ModalComponentManager* modal = juce::ModalComponentManager::getInstance();
    if (modal->getNumModalComponents() == 0) return false;
    juce::Component* box = modal->getModalComponent(0);
    // A message box describes itself as its title, ". " and its message.
    *text = box->getDescription().fromFirstOccurrenceOf(box->getName() + ". ", false, false);
    // The text is read before this, since a dismissed box may be deleted.
    box->exitModalState(0);
    return true;
}

bool splashShowing(const juce::Component& window) {
    // Only direct children are checked, not deeper descendants.
    for (const juce::Component* child : window.getChildren())
        if (dynamic_cast<const juce::JUCESplashScreen*>(child) != nullptr) return true;
    return false;
}

bool writeSnapshot(juce::Component& component, const juce::File& file) {
    const juce::Image image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    file.getParentDirectory().createDirectory();
    // FileOutputStream appends to an existing file, so an old picture must go first or the new PNG
    // would follow its bytes.
    file.deleteFile();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
}

}  // namespace cpl
