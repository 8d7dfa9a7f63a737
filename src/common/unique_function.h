#pragma once

// An owned, move-only callable: what a queue holds when the work it carries may own resources that
// cannot be copied (deferred work, hooks).

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

template <typename R, typename... Args>
class UniqueFunctionBase {
public:
    virtual ~UniqueFunctionBase() = default;
    virtual R operator()(Args... args) = 0;
};

/// Owns one callable returning R. Empty after being moved from.
template <typename R, typename... Args>
class UniqueFunction {
public:
    UniqueFunction() = default;

    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction>) explicit UniqueFunction(F&& f)
        : impl_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const { return impl_ != nullptr; }
    R operator()(Args... args) { return (*impl_)(std::forward<Args>(args)...); }

private:
    template <typename F>
    class Holder final : public UniqueFunctionBase<R, Args...> {
    public:
        explicit Holder(F f) : f_(std::move(f)) {}
        R operator()(Args... args) override { return f_(std::forward<Args>(args)...); }

    private:
        F f_;
    };

    std::unique_ptr<UniqueFunctionBase<R, Args...>> impl_;
};

} // namespace Common
