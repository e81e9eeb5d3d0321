#pragma once

#include <optional>
#include <utility>

#include "support/check.h"

namespace brevon::async {

// Carries one value into an asynchronous action that takes it out exactly once.
template <class T>
class SendableBox {
public:
    explicit SendableBox(T value) : value_(std::move(value)) {}

    // Takes the value out; a second call is a programming error.
    T consume() {
        BREVON_CHECK(value_.has_value(), "value already consumed");
        T value = std::move(*value_);
        value_.reset();
        return value;
    }

private:
    std::optional<T> value_;
};

}  // namespace brevon::async
