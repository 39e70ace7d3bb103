#pragma once

#include "util/json_fwd.h"

#include <QString>

namespace veltrane {

// The signed-in account, as stored in sessionEnvelopeV1.
struct AuthSession {
    // The longest token or e-mail address (UTF-8 bytes) a sign-in reply may
    // carry; no real one comes near it, and the token goes out with every
    // request.
    static constexpr qsizetype kMaxTextBytes = 4096;

    QString token;
    qint64 userId = 0;
    QString email;
    QString apiBase;
    qint64 generation = 0;

    // Reads the stored form (keys named like the fields; other keys such as
    // "version" are ignored). A missing key or a value of another type raises
    // TypeError.
    static AuthSession fromJson(const Json &json);

    bool operator==(const AuthSession &) const = default;
};

} // namespace veltrane
