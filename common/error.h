// Error values: a message with context layers, shown outermost first and joined by ": ".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrolan {

class Error {
public:
    explicit Error(std::string message) { layers_.push_back(std::move(message)); }

    // Wraps this error in an outer layer that says what was being done.
    Error context(std::string outer) && {
        layers_.insert(layers_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // The outermost message alone.
    const std::string& message() const { return layers_.front(); }
    // Every layer, outermost first.
    const std::vector<std::string>& layers() const { return layers_; }
    // The whole chain, outermost first, joined by ": ".
    std::string chain() const {
        std::string out;
        for (const auto& layer : layers_) {
            if (!out.empty()) out += ": ";
            out += layer;
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> layers_;
};

// A value or an error. Small on purpose: it works with every compiler the project uses.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    // Adds an outer layer to an error; a value passes through.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& {
        assert(!ok());
        return *error_;
    }
    Error&& error() && {
        assert(!ok());
        return std::move(*error_);
    }
    Result context(std::string outer) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(outer));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace nimbrolan

// Returns the error of `expr` from the enclosing function; otherwise yields nothing.
#define NIMBROLAN_TRY_STATUS(expr)                                           \
    do {                                                                     \
        auto nimbrolan_try_status_ = (expr);                                 \
        if (!nimbrolan_try_status_.ok()) return std::move(nimbrolan_try_status_).error(); \
    } while (0)
