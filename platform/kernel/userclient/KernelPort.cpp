/*
 * Gives each port a unique number and keeps a locked table from number to live port, so that a
 * stale number finds nothing.
 */
#include "KernelPort.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

struct PortTable {
    std::mutex lock;
    // Weak, so that the table never keeps a port alive.
    std::map<uint64_t, std::weak_ptr<ipc_port>> ports;
};

// Never destroyed: ports may die on threads that outlive main().
PortTable& table() {
    static PortTable* t = new PortTable;
    return *t;
}

uint64_t nextName() {
    // Starts at 1, leaving 0 to mean no port.
    static std::atomic<uint64_t> next{1};
    return next++;
}

}  // namespace

ipc_port::ipc_port() : m_Name(nextName()) {}

ipc_port::~ipc_port() {
    std::lock_guard<std::mutex> guard(table().lock);
    table().ports.erase(m_Name);
}

namespace platform {
namespace kernel {

void publishPort(const std::shared_ptr<ipc_port>& port) {
    std::lock_guard<std::mutex> guard(table().lock);
    table().ports[port->name()] = port;
}

std::shared_ptr<ipc_port> findPort(uint64_t name) {
    std::lock_guard<std::mutex> guard(table().lock);
    auto it = table().ports.find(name);
    // Yields null for a port whose last owner is gone but whose destructor has not yet erased the
    // entry.
    return it == table().ports.end() ? nullptr : it->second.lock();
}

}  // namespace kernel
}  // namespace platform
