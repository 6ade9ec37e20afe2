/*
 * Checks the two scoped locks: guard, which takes one recursive lock shared by all counted
 * objects, and mutex, which wraps a caller's pthread mutex. Release is proved from outside the
 * guard, by a second thread for the recursive lock and by trylock for the plain mutex. An
 * error-checking mutex makes lock and unlock calls fail on demand, so the tests can see which
 * exception comes out.
 */
#include "ytar_vesk_pal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using ::testing::HasSubstr;
using namespace ytar::vesk;

namespace {

class counted : public base {
public:
    virtual ~counted() = default;
};

// Takes the global lock on another thread. If the lock were still held, this
// would never return and the test would end on its time-out.
void lockFromAnotherThread(const base& object) {
    // A plain bool is enough, since join orders the thread's write before the read below.
    bool taken = false;
    std::thread other([&] {
        guard g(object);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}

// A mutex that reports misuse instead of deadlocking or ignoring it.
class ErrorCheckMutex {
public:
    ErrorCheckMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // With this type a relock by the owner returns EDEADLK and an unlock by a non-owner
        // returns EPERM.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~ErrorCheckMutex() { pthread_mutex_destroy(&m_mutex); }
    pthread_mutex_t* get() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

}  // namespace

TEST(GlobalLock, IsRecursiveAndOneForAllObjects) {
    counted a, b;
    {
        guard outer(a);
        guard inner(b);
        guard again(&a);
        guard none(nullptr);
        // Locking through a and unlocking through b balances only because both reach the same
        // lock.
        a._lock();
        b._unlock();
    }
    lockFromAnotherThread(b);
}

TEST(GlobalLock, IsReleasedWhileAnExceptionUnwinds) {
    counted a;
    try {
        guard outer(a);
        guard inner(a);
        YTAR_THROW(xptn_device_timeout);
    } catch (const xptn_device_timeout&) {
    }
    lockFromAnotherThread(a);
}

TEST(MutexGuard, HoldsTheMutexForItsScope) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        mutex g(&m);
        EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    }
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    // The successful trylock above took the mutex, so it must be released before the next guard
    // locks it.
    pthread_mutex_unlock(&m);

    try {
        mutex g(&m);
        YTAR_THROW(xptn_resource_file);
    } catch (const xptn_resource_file&) {
    }
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
}

TEST(MutexGuard, FailedLockRaisesResource) {
    ErrorCheckMutex m;
    mutex held(m.get());
    try {
        // The constructor throws, so again has no destructor run; held still owns the mutex and
        // releases it before m is destroyed.
        mutex again(m.get());
        FAIL() << "relocking an error-checking mutex succeeded";
    } catch (const xptn_resource& e) {
        EXPECT_EQ(e.m_message, "System resource exhausted");
        EXPECT_THAT(e.m_function, HasSubstr(": \"::pthread_mutex_lock(m_pthread_mutex)\""));
    }
}

TEST(MutexGuard, FailedUnlockRaisesResourceUnlessUnwinding) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the deliberate double unlock";
#endif
    ErrorCheckMutex m;
    try {
        mutex g(m.get());
        pthread_mutex_unlock(m.get());  // the guard's own unlock now fails
    } catch (const xptn_resource& e) {
        EXPECT_THAT(e.m_function, HasSubstr(": \"::pthread_mutex_unlock(m_pthread_mutex)\""));
    }

    // The exception that unwinds the scope reaches its handler unchanged.
    try {
        // The mutex is free again here, because the early unlock above had already released it.
        mutex g(m.get());
        pthread_mutex_unlock(m.get());
        YTAR_THROW(xptn_device_timeout);
    } catch (const xptn_device_timeout&) {
    } catch (const xptn_resource&) {
        ADD_FAILURE() << "the unlock failure replaced the exception in flight";
    }
}
