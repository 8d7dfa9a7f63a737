#include "core/fault/recovery_point.h"

namespace Core {

namespace {
// Initial-exec TLS model: the fault handler must read it without calling into the dynamic
// loader.
thread_local std::jmp_buf* recovery_point [[gnu::tls_model("initial-exec")]] = nullptr;
} // namespace

void SetRecoveryPoint(std::jmp_buf* point) {
    recovery_point = point;
}

std::jmp_buf* TakeRecoveryPoint() {
    std::jmp_buf* point = recovery_point;
    recovery_point = nullptr;
    return point;
}

} // namespace Core
