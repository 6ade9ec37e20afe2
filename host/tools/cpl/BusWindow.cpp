#include "BusWindow.h"

BusWindow::BusWindow() {
    setInterceptsMouseClicks(false, true);
}

BusWindow::~BusWindow() {
    leaveBus();
}
