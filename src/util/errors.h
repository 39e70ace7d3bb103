#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace veltrane {

// Base of every failure this application raises on purpose. The message is
// the user-readable text that screens show as it stands.
class VeltraneError : public std::runtime_error {
public:
    explicit VeltraneError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// Malformed input: an ISBN, an amount, a stored record.
class FormatError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// A request the call does not support: an unknown patch key, a bad library id.
class ArgumentError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// The stored state forbids the change: a removed copy, a stale edit.
class StateError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// A row or record that fails validation before it is written.
class InvalidDataError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// A file could not be read or written (maps to the file-access user text).
class FileSystemError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// The text of any exception, for logs and debug lines.
QString errorText(const std::exception_ptr &error);

} // namespace veltrane
