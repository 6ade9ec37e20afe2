/*
 * Records where and why a failure happened, then reports it or carries it elsewhere. Constructing
 * an exception from its texts checks the trace list and may call the hook before the throw;
 * copying one never reports again, so a holder can keep and raise it silently.
 */
#include "ytar_exception.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace ytar {
namespace exception {
namespace {

// Type texts whose constructions call the assertion hook; "*" stands for all.
std::vector<std::string> g_exception_list;

std::atomic<assert_hook> g_assert_hook{nullptr};

// Compares whole texts, so listing "xptn_device->xptn_driver_access" does not trace the derived
// "xptn_device_timeout->xptn_device".
bool traced(const std::string& type) {
    auto listed = [&](const std::string& text) {
        return std::find(g_exception_list.begin(), g_exception_list.end(), text) !=
               g_exception_list.end();
    };
    return listed("*") || listed(type);
}

}  // namespace

base::base() : m_line(0) {}

base::base(const std::string& file, int line, const std::string& function,
           const std::string& message, const std::string& type)
    : m_file(file), m_type(type), m_function(function), m_message(message), m_line(line) {
    if (traced(m_type)) assert_dialog(m_file, m_type + "\n" + m_function, m_message);
}

base::~base() = default;

void base::enable(const std::string* list) {
    g_exception_list.clear();
    // A null list, like an empty one, leaves tracing off.
    for (; list && !list->empty(); ++list) g_exception_list.push_back(*list);
}

assert_hook set_assert_hook(assert_hook hook) { return g_assert_hook.exchange(hook); }

void assert_dialog(std::string file, std::string where, std::string message) {
    if (assert_hook hook = g_assert_hook.load()) hook(file, where, message);
}

bool holder::capture() {
    std::exception_ptr current = std::current_exception();
    if (!current) return false;
    try {
        std::rethrow_exception(current);
    } catch (const base& e) {
        // This copy keeps only the base fields, for value(); m_thrown refers to the complete
        // exception, which lets rethrow() raise the derived type.
        m_value = e;
        m_thrown = current;
        return true;
    } catch (...) {
    }
    return false;
}

void holder::rethrow() const {
    if (m_thrown) std::rethrow_exception(m_thrown);
    throw m_value;
}

}  // namespace exception
}  // namespace ytar
