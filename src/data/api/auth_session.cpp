/*
 * Turns the stored JSON form of a sign-in into a session, field by field, so that the first
 * missing or mistyped key ends the read and no half-filled session reaches the caller.
 */
#include "data/api/auth_session.h"

#include "data/models/record_fields.h"
#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

AuthSession AuthSession::fromJson(const Json &json)
{
    if (!json.is_object())
        throw TypeError(QStringLiteral("The stored sign-in is not a record."));
    AuthSession session;
    session.token = record::requiredText(json, "token");
    session.userId = record::requiredInteger(json, "userId");
    session.email = record::requiredText(json, "email");
    session.apiBase = record::requiredText(json, "apiBase");
    session.generation = record::requiredInteger(json, "generation");
    return session;
}

} // namespace veltrane
