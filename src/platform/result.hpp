#pragma once
// A value or one error text for the user. Every fallible call of the program
// answers with one of these. The text is what the user reads; the few
// failures a caller or the page acts on also carry a kind, so that nothing
// has to decide from the wording.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

enum class ErrorKind {
    none,
    // The carrier chain asked for cannot be carried as it is (a way to
    // skip, not one that failed).
    unsupported_pair,
    // The user declined the permission asked for.
    permission_refused,
    // The scan was cancelled before it answered.
    scan_cancelled,
    // The network device was asked for in a copy without administrator
    // rights: the page offers a restart with them.
    needs_administrator,
};

// Each kind but none with the name the page knows it by, in order.
inline constexpr std::array<std::pair<ErrorKind, std::string_view>, 4> kErrorKindNames{{
    {ErrorKind::unsupported_pair, "unsupported_pair"},
    {ErrorKind::permission_refused, "permission_refused"},
    {ErrorKind::scan_cancelled, "scan_cancelled"},
    {ErrorKind::needs_administrator, "needs_administrator"},
}};

// The page's name of `kind`; empty for none.
inline std::string_view error_kind_name(ErrorKind kind) {
    for (const auto& [k, name] : kErrorKindNames)
        if (k == kind) return name;
    return {};
}

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::none;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const std::string& error() const { return std::get<1>(v_).text; }
    ErrorKind error_kind() const { return std::get<1>(v_).kind; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.text; }
    ErrorKind error_kind() const { return error_.kind; }
    Error take_error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

} // namespace platform
