/*
 * Supplies what send and receive programs have in common: the check that buffers lie in the
 * allowed memory, the copies to and from driver memory, and membership of the bus. Channel changes
 * and rewinds go through betweenCycles, so a running phase never sees them half done.
 */
#include "IsochProgram.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>

namespace platform::kernel {

bool BufferWindow::fromTaskInfo(const DCLTaskInfo* info, BufferWindow& window) {
    // Cleared first, so a reused window keeps no bounds from an earlier call.
    window = BufferWindow{};
    const DCLTaskInfoAux* aux = info ? info->auxInfo : nullptr;
    if (!aux) return true;
    if (aux->version != 2 || aux->u.v2.workloop || aux->u.v2.options) return false;
    if (const IOMemoryMap* map = aux->u.v2.bufferMemoryMap) {
        window.base = map->getVirtualAddress();
        window.length = map->getLength();
        window.bounded = true;
    }
    return true;
}

bool BufferWindow::contains(const void* address, IOByteCount bytes) const {
    if (!bounded) return true;
    auto at = reinterpret_cast<IOVirtualAddress>(address);
    // Compares by subtraction, because at + bytes could wrap. With base 0x1000 and length 0x100,
    // 0x20 bytes at 0x10F0 fail: offset 0xF0 exceeds 0xE0. The earlier tests keep both
    // subtractions from going below zero.
    return at >= base && bytes <= length && at - base <= length - bytes;
}

__attribute__((no_sanitize("thread"))) void dmaRead(uint8_t* to, const void* from,
                                                   size_t bytes) {
    // volatile: a plain loop would become a memcpy call, which the race
    // detector intercepts whatever this function's attribute says.
    auto* source = static_cast<const volatile uint8_t*>(from);
    for (size_t i = 0; i < bytes; ++i) to[i] = source[i];
}

__attribute__((no_sanitize("thread"))) void dmaWrite(void* to, const uint8_t* from,
                                                    size_t bytes) {
    auto* target = static_cast<volatile uint8_t*>(to);
    for (size_t i = 0; i < bytes; ++i) target[i] = from[i];
}

IsochProgram::IsochProgram(std::shared_ptr<platform::sim::IsochBus> bus, BufferWindow window)
    : bus_(std::move(bus)), window_(window) {
    // Added as inactive because the derived class is not constructed yet and its phases must not
    // be called.
    bus_->add(this, false);
}

IsochProgram::~IsochProgram() { bus_->remove(this); }

void IsochProgram::setChannel(int channel) {
    bus_->betweenCycles([&] { channel_ = channel; });
}

void IsochProgram::start() {
    // Rewound before activation, so that the first active cycle begins at the first command.
    bus_->betweenCycles([&] { rewind(); });
    bus_->setActive(this, true);
}

void IsochProgram::stop() { bus_->setActive(this, false); }

bool IsochProgram::reject(const char* what, size_t index, const char* why) {
    IOLog("IOFWLocalIsochPort: %s %zu: %s\n", what, index, why);
    return false;
}

}  // namespace platform::kernel
