#pragma once

#include <QFlags>
#include <QString>
#include <exception>
#include <optional>

namespace veltrane {

// The sentence a screen shows for a caught failure. Never a technical
// message: every failure, and no failure at all, maps to one fixed text.
QString userError(const std::exception_ptr &error) noexcept;
QString userError() noexcept;

// The kinds of failure a form's own checks raise to refuse what was typed
// or asked (util/errors.h); their messages are written for the reader.
enum class Refusal : unsigned {
    format = 0x1,   // FormatError
    argument = 0x2, // ArgumentError
    state = 0x4,    // StateError
};
Q_DECLARE_FLAGS(Refusals, Refusal)
Q_DECLARE_OPERATORS_FOR_FLAGS(Refusals)

// The failure's own message when it is one of `kinds` (or a kind derived from
// one), else none. A form shows its own refusals in their words and anything
// else in its general text:
//   refusalText(error, Refusal::format | Refusal::argument).value_or(userError(error))
std::optional<QString> refusalText(const std::exception_ptr &error, Refusals kinds) noexcept;

} // namespace veltrane
