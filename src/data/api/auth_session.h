#pragma once

#include "util/json_fwd.h"

#include <QString>

namespace veltrane {

// The signed-in account, as stored in sessionEnvelopeV1.
struct AuthSession {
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
