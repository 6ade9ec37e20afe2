#include "DeviceWindow.h"

DeviceWindow::DeviceWindow() {
    setInterceptsMouseClicks(false, true);
}

DeviceWindow::~DeviceWindow() {
    leaveBus();
}
