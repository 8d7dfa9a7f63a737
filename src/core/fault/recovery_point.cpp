#include "core/fault/recovery_point.h"

#include <atomic>

namespace Core {

namespace {
// Initial-exec TLS model: the fault handler must read it without calling into the dynamic
// loader.
thread_local std::jmp_buf* recovery_point [[gnu::tls_model("initial-exec")]] = nullptr;
std::atomic<bool> recovery_points_served{false};
} // namespace

void SetRecoveryPoint(std::jmp_buf* point) {
    recovery_point = point;
}

std::jmp_buf* TakeRecoveryPoint() {
    std::jmp_buf* point = recovery_point;
    recovery_point = nullptr;
    return point;
}

void SetRecoveryPointsServed(bool served) {
    recovery_points_served.store(served, std::memory_order_release);
}

bool RecoveryPointsServed() {
    return recovery_points_served.load(std::memory_order_acquire);
}

} // namespace Core
