// A FireWire device interface that carries the library's transactions onto
// a simulated bus in the test's own process, as the host does across its
// socket, and the manual clock's pace for it.
#pragma once

#include "FwBus.h"
#include "SimClock.h"

#include <IOKit/firewire/IOFireWireLib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ytar_vesk_test {

using platform::SimClock;
using platform::sim::FwBus;
using platform::sim::FwStatus;

constexpr uint64_t kMs = 1000000;

// The device interface of one simulated interface. It stays with the test;
// the device's Release only counts.
class BusDeviceInterface {
public:
    BusDeviceInterface(FwBus& bus, uint64_t guid) : m_bus(bus), m_guid(guid) {}

    // Held by the clock's moves: a transaction sees the bus settled.
    std::mutex clock;

    IOFireWireLibDeviceRef ref() {
        ++m_refs;
        return &m_face.table;
    }
    // Nanoseconds of the manual clock at the last call of the library.
    uint64_t lastCall() const { return m_lastCall; }
    std::atomic<bool> heldElsewhere{false};  // Open answers exclusive access
    // When not 0, the manual clock moves by this much before each block, and
    // the bus runs what is due: time that passes only with the library's
    // transactions.
    std::atomic<uint64_t> stepPerTransaction{0};
    std::atomic<int> opens{0};

private:
    struct Face {
        IOFireWireDeviceInterface* table;
        BusDeviceInterface* self;
    };
    static BusDeviceInterface* of(void* face) { return static_cast<Face*>(face)->self; }

    static HRESULT query(void*, REFIID, LPVOID* ppv) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG addRef(void* self) { return ++of(self)->m_refs; }
    static ULONG release(void* self) { return --of(self)->m_refs; }
    static IOReturn open(IOFireWireLibDeviceRef self) {
        BusDeviceInterface* d = of(self);
        d->m_lastCall = SimClock::now();
        if (d->heldElsewhere) return kIOReturnExclusiveAccess;
        ++d->opens;
        return kIOReturnSuccess;
    }
    static void close(IOFireWireLibDeviceRef) {}
    static io_object_t device(IOFireWireLibDeviceRef) { return 1; }
    // A block goes as the bus's transactions, as the host splits it.
    template <class Buffer, class Move>
    static IOReturn transfer(IOFireWireLibDeviceRef self, const FWAddress* addr, Buffer buf, UInt32* size,
                             Move move) {
        BusDeviceInterface* d = of(self);
        std::lock_guard<std::mutex> settled(d->clock);
        if (const uint64_t step = d->stepPerTransaction) {
            SimClock::advance(step);
            d->m_bus.settle();
        }
        d->m_lastCall = SimClock::now();
        auto node = d->m_bus.findNode(d->m_guid);
        if (!node) return kIOReturnNoDevice;
        for (UInt32 at = 0; at < *size; at += platform::sim::kMaxPayload) {
            const UInt32 n = std::min<UInt32>(*size - at, platform::sim::kMaxPayload);
            const platform::sim::FwAddress to{addr->addressHi, addr->addressLo + at};
            if (move(d->m_bus, platform::sim::FwTarget{node->nodeId}, to, buf + at, n) != FwStatus::Complete)
                return kIOReturnTimeout;
        }
        d->m_lastCall = SimClock::now();
        return kIOReturnSuccess;
    }
    static IOReturn read(IOFireWireLibDeviceRef self, io_object_t, const FWAddress* addr, void* buf,
                         UInt32* size, Boolean, UInt32) {
        return transfer(self, addr, static_cast<uint8_t*>(buf), size,
                        [](FwBus& bus, auto target, auto to, uint8_t* p, UInt32 n) { return bus.read(target, to, p, n); });
    }
    static IOReturn write(IOFireWireLibDeviceRef self, io_object_t, const FWAddress* addr, const void* buf,
                          UInt32* size, Boolean, UInt32) {
        return transfer(self, addr, static_cast<const uint8_t*>(buf), size,
                        [](FwBus& bus, auto target, auto to, const uint8_t* p, UInt32 n) {
                            return bus.write(target, to, p, n);
                        });
    }

    static IOFireWireDeviceInterface s_table;
    FwBus& m_bus;
    const uint64_t m_guid;
    Face m_face{&s_table, this};
    std::atomic<ULONG> m_refs{0};
    std::atomic<uint64_t> m_lastCall{0};
};

inline IOFireWireDeviceInterface BusDeviceInterface::s_table = {
    nullptr, &BusDeviceInterface::query, &BusDeviceInterface::addRef, &BusDeviceInterface::release, 8, 0,
    &BusDeviceInterface::open, &BusDeviceInterface::close, &BusDeviceInterface::device,
    &BusDeviceInterface::read, &BusDeviceInterface::write,
};

// Moves the manual clock in 5 ms steps, letting the bus run what is due at
// each, but never more than `lead` past the library's last call, so that a
// library thread that the machine starves sees the same times as a fast one;
// and always while a thread sleeps, for a thread that was starved between
// its last call and its sleep asks for time past that bound.
class Ticker {
public:
    Ticker(FwBus& bus, BusDeviceInterface& device) : m_bus(bus), m_device(device) {
        m_thread = std::thread([this] { run(); });
    }
    ~Ticker() {
        m_stop = true;
        m_thread.join();
    }
    std::atomic<uint64_t> lead{50 * kMs};

private:
    void run() {
        while (!m_stop) {
            if (SimClock::now() - m_device.lastCall() < lead || SimClock::anyoneSleeping()) {
                std::lock_guard<std::mutex> moving(m_device.clock);
                SimClock::advance(5 * kMs);
                m_bus.settle();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }
    FwBus& m_bus;
    BusDeviceInterface& m_device;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
}  // namespace ytar_vesk_test
