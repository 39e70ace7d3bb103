/*
 * Turns an organize action into the JSON patch for one copy. toPatch cleans the given tags,
 * combines them with the copy's current ones as the tag operation asks, checks the limits and then
 * writes a key for each entry whose operation is not preserve. A missing key therefore means
 * "leave as it is", while null or an empty tag list means "no value". Nothing is stored here; a
 * broken limit ends in a FormatError.
 */
#include "data/organization/organization.h"

#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <utility>

namespace veltrane {

namespace {

// A missing key, a null and a value of another type all give none; the type is tested first
// because get would throw on a mismatch.
std::optional<QString> optionalText(const Json &details, const char *key)
{
    if (!details.is_object())
        return std::nullopt;
    const auto it = details.find(key);
    if (it == details.end() || !it->is_string())
        return std::nullopt;
    return toQ(it->get<std::string>());
}

// A copy's tags as a list of texts; anything that is not a list gives none.
QStringList tagList(const Json &details)
{
    QStringList tags;
    if (!details.is_object())
        return tags;
    const auto it = details.find("tags");
    if (it == details.end() || !it->is_array())
        return tags;
    // Entries that are not text are skipped and the rest of the list is kept.
    for (const Json &tag : *it) {
        if (tag.is_string())
            tags.append(toQ(tag.get<std::string>()));
    }
    return tags;
}

// Trims, holds the trimmed text to `limit` UTF-8 bytes and turns the empty
// text into none.
std::optional<QString> clean(const std::optional<QString> &text, qsizetype limit, const QString &label)
{
    if (!text)
        return std::nullopt;
    // Trimmed before measuring, so outer blanks never count against the limit. Bytes are not
    // characters: with a limit of 80, a tag of 40 "é" (two bytes each) just fits and 41 are
    // refused.
    const QString trimmed = trimText(*text);
    if (trimmed.toUtf8().size() > limit)
        throw FormatError(label + QStringLiteral(" is too long. Shorten it and try again."));
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

Json organizationTextOrNull(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

Json textArray(const QStringList &texts)
{
    // Starts as an array because a default Json is null: an empty list has to come out as [], not
    // null.
    Json out = Json::array();
    for (const QString &text : texts)
        out.push_back(text.toStdString());
    return out;
}

} // namespace

QString organizationOperationLabel(OrganizationFieldOperation operation)
{
    switch (operation) {
    case OrganizationFieldOperation::preserve:
        return QStringLiteral("Preserve existing");
    case OrganizationFieldOperation::set:
        return QStringLiteral("Set value");
    case OrganizationFieldOperation::clear:
        return QStringLiteral("Clear assignment");
    }
    // Reached only by a value outside the enumerators, since each of them has its case.
    return {};
}

QString organizationOperationLabel(OrganizationTagOperation operation)
{
    switch (operation) {
    case OrganizationTagOperation::preserve:
        return QStringLiteral("Preserve existing");
    case OrganizationTagOperation::replace:
        return QStringLiteral("Replace tags");
    case OrganizationTagOperation::append:
        return QStringLiteral("Append tags");
    case OrganizationTagOperation::remove:
        return QStringLiteral("Remove these tags");
    case OrganizationTagOperation::clear:
        return QStringLiteral("Clear all tags");
    }
    return {};
}

Organization::Organization(std::optional<QString> shelfName, std::optional<QString> physicalLocation,
                           QStringList tags, OrganizationFieldOperation shelfOperation,
                           OrganizationFieldOperation locationOperation, OrganizationTagOperation tagOperation)
    : m_shelfName(std::move(shelfName)),
      m_physicalLocation(std::move(physicalLocation)),
      m_tags(std::move(tags)),
      m_shelfOperation(shelfOperation),
      m_locationOperation(locationOperation),
      m_tagOperation(tagOperation)
{
}

Organization Organization::fromRecord(const Json &details)
{
    return Organization(optionalText(details, "shelfName"), optionalText(details, "physicalLocation"),
                        tagList(details));
}

// With an empty object there are no current tags, so append gives just the given tags and remove
// gives an empty list.
Json Organization::toPatch() const { return toPatch(Json::object()); }

Json Organization::toPatch(const Json &current) const
{
    // Counted before cleaning: blanks and repeats count too.
    if (m_tags.size() > maxTags)
        throw FormatError(QStringLiteral("Use at most 20 tags."));
    // The given tags without blanks and repeats, in first-seen order: " a", "a", "" and "A" become
    // "a" and "A".
    QStringList given;
    for (const QString &tag : m_tags) {
        const std::optional<QString> cleaned = clean(tag, maxTagBytes, QStringLiteral("Each tag"));
        if (cleaned && !given.contains(*cleaned)) // case-sensitive
            given.append(*cleaned);
    }

    const QStringList currentTags = tagList(current);
    QStringList result;
    // For preserve the result is computed but not written, as the "tags" key is left out below.
    // Replace needs nothing from the current tags.
    switch (m_tagOperation) {
    case OrganizationTagOperation::preserve:
    case OrganizationTagOperation::replace:
        result = given;
        break;
    case OrganizationTagOperation::append:
        result = currentTags;
        // Current tags keep their place and new ones follow: [a, b] with [b, c] appended gives [a,
        // b, c].
        for (const QString &tag : given) {
            if (!currentTags.contains(tag))
                result.append(tag);
        }
        break;
    case OrganizationTagOperation::remove:
        for (const QString &tag : currentTags) {
            if (!given.contains(tag))
                result.append(tag);
        }
        break;
    case OrganizationTagOperation::clear:
        break;
    }
    // The given tags alone are within the limit by now, so this concerns append and remove, which
    // build on the stored tags: 19 current tags plus 2 new ones make 21 and are refused.
    if (result.size() > maxTags)
        throw FormatError(QStringLiteral("This change would exceed 20 tags on a copy. Remove tags first."));

    // An explicit object, so an action that preserves everything gives {} and not null.
    Json patch = Json::object();
    if (m_shelfOperation != OrganizationFieldOperation::preserve) {
        // Clear ignores the shelf text, even one over the limit. Set with a missing or blank text
        // also writes null, so both have the same effect.
        patch["shelfName"] = m_shelfOperation == OrganizationFieldOperation::clear
            ? Json(nullptr)
            : organizationTextOrNull(clean(m_shelfName, maxShelfNameBytes, QStringLiteral("Named shelf")));
    }
    if (m_locationOperation != OrganizationFieldOperation::preserve) {
        patch["physicalLocation"] = m_locationOperation == OrganizationFieldOperation::clear
            ? Json(nullptr)
            : organizationTextOrNull(clean(m_physicalLocation, maxPhysicalLocationBytes, QStringLiteral("Physical location")));
    }
    // Clear arrives here with an empty result and writes [], where the two text entries write
    // null.
    if (m_tagOperation != OrganizationTagOperation::preserve)
        patch["tags"] = textArray(result);
    return patch;
}

} // namespace veltrane
