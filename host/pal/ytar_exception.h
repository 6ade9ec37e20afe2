// The library's failures: one exception tree under ytar::exception::base.
// Each class carries the throw site (file, line, function with the failed
// condition), a fixed message and a type text "Class->DirectBase".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

namespace ytar {
namespace exception {

class base : public virtual std::exception {
public:
    // The empty exception: four empty texts and line 0.
    base();
    base(const std::string& file, int line, const std::string& function,
         const std::string& message, const std::string& type);
    base(const base&) = default;
    base& operator=(const base&) = default;
    ~base() override;

    // Replaces the trace list with the texts of list up to (not including)
    // the first empty one. Entries are "*" or a type text. Not locked: call
    // it before any other thread can raise an exception.
    static void enable(const std::string* list);

    std::string m_file;
    std::string m_type;
    std::string m_function;
    std::string m_message;
    int32_t m_line;
};

// The assertion hook that a traced construction calls. It does nothing
// unless a hook is set; tests set one to see the calls.
using assert_hook = void (*)(const std::string& file, const std::string& where,
                             const std::string& message);
assert_hook set_assert_hook(assert_hook hook);  // returns the previous hook
void assert_dialog(std::string file, std::string where, std::string message);

// Keeps an exception of the family so that another thread can raise it again
// with the type it was thrown with. Not synchronised: hand it over under a lock.
class holder {
public:
    holder() = default;  // holds the empty exception

    // Inside a handler: keeps the exception being handled and returns true
    // when it belongs to the family; otherwise changes nothing.
    bool capture();

    // Keeps e as its static type E.
    template <class E>
    void hold(const E& e) {
        static_assert(std::is_base_of<base, E>::value, "only the library's exceptions");
        m_value = e;
        m_thrown = std::make_exception_ptr(e);
    }

    // Raises what was kept, or the empty exception when nothing was.
    [[noreturn]] void rethrow() const;

    const base& value() const { return m_value; }

private:
    base m_value;
    std::exception_ptr m_thrown;
};

// An exception of class X for a throw site. condition is the failed
// condition's source text, or null for a wrapper that names the function alone.
template <class X>
X make(const char* file, int line, const char* signature, const char* condition) {
    static_assert(std::is_same<typename X::thrown, X>::value,
                  "this class has no message of its own and is never thrown");
    std::string function(signature);
    if (condition) function = function + ": \"" + condition + "\"";
    return X(file, line, function, X::fixed_message, X::fixed_type);
}

}  // namespace exception
}  // namespace ytar

// Throws X when the condition holds; the condition is evaluated once.
#define YTAR_THROW_IF(X, ...)                                                               \
    do {                                                                                    \
        if (__VA_ARGS__)                                                                    \
            throw ::ytar::exception::make<X>(__FILE__, __LINE__, __PRETTY_FUNCTION__,       \
                                             #__VA_ARGS__);                                 \
    } while (0)

// Throws X at a site with no condition of its own.
#define YTAR_THROW(X) \
    throw ::ytar::exception::make<X>(__FILE__, __LINE__, __PRETTY_FUNCTION__, "true")

// An X naming the enclosing function alone, for wrapping a foreign failure.
#define YTAR_EXCEPTION(X) ::ytar::exception::make<X>(__FILE__, __LINE__, __PRETTY_FUNCTION__, nullptr)

namespace ytar {
namespace vesk {

// Members shared by every class of the tree: the five-text constructor
// passed to the base, copying, and a virtual destructor.
#define YTAR_XPTN_MEMBERS(name, parent)                                                   \
public:                                                                                   \
    name(const std::string& file, int line, const std::string& function,                  \
         const std::string& message, const std::string& type)                            \
        : parent(file, line, function, message, type) {}                                  \
    name(const name&) = default;                                                          \
    name& operator=(const name&) = default;                                               \
    ~name() override = default;

// A class that is thrown, with its fixed message; its type text is made of
// its own name and its direct base's, as written here.
#define YTAR_XPTN(name, parent, message)                                                   \
    class name : public parent {                                                          \
        YTAR_XPTN_MEMBERS(name, parent)                                                   \
        using thrown = name;                                                              \
        static constexpr const char* fixed_message = message;                             \
        static constexpr const char* fixed_type = #name "->" #parent;                     \
    }

YTAR_XPTN(xptn_internal, ytar::exception::base, "Internal I/O platform abstraction layer error");
YTAR_XPTN(xptn_internal_interface, xptn_internal, "Internal interface mismatch");
YTAR_XPTN(xptn_driver, xptn_internal, "Driver not installed");
YTAR_XPTN(xptn_driver_version, xptn_driver, "Driver version mismatch");

// Groups the device failures; never thrown itself.
class xptn_driver_access : public xptn_driver {
    YTAR_XPTN_MEMBERS(xptn_driver_access, xptn_driver)
};

YTAR_XPTN(xptn_device, xptn_driver_access, "Device is not accessible");
YTAR_XPTN(xptn_device_timeout, xptn_device, "Device operation timeout");
YTAR_XPTN(xptn_device_access, xptn_device, "Device access failed");
YTAR_XPTN(xptn_device_firmware, xptn_device, "Device firmware operation error");
YTAR_XPTN(xptn_device_firmware_timeout, xptn_device_firmware, "Device firmware operation timeout");
YTAR_XPTN(xptn_resource, ytar::exception::base, "System resource exhausted");
YTAR_XPTN(xptn_resource_file, xptn_resource, "File open error");
YTAR_XPTN(xptn_resource_firmware, xptn_resource, "Invalid firmware binary");
YTAR_XPTN(xptn_eap_timeout, ytar::exception::base, "EAP command timeout");

#undef YTAR_XPTN
#undef YTAR_XPTN_MEMBERS

}  // namespace vesk
}  // namespace ytar
