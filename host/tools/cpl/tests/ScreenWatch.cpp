// What the X server shows, asked on a connection of our own: the stacking
// of the framework's top-level windows and their pixels.
#include "CplTest.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <poll.h>
#include <set>

namespace cpl::testing {
namespace {

using DisplayRef = std::unique_ptr<Display, int (*)(Display*)>;

// A round trip on the framework's own connection (an input-focus query):
// the server has then done whatever the framework asked of it before.
void frameworkRequestsDone() {
    juce::Desktop& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (juce::ComponentPeer* peer = desktop.getComponent(i)->getPeer()) {
            // One answer is enough, because the query goes over the connection and not to a single
            // window. If no component on the desktop has a peer, nothing is asked and there is no
            // round trip.
            peer->isFocused();
            return;
        }
}

// Matches by native handle, so a window that is not itself a component's peer gives null and the
// caller leaves it out.
juce::Component* componentOf(Window window) {
    juce::Desktop& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i) {
        juce::Component* c = desktop.getComponent(i);
        if (c->getPeer() && Window(reinterpret_cast<uintptr_t>(c->getPeer()->getNativeHandle())) == window)
            return c;
    }
    return nullptr;
}

}  // namespace

// XQueryTree lists children from bottom to top, so the last component returned is the topmost one.
// The result is also empty when the display cannot be opened or the query fails.
std::vector<juce::Component*> windowsOnScreen() {
    frameworkRequestsDone();
    std::vector<juce::Component*> shown;
    DisplayRef display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return shown;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count))
        return shown;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display.get(), children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        if (juce::Component* c = componentOf(children[i])) shown.push_back(c);
    }
    if (children) XFree(children);
    return shown;
}

struct ShownWindowsWatch::Connection {
    DisplayRef display{XOpenDisplay(nullptr), XCloseDisplay};
    // Window ids rather than component pointers: a component may be deleted while it is watched,
    // and its id can still be compared with the events.
    std::set<Window> shown;
};

ShownWindowsWatch::ShownWindowsWatch() : m_connection(std::make_unique<Connection>()) {
    Display* display = m_connection->display.get();
    if (!display) return;
    for (juce::Component* c : windowsOnScreen())
        m_connection->shown.insert(Window(reinterpret_cast<uintptr_t>(c->getPeer()->getNativeHandle())));
    m_watched = m_connection->shown.size();
    // Every unmap and destroy of a top-level window from here on.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // Waits until the server has taken the event selection, so an unmap that follows the
    // constructor is reported. False keeps events that are already queued.
    XSync(display, False);
}

ShownWindowsWatch::~ShownWindowsWatch() = default;

// Blocks the calling thread for up to boundMs. Returns true at once if nothing was shown at
// construction, and false if there is no display.
bool ShownWindowsWatch::waitUntilNoneShown(int boundMs) {
    Display* display = m_connection->display.get();
    if (!display) return false;
    std::set<Window>& shown = m_connection->shown;
    const juce::uint32 end = juce::Time::getMillisecondCounter() + juce::uint32(boundMs);
    while (!shown.empty()) {
        // The queue is emptied before poll: events Xlib has already read into memory no longer
        // make the socket readable, so poll would sleep past them.
        while (XPending(display) > 0 && !shown.empty()) {
            XEvent event;
            XNextEvent(display, &event);
            // A window that is unmapped and then destroyed is erased twice, the second time
            // without effect. One that is mapped again is not put back.
            if (event.type == UnmapNotify) shown.erase(event.xunmap.window);
            if (event.type == DestroyNotify) shown.erase(event.xdestroywindow.window);
        }
        const juce::uint32 now = juce::Time::getMillisecondCounter();
        if (shown.empty() || now >= end) break;
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        ::poll(&connection, 1, int(end - now));
    }
    return shown.empty();
}

juce::File writeScreenCapture(const juce::Rectangle<int>& area, const juce::String& name) {
    // What the framework has still to paint, painted now.
    juce::Desktop& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (juce::ComponentPeer* peer = desktop.getComponent(i)->getPeer()) peer->performAnyPendingRepaintsNow();
    // The repaints went out on the framework's connection and the pixels are read on another.
    // Without this round trip the server could serve the read first.
    frameworkRequestsDone();
    DisplayRef display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display || area.isEmpty()) return {};
    XImage* pixels = XGetImage(display.get(), DefaultRootWindow(display.get()), area.getX(), area.getY(),
                               unsigned(area.getWidth()), unsigned(area.getHeight()), AllPlanes, ZPixmap);
    if (!pixels) return {};
    juce::Image image(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x) {
            // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0xFF8000
            // becomes 255, 128, 0.
            const unsigned long p = XGetPixel(pixels, x, y);
            image.setPixelAt(x, y, juce::Colour(juce::uint8(p >> 16), juce::uint8(p >> 8), juce::uint8(p)));
        }
    XDestroyImage(pixels);
    const juce::File file = juce::File(MUVX_SCREENSHOTS).getChildFile(name + ".png");
    file.getParentDirectory().createDirectory();
    // FileOutputStream writes at the end of an existing file, so an older capture has to go first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out) ? file : juce::File();
}

}  // namespace cpl::testing
