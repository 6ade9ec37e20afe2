// A thread that takes part in simulated time (see SimClock): counted as
// running from its construction, before the thread itself starts, until
// its body has returned. join() waits through the clock, so a thread that
// joins one still sleeping lets simulated time move on. In the other modes
// it is a plain thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace platform {

class SimThread {
public:
    SimThread() noexcept = default;
    explicit SimThread(std::function<void()> body);
    // Like std::thread: must be joined or detached before it goes.
    ~SimThread() = default;

    SimThread(SimThread&&) noexcept = default;
    SimThread& operator=(SimThread&&) noexcept = default;

    bool joinable() const { return thread_.joinable(); }
    std::thread::id get_id() const { return thread_.get_id(); }
    void join();
    void detach();

private:
    struct End;
    std::shared_ptr<End> end_;
    std::thread thread_;
};

}  // namespace platform
