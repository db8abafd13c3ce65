// Result of a payload decoder: the decoded value or the error that ended decoding.
#pragma once

#include <utility>
#include <variant>

namespace callvane {

// Index 0 holds the value and index 1 the error. Both constructors are implicit, so a decoder can
// return either one directly. Check ok() first: value() on an error, or error() on a value, throws
// std::bad_variant_access.
template <class T, class E>
class DecodeResult {
public:
    DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    DecodeResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace callvane
