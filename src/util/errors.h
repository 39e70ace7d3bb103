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

// A record or document holds a value of the wrong kind for a key (a number
// where text belongs, an array where an object belongs).
class TypeError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// A value lies outside what can be represented, such as an epoch time beyond
// the supported date-time range.
class RangeError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// A socket-level failure: the host could not be reached, the connection was
// refused or dropped. HTTP clients wrap their socket errors in it.
class NetworkError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// An awaited operation did not finish within its deadline.
class TimeoutError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// The specific kinds of file-system failure.
class PathNotFoundError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

class PathExistsError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

class AccessDeniedError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// A backup archive whose entries would inflate beyond the reader's limit.
class BackupExpansionLimit : public FormatError {
public:
    using FormatError::FormatError;
};

// The text of any exception, for logs and debug lines.
QString errorText(const std::exception_ptr &error);

} // namespace veltrane
