/*
 * Converts a movement draft to JSON and back, with the checks on the way in. parse insists on an
 * object, reads the members in turn through draftText and readTime, and compares the text lengths
 * last, so a missing or mistyped member is reported before an overlong one. toJson checks nothing;
 * a caller that wants a draft validated runs its output through parse.
 */
#include "data/movements/movement_draft.h"

#include "util/errors.h"
#include "util/json.h"

namespace veltrane {

namespace {

const Json &member(const Json &object, const char *key)
{
    const Json *value = jsonMember(object, key);
    if (!value)
        throw TypeError(QStringLiteral("Movement draft field %1 is missing.").arg(QLatin1String(key)));
    return *value;
}

QString draftText(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (!value.is_string())
        throw TypeError(QStringLiteral("Movement draft field %1 is not text.").arg(QLatin1String(key)));
    return toQ(value.get_ref<const std::string &>());
}

[[noreturn]] void invalid()
{
    throw FormatError(QStringLiteral("Invalid movement draft."));
}

[[noreturn]] void tooLarge()
{
    throw FormatError(QStringLiteral("Draft is too large. Shorten the input."));
}

OwnershipState stateNamed(const QString &name)
{
    // The position in names is cast straight to the enum, so the names must stand in the order of
    // the enumerators' values, counted from 0. Matching is exact and case-sensitive.
    const auto &names = EnumInfo<OwnershipState>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (name == QLatin1String(names[i]))
            return OwnershipState(i);
    invalid();
}

// A local date-time; a text with a zone or offset is read as the local time
// it stands for.
QDateTime readTime(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        invalid();
    // Converted before the year is taken, so the limits apply to the local year:
    // 1899-12-31T23:30:00Z passes where local time is one hour ahead of UTC.
    time = time.toLocalTime();
    const int year = time.date().year();
    if (year < MovementDraft::kFirstYear || year > MovementDraft::kLastYear)
        invalid();
    return time;
}

} // namespace

QString MovementDraft::formatTime(const QDateTime &time)
{
    // No zone is written, so a draft read back after the device changed its zone keeps the
    // wall-clock time but stands for another instant.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

Json MovementDraft::toJson() const
{
    Json json = Json::object();
    json["revision"] = toStd(revision);
    json["state"] = toStd(enumName(state));
    json["event"] = toStd(formatTime(event));
    json["due"] = due ? Json(toStd(formatTime(*due))) : Json(nullptr);
    json["destination"] = toStd(destination);
    json["notes"] = toStd(notes);
    json["amount"] = toStd(amount);
    return json;
}

MovementDraft MovementDraft::parse(const Json &object)
{
    if (!object.is_object())
        throw TypeError(QStringLiteral("A movement draft must be a JSON object."));
    MovementDraft draft;
    draft.revision = draftText(object, "revision");
    draft.state = stateNamed(draftText(object, "state"));
    // stateNamed accepts every known state, so the one that is no movement is refused here.
    if (draft.state == OwnershipState::active)
        invalid();
    draft.event = readTime(draftText(object, "event"));
    // A missing due date is none, like null.
    if (const Json *due = jsonNonNullMember(object, "due")) {
        if (!due->is_string())
            throw TypeError(QStringLiteral("Movement draft field due is not text."));
        draft.due = readTime(toQ(due->get_ref<const std::string &>()));
    }
    draft.destination = draftText(object, "destination");
    draft.notes = draftText(object, "notes");
    draft.amount = draftText(object, "amount");
    // The revision is counted in UTF-16 units, the other texts in UTF-8 bytes: an é in the notes
    // takes 2 of the 32768. Only the revision must not be empty.
    if (draft.revision.isEmpty() || draft.revision.size() > kMaxRevisionLength
        || draft.destination.toUtf8().size() > kMaxDestinationBytes
        || draft.notes.toUtf8().size() > kMaxNotesBytes || draft.amount.toUtf8().size() > kMaxAmountBytes)
        tooLarge();
    return draft;
}

} // namespace veltrane
