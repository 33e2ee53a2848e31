// A value or an error: what every reader and recompiler step returns instead of throwing.
#pragma once

#include <utility>
#include <variant>

namespace zr4 {

// Err wraps an error so it converts into any Result whose E can be built from it, and err()
// deduces the wrapper. Result holds the value at variant index 0 or the error at index 1, and ok()
// tells which; reading the absent one throws std::bad_variant_access through std::get.
template <typename E>
struct Err {
    E error;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) { return Err<std::decay_t<E>>{std::forward<E>(e)}; }

template <typename T, typename E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // The Err wrapper keeps this apart from the value constructor even when T and E are the same
    // type.
    template <typename F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace zr4
