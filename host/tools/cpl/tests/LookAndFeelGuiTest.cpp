// The look-and-feel in a window that holds every widget the panel draws: each
// of its hooks is reached when its widget paints, and the drawing follows
// the scheme.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CplTest.h"
#include "GlassWindowButton.h"
#include "HMeter.h"
#include "PanelWatch.h"
#include "VMeter.h"
#include "juce_YTARLookAndFeel.h"

using cpl::testing::dispatchPending;
using cpl::testing::dispatchUntil;
using Scheme = YTARLookAndFeel;

namespace {

// Counts the calls of each hook, then draws as the application does. A hook
// that the framework no longer calls in this form would stay at 0.
class CountingLookAndFeel : public YTARLookAndFeel {
public:
    // Indexing with [] adds a missing name at 0, so a hook that was never called reads as 0 and
    // the lookup itself does not fail. The keys are the method names, spelled the same in each
    // override and in the test's list.
    std::map<std::string, int> calls;

    void drawButtonBackground(juce::Graphics& g, juce::Button& b, const juce::Colour& c, bool o, bool d) override {
        ++calls["drawButtonBackground"];
        YTARLookAndFeel::drawButtonBackground(g, b, c, o, d);
    }
    void drawTickBox(juce::Graphics& g, juce::Component& c, float x, float y, float w, float h, bool t, bool e,
                     bool o, bool d) override {
        ++calls["drawTickBox"];
        YTARLookAndFeel::drawTickBox(g, c, x, y, w, h, t, e, o, d);
    }
    void drawScrollbarButton(juce::Graphics& g, juce::ScrollBar& s, int w, int h, int dir, bool v, bool o,
                             bool d) override {
        ++calls["drawScrollbarButton"];
        YTARLookAndFeel::drawScrollbarButton(g, s, w, h, dir, v, o, d);
    }
    void drawScrollbar(juce::Graphics& g, juce::ScrollBar& s, int x, int y, int w, int h, bool v, int p, int n,
                       bool o, bool d) override {
        ++calls["drawScrollbar"];
        YTARLookAndFeel::drawScrollbar(g, s, x, y, w, h, v, p, n, o, d);
    }
    juce::ImageEffectFilter* getScrollbarEffect() override {
        ++calls["getScrollbarEffect"];
        return YTARLookAndFeel::getScrollbarEffect();
    }
    void drawTextEditorOutline(juce::Graphics& g, int w, int h, juce::TextEditor& e) override {
        ++calls["drawTextEditorOutline"];
        YTARLookAndFeel::drawTextEditorOutline(g, w, h, e);
    }
    void drawPopupMenuBackground(juce::Graphics& g, int w, int h) override {
        ++calls["drawPopupMenuBackground"];
        YTARLookAndFeel::drawPopupMenuBackground(g, w, h);
    }
    juce::Font getPopupMenuFont() override {
        ++calls["getPopupMenuFont"];
        return YTARLookAndFeel::getPopupMenuFont();
    }
    void drawComboBox(juce::Graphics& g, int w, int h, bool d, int bx, int by, int bw, int bh,
                      juce::ComboBox& b) override {
        ++calls["drawComboBox"];
        YTARLookAndFeel::drawComboBox(g, w, h, d, bx, by, bw, bh, b);
    }
    juce::Font getComboBoxFont(juce::ComboBox& b) override {
        ++calls["getComboBoxFont"];
        return YTARLookAndFeel::getComboBoxFont(b);
    }
    juce::Rectangle<int> getTooltipBounds(const juce::String& t, juce::Point<int> p, juce::Rectangle<int> a) override {
        ++calls["getTooltipBounds"];
        return YTARLookAndFeel::getTooltipBounds(t, p, a);
    }
    void drawTooltip(juce::Graphics& g, const juce::String& t, int w, int h) override {
        ++calls["drawTooltip"];
        YTARLookAndFeel::drawTooltip(g, t, w, h);
    }
    void drawDocumentWindowTitleBar(juce::DocumentWindow& win, juce::Graphics& g, int w, int h, int sx, int sw,
                                    const juce::Image* icon, bool left) override {
        ++calls["drawDocumentWindowTitleBar"];
        YTARLookAndFeel::drawDocumentWindowTitleBar(win, g, w, h, sx, sw, icon, left);
    }
    juce::Button* createDocumentWindowButton(int type) override {
        ++calls["createDocumentWindowButton"];
        return YTARLookAndFeel::createDocumentWindowButton(type);
    }
    void positionDocumentWindowButtons(juce::DocumentWindow& win, int x, int y, int w, int h, juce::Button* min,
                                       juce::Button* max, juce::Button* close, bool left) override {
        ++calls["positionDocumentWindowButtons"];
        YTARLookAndFeel::positionDocumentWindowButtons(win, x, y, w, h, min, max, close, left);
    }
    void createTabButtonShape(juce::TabBarButton& b, juce::Path& p, bool o, bool d) override {
        ++calls["createTabButtonShape"];
        YTARLookAndFeel::createTabButtonShape(b, p, o, d);
    }
    void fillTabButtonShape(juce::TabBarButton& b, juce::Graphics& g, const juce::Path& p, bool o,
                            bool d) override {
        ++calls["fillTabButtonShape"];
        YTARLookAndFeel::fillTabButtonShape(b, g, p, o, d);
    }
    void drawTabButtonText(juce::TabBarButton& b, juce::Graphics& g, bool o, bool d) override {
        ++calls["drawTabButtonText"];
        YTARLookAndFeel::drawTabButtonText(b, g, o, d);
    }
    int getTabButtonOverlap(int depth) override {
        ++calls["getTabButtonOverlap"];
        return YTARLookAndFeel::getTabButtonOverlap(depth);
    }
    void drawTabAreaBehindFrontButton(juce::TabbedButtonBar& b, juce::Graphics& g, int w, int h) override {
        ++calls["drawTabAreaBehindFrontButton"];
        YTARLookAndFeel::drawTabAreaBehindFrontButton(b, g, w, h);
    }
};

// A page of a tabbed box, in the colour the panel's tab areas have.
class Page : public juce::Component {
public:
    explicit Page(int colourId) : m_colourId(colourId) {}
    void paint(juce::Graphics& g) override { g.fillAll(findColour(m_colourId)); }

private:
    int m_colourId;
};

// Every kind of widget the panel draws through the look-and-feel.
class Widgets : public juce::Component {
public:
    // The widgets are members; addAndMakeVisible only links them as children. The colours asked
    // for here are resolved before this object has a parent, so they come from the default
    // look-and-feel, which the fixture must have set already.
    Widgets() {
        for (juce::Component* c : std::initializer_list<juce::Component*>{
                 &button, &disabled, &left, &right, &details, &master, &slave, &editor, &line, &combo,
                 &globalTabs, &deviceTabs, &vmeter, &hmeter})
            addAndMakeVisible(c);
        disabled.setEnabled(false);
        left.setConnectedEdges(juce::Button::ConnectedOnRight);
        right.setConnectedEdges(juce::Button::ConnectedOnLeft);
        for (juce::ToggleButton* t : {&details, &master, &slave}) t->setToggleState(true, juce::dontSendNotification);
        // setName changes the component's name and leaves the text "Master" as it was. The tick
        // box test relies on these two names: "~M" must give a sea green box and "~S" a steel blue
        // one.
        master.setName("~M");
        slave.setName("~S");
        editor.setMultiLine(true);
        editor.setReadOnly(true);
        juce::String text;
        // Forty lines cannot fit in the 120 pixels that resized() gives the editor, as that would
        // be 3 pixels a line. The text overflows, so the scroll bar appears and its hooks have
        // something to paint.
        for (int i = 1; i <= 40; ++i) text << "Event log line " << i << "\n";
        editor.setText(text);
        line.setText("My interface");
        combo.addItemList({"44100", "48000", "88200", "96000"}, 1);
        combo.setSelectedId(2);
        combo.setTooltip("The sample rate");
        // The order fixes the indices that the tests use: "Info" is global tab 3, "info" is device
        // tab 1. The first tab added becomes the front one, so both of these start at the back.
        // Passing true hands the page to the tabbed component, which deletes it.
        for (const char* name : {"Bus", "WDM", "DPC", "Info"})
            globalTabs.addTab(name, findColour(Scheme::GlobalTabArea), new Page(Scheme::GlobalTabArea), true);
        for (const char* name : {"General", "info", "Firmware", "Test"})
            deviceTabs.addTab(name, findColour(Scheme::DeviceTabArea), new Page(Scheme::DeviceTabArea), true);
        hmeter.setBarConfig(100, 10, 50, 100, 5);
        setSize(760, 420);
        // Levels once the meters have their size.
        vmeter.setPeakHoldEnabled(true);
        // The peaks fall, so the held one stays above the bar: 4096 is level 86, the top, and 2048
        // is level 62. Two lower updates are too few to make the hold drop.
        for (int peak : {4096, 3000, 2048}) vmeter.setPeak(peak);
        for (int value : {100, 70}) hmeter.setValue(value);
    }

    void paint(juce::Graphics& g) override { g.fillAll(findColour(Scheme::WindowBackground)); }
    void resized() override {
        button.setBounds(10, 10, 90, 24);
        disabled.setBounds(110, 10, 90, 24);
        left.setBounds(210, 10, 60, 24);
        right.setBounds(270, 10, 60, 24);
        details.setBounds(10, 44, 100, 24);
        master.setBounds(120, 44, 40, 24);
        slave.setBounds(170, 44, 40, 24);
        combo.setBounds(220, 44, 110, 24);
        line.setBounds(10, 78, 320, 24);
        editor.setBounds(10, 112, 320, 120);
        globalTabs.setBounds(340, 10, 400, 110);
        deviceTabs.setBounds(340, 130, 400, 110);
        vmeter.setBounds(10, 240, 16, 180);
        hmeter.setBounds(40, 250, 200, 12);
    }

    juce::TextButton button{"Apply"}, disabled{"Disabled"}, left{"Left"}, right{"Right"};
    juce::ToggleButton details{"Details"}, master{"Master"}, slave{"Slave"};
    juce::TextEditor editor, line;
    juce::ComboBox combo;
    juce::TabbedComponent globalTabs{juce::TabbedButtonBar::TabsAtTop};
    juce::TabbedComponent deviceTabs{juce::TabbedButtonBar::TabsAtTop};
    VMeter vmeter;
    HMeter hmeter;
};

// Its buttons and its content are created during construction, so the look-and-feel under test has
// to be the default one before a Window is made. The title bar is JUCE's own, not the system's, or
// its hooks would not be reached.
class Window : public juce::DocumentWindow {
public:
    explicit Window(const juce::String& name) : juce::DocumentWindow(name, juce::Colours::white, allButtons, true) {
        setContentOwned(new Widgets(), true);
        setBackgroundColour(findColour(Scheme::PopupWindowBackground));
        setVisible(true);
    }
    // The base method asserts when a window with a close button does not override it. Nothing
    // needs closing here, as the tests hold their windows as local variables.
    void closeButtonPressed() override {}
    Widgets& widgets() { return *dynamic_cast<Widgets*>(getContentComponent()); }
};

// Paints the component and its children at scale 1, so a pixel has the component's own
// coordinates. Where a component that is not opaque paints nothing, the image stays transparent;
// the corner and glass button tests look for that alpha of 0.
juce::Image snapshot(juce::Component& c) {
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

// The share of the area's pixels within 8 steps, per channel, of the colour.
float shareOf(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour) {
    int near = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) {
            const juce::Colour p = image.getPixelAt(x, y);
            // Alpha is not compared. The channels are widened to int before the subtraction, so a
            // difference can be negative and std::abs gives the distance.
            if (std::abs(p.getRed() - colour.getRed()) <= 8 && std::abs(p.getGreen() - colour.getGreen()) <= 8 &&
                std::abs(p.getBlue() - colour.getBlue()) <= 8)
                ++near;
        }
    // The area must not be empty, as its size is the divisor. For 40 by 10 pixels, a share above
    // 0.99 leaves room for 3 odd pixels: 397 / 400 = 0.9925 passes, 396 / 400 does not.
    return (float)near / (float)(area.getWidth() * area.getHeight());
}

// Installs a counting look-and-feel for one test. The machine's defaults file decides the colours,
// so a derived fixture changes the scheme by overriding defaults(), and the virtual call in
// SetUp() picks that up.
class LookAndFeelGui : public cpl::testing::GuiTest {
protected:
    // Specified colours, with the two kinds of tab, and buttons and combo
    // boxes, told apart.
    virtual const char* defaults() const {
        return "<PROPERTIES><VALUE name=\"UseGeneratedColourShades\" val=\"0\"/>"
               "<VALUE name=\"GlobalTabButton\" val=\"B03030\"/><VALUE name=\"DeviceTabButton\" val=\"3030B0\"/>"
               "<VALUE name=\"TextButton\" val=\"6A8A6A\"/></PROPERTIES>";
    }
    // The defaults are written and the settings reset first, so that the look-and-feel built next
    // takes its colours from them. It is made the default before the test body creates a window. A
    // null from defaults() skips the writing.
    void SetUp() override {
        GuiTest::SetUp();
        if (defaults() != nullptr) machine.writeDefaults(defaults());
        machine.resetSettings();
        lookAndFeel = std::make_unique<CountingLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    }
    void TearDown() override {
        // The framework does not own the default look-and-feel, so it is told to let go before the
        // object is deleted. The test's windows are local and already gone by then.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        lookAndFeel.reset();
    }
    std::map<std::string, int>& calls() { return lookAndFeel->calls; }

    cpl::testing::TestMachine machine;
    std::unique_ptr<CountingLookAndFeel> lookAndFeel;
};

// The scheme of the defaults file the application ships.
class ShippedLookAndFeelGui : public LookAndFeelGui {
protected:
    const char* defaults() const override { return nullptr; }
};

}  // namespace

// Paints the main window, the menu and the tooltip, and only then reads the counts. Some hooks,
// such as createDocumentWindowButton, run when a window is built, not when it paints, so the
// counting starts with the window's constructor.
TEST_F(ShippedLookAndFeelGui, EveryHookIsReachedWhenItsWidgetPaints) {
    Window window("Widgets");
    window.centreWithSize(760, 420 + window.getTitleBarHeight());
    dispatchPending();
    cpl::testing::writeScreenshot(window, "widgets");
    Widgets& w = window.widgets();
    w.deviceTabs.setCurrentTabIndex(2);
    w.globalTabs.setCurrentTabIndex(3);
    cpl::testing::writeScreenshot(window, "widgets-other-tabs");

    // The combo box's pop-up menu and the tooltip are windows of their own.
    w.combo.showPopup();
    // The menu opens asynchronously, so the messages have to be dispatched before it can be found
    // on the desktop.
    dispatchPending();
    // With no parent the tooltip gets a desktop window of its own. displayTip shows it at once,
    // without the mouse or the 700 ms delay.
    juce::TooltipWindow tip(nullptr, 700);
    tip.displayTip(w.combo.getScreenBounds().getCentre(), w.combo.getTooltip());
    dispatchPending();
    juce::Desktop& desktop = juce::Desktop::getInstance();
    // The desktop lists the top-level components. Whatever is visible besides the main window and
    // the tooltip is taken for the menu. The pictures come before the menus are dismissed, since a
    // dismissed menu would be missing here.
    for (int i = 0; i < desktop.getNumComponents(); ++i) {
        juce::Component* c = desktop.getComponent(i);
        if (c == &window || !c->isVisible()) continue;
        const juce::File shot = juce::File(MUVX_SCREENSHOTS).getChildFile(c == &tip ? "tooltip.png" : "popup-menu.png");
        cpl::writeSnapshot(*c, shot);
    }
    juce::PopupMenu::dismissAllActiveMenus();

    // The 20 names match the 20 overrides of CountingLookAndFeel. An override added there needs
    // its name here as well, or its count is not checked.
    const char* hooks[] = {
        "drawButtonBackground", "drawTickBox", "drawScrollbarButton", "drawScrollbar", "getScrollbarEffect",
        "drawTextEditorOutline", "drawPopupMenuBackground", "getPopupMenuFont", "drawComboBox", "getComboBoxFont",
        "getTooltipBounds", "drawTooltip", "drawDocumentWindowTitleBar", "createDocumentWindowButton",
        "positionDocumentWindowButtons", "createTabButtonShape", "fillTabButtonShape", "drawTabButtonText",
        "getTabButtonOverlap", "drawTabAreaBehindFrontButton",
    };
    for (const char* hook : hooks) EXPECT_GT(calls()[hook], 0) << hook;
    for (juce::Button* b : {window.getCloseButton(), window.getMinimiseButton(), window.getMaximiseButton()})
        EXPECT_NE(dynamic_cast<GlassWindowButton*>(b), nullptr);
}

TEST_F(LookAndFeelGui, TitleBarsAndTabsTakeTheirSchemeColours) {
    Window main("MUV X");
    Window other("Event Log window");
    for (Window* w : {&main, &other}) w->setBounds(50, 50, 760, 420 + w->getTitleBarHeight());
    dispatchPending();
    // Left of the centred title and of the buttons on the right.
    const juce::Rectangle<int> bar(4, 2, 40, 10);
    EXPECT_GT(shareOf(snapshot(main), bar, lookAndFeel->findColour(Scheme::TitleBar)), 0.99f);
    EXPECT_GT(shareOf(snapshot(other), bar, lookAndFeel->findColour(Scheme::PopupTitleBar)), 0.99f);

    // "Info" is a global tab, "info" a device tab: the comparison is exact.
    // Neither is the front tab, and the mouse is over neither.
    Widgets& w = other.widgets();
    auto tabColours = [&](juce::TabbedComponent& tabs, int index) {
        juce::TabBarButton* tab = tabs.getTabbedButtonBar().getTabButton(index);
        juce::Image image = snapshot(*tab);
        // Inside the shape, above its text.
        return image.getPixelAt(tab->getWidth() / 2 + 3, tab->getActiveArea().getY() + 4);
    };
    // The expected shades are worked out from the B03030 and 3030B0 in defaults() with the
    // scheme's own function, so the comparison can be exact. If "Info" and "info" counted as one
    // name, both tabs would share a colour and a check would fail.
    const juce::Colour global = Scheme::createBaseColour(juce::Colour(0xFFB03030), true, false, false);
    const juce::Colour device = Scheme::createBaseColour(juce::Colour(0xFF3030B0), true, false, false);
    EXPECT_EQ(tabColours(w.globalTabs, 3), global);
    EXPECT_EQ(tabColours(w.deviceTabs, 1), device);
}

TEST_F(LookAndFeelGui, TickBoxCrossSitsInTheBoxAndLabelledBoxesTakeTheirColour) {
    Window window("Widgets");
    window.setBounds(50, 50, 760, 420 + window.getTitleBarHeight());
    dispatchPending();
    Widgets& w = window.widgets();
    // A height of 40 puts the top of the 16.5 box at (40 - 16.5) / 2 = 11.75 and its bottom at
    // 28.25. The area used below, from 12 to 27 down and from 4 to 19 across, lies wholly inside
    // it.
    for (juce::ToggleButton* t : {&w.details, &w.master, &w.slave}) t->setSize(40, 40);
    // The box is 16.5 wide from x = 4, centred on the height.
    const juce::Rectangle<int> box(4, 12, 15, 15);
    const juce::Colour cross = Scheme::createBaseColour(lookAndFeel->findColour(Scheme::TextButton).darker(2.0f),
                                                        true, false, false);
    const juce::Image details = snapshot(w.details);
    // The cross's middle is the box's lower middle, where both strokes meet.
    EXPECT_EQ(shareOf(details, {12, 20, 1, 1}, cross), 1.0f);
    EXPECT_EQ(shareOf(details, box, juce::Colours::mediumseagreen), 0.0f);
    EXPECT_GT(shareOf(snapshot(w.master), box, juce::Colours::mediumseagreen), 0.25f);
    EXPECT_GT(shareOf(snapshot(w.slave), box, juce::Colours::steelblue), 0.25f);
}

TEST_F(LookAndFeelGui, TitleBarWithAnIconWithoutHeightDrawsItsName) {
    juce::DocumentWindow window("Event Log window", juce::Colours::white, 0, false);
    juce::Image image(juce::Image::RGB, 200, 24, true);
    juce::Graphics g(image);
    // A default Image has no pixels and a height of 0, but its address is not null. A check of the
    // pointer alone would let it through, and scaling an icon to the bar would then divide by that
    // height.
    const juce::Image noIcon;
    lookAndFeel->drawDocumentWindowTitleBar(window, g, 200, 24, 0, 200, &noIcon, false);
    EXPECT_EQ(image.getPixelAt(2, 2), lookAndFeel->findColour(Scheme::PopupTitleBar));
    EXPECT_GT(shareOf(image, image.getBounds(), lookAndFeel->findColour(Scheme::PopupTitleBar).contrasting(1.0f)),
              0.0f);
}

TEST_F(LookAndFeelGui, ConnectedEdgesAreSquareAndAFocusedComboBoxHasAWideFrame) {
    Window window("Widgets");
    window.setBounds(50, 50, 760, 420 + window.getTitleBarHeight());
    dispatchPending();
    Widgets& w = window.widgets();
    // "Left" is rounded on its left, "Right" is joined to it there.
    EXPECT_EQ(snapshot(w.left).getPixelAt(1, 1).getAlpha(), 0);
    // A corner rounded here would be transparent. (0, 2) lies on the very edge, so an alpha above
    // 200 shows that the fill runs right up to the neighbour.
    EXPECT_GT(snapshot(w.right).getPixelAt(0, 2).getAlpha(), 200);

    const juce::Colour outline = w.combo.findColour(juce::ComboBox::outlineColourId);
    const juce::Colour inside = w.combo.findColour(juce::ComboBox::backgroundColourId);
    const juce::Colour focused = lookAndFeel->findColour(Scheme::TextButton);
    ASSERT_TRUE(outline != focused && inside != focused);
    const juce::Image plain = snapshot(w.combo);
    // Without the focus the frame is one pixel: row 0 is outline, row 1 already background. With
    // it, both rows take the focus colour. x = 10 keeps clear of the corners.
    EXPECT_EQ(plain.getPixelAt(10, 0), outline);
    EXPECT_EQ(plain.getPixelAt(10, 1), inside);
    // The windows of other tests on the same X server may take the focus
    // away: ask again until the window has it. The snapshot below reads the
    // focus without dispatching, so it sees what this loop ended with.
    ASSERT_TRUE(dispatchUntil([&] {
        window.toFront(true);
        w.combo.grabKeyboardFocus();
        return w.combo.hasKeyboardFocus(false);
    }));
    const juce::Image framed = snapshot(w.combo);
    EXPECT_EQ(framed.getPixelAt(10, 0), focused);
    EXPECT_EQ(framed.getPixelAt(10, 1), focused);
}

TEST_F(LookAndFeelGui, GlassButtonSitsInItsSquareMovedDownByHalfTheExtraHeight) {
    std::unique_ptr<juce::Button> close(lookAndFeel->createDocumentWindowButton(juce::DocumentWindow::closeButton));
    ASSERT_NE(dynamic_cast<GlassWindowButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");
    // The types are the flags 1, 2 and 4, for minimise, maximise and close; 3 is two flags
    // together and names no single button.
    EXPECT_EQ(lookAndFeel->createDocumentWindowButton(3), nullptr);  // no such type
    // The back ellipse of a 20-wide button starts 2 below its square's top.
    const std::pair<int, int> cases[] = {{20, 2}, {30, 7}};
    // At 20 by 20 the button is its own square and the ellipse starts at row 2. At 20 by 30 there
    // are 10 extra rows, half of them go above the square, and 2 + 5 = 7.
    for (const auto& [height, top] : cases) {
        close->setSize(20, height);
        const juce::Image image = snapshot(*close);
        // Counts the transparent rows down the middle column, x = 10 of 20. A button that painted
        // nothing there would end at its height, 20 or 30, and fail the check.
        int first = 0;
        while (first < height && image.getPixelAt(10, first).getAlpha() == 0) ++first;
        EXPECT_EQ(first, top) << height;
    }
}
