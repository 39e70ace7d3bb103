#pragma once

#include <QString>
#include <exception>

namespace veltrane {

// The sentence a screen shows for a caught failure. Never a technical
// message: every failure, and no failure at all, maps to one fixed text.
QString userError(const std::exception_ptr &error) noexcept;
QString userError() noexcept;

} // namespace veltrane
