// A device listener for tests: it notes every report it gets, in order, and
// the firmware progress values apart.
#pragma once

#include "ytar_vesk_pal.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Reports may arrive on one thread while a test reads on another, so both lists are accessed under
// m_lock.
class device_recorder : public ytar::vesk::device_listener {
public:
    ~device_recorder() override {
        // A recorder local to a test is destroyed before the fixture's device, so it detaches
        // itself. The members still exist at this point, so a report made during the detach can be
        // noted.
        if (m_event_device) m_event_device->detach(this);
    }
    void mount(ytar::vesk::reference<ytar::vesk::event_device> device) override {
        // note releases m_lock before the base class runs, so a report made from inside that call
        // wouldn't deadlock.
        note("mount");
        device_listener::mount(device);
    }
    void unmount() override {
        note("unmount");
        device_listener::unmount();
    }
    void update_nickname() override { note("nickname"); }
    void update_idx() override { note("idx"); }
    void update_state() override { note("state"); }
    void update_clock() override { note("clock"); }
    void update_rx() override { note("rx"); }
    void update_tx() override { note("tx"); }
    void update_rx_locked() override { note("rx locked"); }
    void update_tx_locked() override { note("tx locked"); }
    void update_locked() override { note("locked"); }
    // The bits are written in decimal: 0x10000 is noted as "user 65536".
    void update_user(ytar::vesk::DEVICE_NOTIFICATION bits) override { note("user " + std::to_string(bits)); }
    void firmware_progress(unsigned int percent, ytar::vesk::FL_OP_ENUM) const override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_progress.push_back(percent);
    }

    // The reports since the last take, without mounts and unmounts.
    std::vector<std::string> take() {
        // Held over both the copy and the clear, so a report arriving in between can't be lost.
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> reports;
        for (const std::string& s : m_seen)
            if (s != "mount" && s != "unmount") reports.push_back(s);
        // Drops mounts and unmounts as well, so count starts again from zero for them; m_progress
        // is kept.
        m_seen.clear();
        return reports;
    }
    size_t count(const std::string& what) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::count(m_seen.begin(), m_seen.end(), what);
    }
    // Returns a copy of the values since construction, repeats included.
    std::vector<unsigned int> progress() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_progress;
    }

private:
    // Callers must not hold m_lock, which isn't recursive.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_seen.push_back(what);
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_seen;
    mutable std::vector<unsigned int> m_progress;
};
