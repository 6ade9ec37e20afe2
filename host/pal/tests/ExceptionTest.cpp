/*
 * Throws members of an exception family through the YTAR_THROW macros and checks what the handlers
 * receive: dynamic type, message, type text, throw site, and what the assertion hook sees. The
 * throwing helpers leave their own signature and throw line in two globals, which tests compare
 * with the caught fields, so a helper has to run before its globals are read. The TraceList
 * fixture installs a recording hook and counts its calls while the tests change the trace list.
 * The holder tests carry an exception out of its handler, once across threads, and rethrow it.
 */
#include "ytar_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace ytar::vesk;
using ytar::exception::base;
using ytar::exception::holder;

namespace {

// Throws X and checks that a handler for Parent receives it with its texts.
template <class X, class Parent>
void expectCaughtAs(const char* message, const char* type) {
    // Adds the type text to failure output, since the checks below report the same lines for
    // whichever class is under test.
    SCOPED_TRACE(type);
    try {
        YTAR_THROW(X);
    } catch (const Parent& e) {
        // e is a reference to a polymorphic class, so typeid gives the thrown class and not
        // Parent; a throw that sliced X down to its parent would fail here.
        EXPECT_EQ(typeid(e), typeid(X));
        EXPECT_EQ(e.m_message, message);
        EXPECT_EQ(e.m_type, type);
        return;
    }
}

// The handler type comes first and the thrown type second. A throw that Catch does not match is
// swallowed by the catch-all and gives false, so a mismatch never escapes into the test.
template <class Catch, class Thrown>
bool catches() {
    try {
        YTAR_THROW(Thrown);
    } catch (const Catch&) {
        return true;
    } catch (...) {
    }
    return false;
}

// __PRETTY_FUNCTION__ can only be read inside the function it describes, so each throwing helper
// stores it here for the test to compare with m_function afterwards.
std::string g_signature;
int g_throw_line = 0;

// Throws only for a non-zero status, but sets both globals on either path. The parameter name
// matters: the tests expect the condition's source text, "status != 0", in m_function.
void readRegister(int status) {
    g_signature = __PRETTY_FUNCTION__;
    // The throw must stay on the very next line; anything inserted between the two, even a
    // comment, makes the recorded line differ from the expected one.
    g_throw_line = __LINE__ + 1;
    YTAR_THROW_IF(xptn_device_timeout, status != 0);
}

// Builds the exception and returns it without throwing. With no condition involved, its m_function
// is expected to be the bare signature.
xptn_internal wrapForeignFailure() {
    g_signature = __PRETTY_FUNCTION__;
    return YTAR_EXCEPTION(xptn_internal);
}

void failWithoutCondition() {
    g_signature = __PRETTY_FUNCTION__;
    YTAR_THROW(xptn_eap_timeout);
}

}  // namespace

// Each row gives the direct parent twice: as the handler's type and as the text after the arrow.
// Moving a class in the tree therefore means changing both.
TEST(ExceptionFamily, EveryClassCarriesItsMessageAndTypeText) {
    using root = ytar::exception::base;
    expectCaughtAs<xptn_internal, root>("Internal I/O platform abstraction layer error",
                                        "xptn_internal->ytar::exception::base");
    expectCaughtAs<xptn_internal_interface, xptn_internal>("Internal interface mismatch",
                                                           "xptn_internal_interface->xptn_internal");
    expectCaughtAs<xptn_driver, xptn_internal>("Driver not installed", "xptn_driver->xptn_internal");
    expectCaughtAs<xptn_driver_version, xptn_driver>("Driver version mismatch",
                                                     "xptn_driver_version->xptn_driver");
    expectCaughtAs<xptn_device, xptn_driver_access>("Device is not accessible",
                                                    "xptn_device->xptn_driver_access");
    expectCaughtAs<xptn_device_timeout, xptn_device>("Device operation timeout",
                                                     "xptn_device_timeout->xptn_device");
    expectCaughtAs<xptn_device_access, xptn_device>("Device access failed",
                                                    "xptn_device_access->xptn_device");
    expectCaughtAs<xptn_device_firmware, xptn_device>("Device firmware operation error",
                                                      "xptn_device_firmware->xptn_device");
    expectCaughtAs<xptn_device_firmware_timeout, xptn_device_firmware>(
        "Device firmware operation timeout", "xptn_device_firmware_timeout->xptn_device_firmware");
    expectCaughtAs<xptn_resource, root>("System resource exhausted",
                                        "xptn_resource->ytar::exception::base");
    expectCaughtAs<xptn_resource_file, xptn_resource>("File open error",
                                                      "xptn_resource_file->xptn_resource");
    expectCaughtAs<xptn_resource_firmware, xptn_resource>("Invalid firmware binary",
                                                          "xptn_resource_firmware->xptn_resource");
    expectCaughtAs<xptn_eap_timeout, root>("EAP command timeout",
                                           "xptn_eap_timeout->ytar::exception::base");
}

TEST(ExceptionFamily, HandlersCatchByTheTree) {
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument. These handlers sit above the thrown class, in the first case several levels up.
    EXPECT_TRUE((catches<xptn_internal, xptn_device_firmware_timeout>()));
    EXPECT_TRUE((catches<xptn_driver_access, xptn_device_access>()));
    EXPECT_TRUE((catches<base, xptn_eap_timeout>()));
    // Here the handler's class lies on another branch: xptn_driver_version, for example, derives
    // from xptn_driver and not from xptn_device.
    EXPECT_FALSE((catches<xptn_resource, xptn_driver>()));
    EXPECT_FALSE((catches<xptn_device, xptn_driver_version>()));
    EXPECT_FALSE((catches<xptn_internal, xptn_resource_file>()));
}

TEST(ExceptionFamily, ThrowSiteRecordsFileLineAndFunctionWithCondition) {
    EXPECT_NO_THROW(readRegister(0));
    try {
        readRegister(5);
        FAIL() << "no exception";
    } catch (const xptn_device_timeout& e) {
        // Only the ending is compared, because the directory part of __FILE__ depends on how the
        // compiler was called.
        EXPECT_THAT(e.m_file, ::testing::EndsWith("ExceptionTest.cpp"));
        EXPECT_EQ(e.m_line, g_throw_line);
        EXPECT_EQ(e.m_function, g_signature + ": \"status != 0\"");
    }

    try {
        failWithoutCondition();
    } catch (const xptn_eap_timeout& e) {
        // An unconditional throw still records a condition, the literal text "true".
        EXPECT_EQ(e.m_function, g_signature + ": \"true\"");
    }

    xptn_internal wrapper = wrapForeignFailure();
    EXPECT_EQ(wrapper.m_function, g_signature);
    EXPECT_EQ(wrapper.m_message, "Internal I/O platform abstraction layer error");
}

TEST(ExceptionFamily, ConditionIsEvaluatedOnce) {
    int evaluations = 0;
    // The first call raises the counter from 0 to 1 and throws. The second raises it to 2, finds 2
    // < 0 false and throws nothing, so the condition runs once on both paths.
    EXPECT_THROW(YTAR_THROW_IF(xptn_resource, ++evaluations > 0), xptn_resource);
    EXPECT_EQ(evaluations, 1);
    YTAR_THROW_IF(xptn_resource, ++evaluations < 0);
    EXPECT_EQ(evaluations, 2);
}

TEST(ExceptionFamily, WhatIsTheStandardTextNotTheMessage) {
    try {
        YTAR_THROW(xptn_device_timeout);
    } catch (const std::exception& e) {
        // The standard leaves this text to the implementation, so it is compared with a plain
        // std::exception and not with a literal.
        EXPECT_STREQ(e.what(), std::exception().what());
    }
}

TEST(ExceptionFamily, EmptyExceptionTakesAllFiveFieldsByAssignment) {
    base slot;
    EXPECT_EQ(slot.m_file, "");
    EXPECT_EQ(slot.m_type, "");
    EXPECT_EQ(slot.m_function, "");
    EXPECT_EQ(slot.m_message, "");
    EXPECT_EQ(slot.m_line, 0);

    try {
        readRegister(1);
    } catch (const xptn_device_timeout& e) {
        // Assigning to a base object copies the five fields but not the class: slot stays a base,
        // and only m_type still tells what was thrown.
        slot = e;
    }
    EXPECT_THAT(slot.m_file, ::testing::EndsWith("ExceptionTest.cpp"));
    EXPECT_EQ(slot.m_type, "xptn_device_timeout->xptn_device");
    EXPECT_EQ(slot.m_function, g_signature + ": \"status != 0\"");
    EXPECT_EQ(slot.m_message, "Device operation timeout");
    EXPECT_EQ(slot.m_line, g_throw_line);
}

// The trace list decides which constructions reach the assertion hook.
class TraceList : public ::testing::Test {
protected:
    struct Call {
        std::string file, where, message;
    };
    // The hook is a static function without access to a fixture object, so its records live in
    // static storage and have to be cleared between measurements.
    static std::vector<Call>& calls() {
        static std::vector<Call> recorded;
        return recorded;
    }
    static void record(const std::string& file, const std::string& where,
                       const std::string& message) {
        calls().push_back({file, where, message});
    }

    // The hook outlives a single test, so the one found here is kept and put back by TearDown.
    void SetUp() override {
        calls().clear();
        m_previous = ytar::exception::set_assert_hook(&record);
    }
    void TearDown() override {
        // A list whose first text is empty traces nothing, which undoes whatever the test enabled.
        const std::string none[] = {""};
        base::enable(none);
        ytar::exception::set_assert_hook(m_previous);
    }

    // Clears the records first, so the result counts one throw of X alone. A result of 1 also
    // shows that the copy made in the handler added no call.
    template <class X>
    static size_t callsFor() {
        calls().clear();
        try {
            YTAR_THROW(X);
        } catch (const X& e) {
            X copy(e);  // copies are not traced
        }
        return calls().size();
    }

private:
    ytar::exception::assert_hook m_previous = nullptr;
};

// SetUp leaves the trace list alone, so this relies on the list being empty at start or emptied by
// an earlier TearDown.
TEST_F(TraceList, EmptyListCallsNoHook) {
    EXPECT_EQ(callsFor<xptn_device_timeout>(), 0u);
    EXPECT_EQ(callsFor<xptn_resource>(), 0u);
}

TEST_F(TraceList, StarTracesEveryConstructionOnce) {
    const std::string all[] = {"*", ""};
    base::enable(all);
    EXPECT_EQ(callsFor<xptn_resource_file>(), 1u);
    EXPECT_EQ(callsFor<xptn_eap_timeout>(), 1u);
}

TEST_F(TraceList, HookReceivesFileTypeWithFunctionAndMessage) {
    const std::string all[] = {"*", ""};
    base::enable(all);
    try {
        readRegister(7);
    } catch (const xptn_device_timeout& e) {
        // Stops the test before calls()[0] is read from an empty vector.
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].file, e.m_file);
        EXPECT_EQ(calls()[0].where, "xptn_device_timeout->xptn_device\n" + e.m_function);
        EXPECT_EQ(calls()[0].message, "Device operation timeout");
    }
}

TEST_F(TraceList, TypeTextMatchesOnlyThatClass) {
    // The whole text has to match: neither the parent xptn_device nor the similarly named firmware
    // timeout is traced.
    const std::string one[] = {"xptn_device_timeout->xptn_device", ""};
    base::enable(one);
    EXPECT_EQ(callsFor<xptn_device_timeout>(), 1u);
    EXPECT_EQ(callsFor<xptn_device_firmware_timeout>(), 0u);
    EXPECT_EQ(callsFor<xptn_device>(), 0u);
}

TEST_F(TraceList, EnableReplacesAndStopsAtTheFirstEmptyText) {
    const std::string all[] = {"*", ""};
    const std::string resource[] = {"xptn_resource->ytar::exception::base", ""};
    base::enable(all);
    base::enable(resource);
    EXPECT_EQ(callsFor<xptn_resource>(), 1u);
    EXPECT_EQ(callsFor<xptn_driver>(), 0u);

    // The list ends at its first empty text, so the star behind it is never reached.
    const std::string leadingEmpty[] = {"", "*", ""};
    base::enable(leadingEmpty);
    EXPECT_EQ(callsFor<xptn_resource>(), 0u);
    EXPECT_EQ(callsFor<xptn_driver>(), 0u);
}

TEST(ExceptionHolder, RethrowsOnAnotherThreadWithTheOriginalType) {
    holder slot;
    std::thread worker([&] {
        try {
            YTAR_THROW(xptn_driver_version);
        } catch (...) {
            // Runs inside the handler, while the exception is still the current one of this
            // thread.
            EXPECT_TRUE(slot.capture());
        }
    });
    // The join orders the worker's write to slot before the reads below.
    worker.join();

    EXPECT_EQ(slot.value().m_message, "Driver version mismatch");
    try {
        slot.rethrow();
    } catch (const xptn_driver_version& e) {
        EXPECT_EQ(e.m_type, "xptn_driver_version->xptn_driver");
        return;
    } catch (...) {
    }
    ADD_FAILURE() << "rethrown without its type";
}

TEST(ExceptionHolder, HoldsAWrapperAsItsOwnClass) {
    holder slot;
    // The held exception was never thrown, yet rethrow must raise it as xptn_internal.
    slot.hold(wrapForeignFailure());
    EXPECT_THROW(slot.rethrow(), xptn_internal);
}

TEST(ExceptionHolder, EmptyHolderRaisesTheEmptyException) {
    holder slot;
    try {
        throw std::runtime_error("not ours");
    } catch (...) {
        // A foreign exception is refused, and the holder stays empty.
        EXPECT_FALSE(slot.capture());
    }
    try {
        slot.rethrow();
    } catch (const xptn_internal&) {
        ADD_FAILURE() << "the empty exception has no class below the root";
    } catch (const base& e) {
        // The handler for base would also accept derived classes, so the exact type is checked as
        // well.
        EXPECT_EQ(typeid(e), typeid(base));
        EXPECT_EQ(e.m_message, "");
        EXPECT_EQ(e.m_line, 0);
    }
}
