#pragma once

// A non-owning reference to a callable, for functions that call it only before they return (the parallel
// loops): unlike std::function it never copies the callable or allocates, where a lambda capturing more
// than two words would cost a heap allocation per call.

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace tensor {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    // Refers to f, which must outlive every call through this reference.
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
        FunctionRef(F&& f)
    noexcept  // NOLINT(google-explicit-constructor): binds lambdas at call sites
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

}  // namespace tensor
