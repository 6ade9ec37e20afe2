// One thread that runs tasks one at a time, in order of due time (SimClock)
// and then of posting. The bus runs its handler context, its devices' own
// activity and its observer callbacks each on one of these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "SimCondition.h"
#include "SimThread.h"

namespace platform::sim {

class SerialQueue {
public:
    using Task = std::function<void()>;

    explicit SerialQueue(std::string name);
    ~SerialQueue();  // stops: pending tasks are dropped, a running one finishes

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task);  // due at once, in order of posting
    void postAt(uint64_t dueNs, Task task);

    // Returns once every task due by now has run. Not on the queue's thread.
    void flush();

    void stop();
    bool onQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    using Key = std::pair<uint64_t, uint64_t>;  // due time, posting order

    void run();

    const std::string name_;
    std::mutex mutex_;
    SimCondition cv_;
    std::map<Key, Task> tasks_;
    uint64_t nextSeq_ = 0;
    bool posted_ = false;  // a post since the thread last looked
    bool stopping_ = false;
    uint64_t flushTickets_ = 0;
    uint64_t flushed_ = 0;  // highest ticket whose marker has run
    SimThread thread_;
};

}  // namespace platform::sim
