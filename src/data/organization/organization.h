#pragma once

// Organization: one organize action for copies. It says what happens to each
// of the three organization entries of a copy's extension record (the named
// shelf, the physical location and the tags) and becomes a patch of the
// extension keys "shelfName", "physicalLocation" and "tags".
//
// An action is an immutable value; toPatch validates it (limits counted in
// UTF-8 bytes of the trimmed text) and computes what it writes on one copy.

#include "data/models/book.h"
#include "util/json_fwd.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace veltrane {

// The action for the shelf name and for the physical location.
enum class OrganizationFieldOperation { preserve, set, clear };
// The action for the tags.
enum class OrganizationTagOperation { preserve, replace, append, remove, clear };

template <>
struct EnumInfo<OrganizationFieldOperation> {
    static constexpr const char *typeName = "OrganizationFieldOperation";
    static constexpr std::array<const char *, 3> names{"preserve", "set", "clear"};
};
template <>
struct EnumInfo<OrganizationTagOperation> {
    static constexpr const char *typeName = "OrganizationTagOperation";
    static constexpr std::array<const char *, 5> names{"preserve", "replace", "append", "remove", "clear"};
};

// What the editor shows for an operation: "Preserve existing", "Set value",
// "Clear assignment"; "Replace tags", "Append tags", "Remove these tags",
// "Clear all tags". The value names (enumName) are "preserve", "set", ...
QString organizationOperationLabel(OrganizationFieldOperation operation);
QString organizationOperationLabel(OrganizationTagOperation operation);

class Organization {
public:
    static constexpr int maxTags = 20;
    static constexpr qsizetype maxTagBytes = 80;
    static constexpr qsizetype maxShelfNameBytes = 160;
    static constexpr qsizetype maxPhysicalLocationBytes = 255;

    // The default action: no values; set, set, replace.
    Organization() = default;
    Organization(std::optional<QString> shelfName, std::optional<QString> physicalLocation, QStringList tags,
                 OrganizationFieldOperation shelfOperation = OrganizationFieldOperation::set,
                 OrganizationFieldOperation locationOperation = OrganizationFieldOperation::set,
                 OrganizationTagOperation tagOperation = OrganizationTagOperation::replace);

    // The action that writes a copy's current values again: "shelfName",
    // "physicalLocation" (text or none) and "tags" (absent gives no tags)
    // of its details map, with set, set and replace.
    static Organization fromRecord(const Json &details);

    const std::optional<QString> &shelfName() const { return m_shelfName; }
    const std::optional<QString> &physicalLocation() const { return m_physicalLocation; }
    // In the order the user gave them, as given (not cleaned).
    const QStringList &tags() const { return m_tags; }
    OrganizationFieldOperation shelfOperation() const { return m_shelfOperation; }
    OrganizationFieldOperation locationOperation() const { return m_locationOperation; }
    OrganizationTagOperation tagOperation() const { return m_tagOperation; }

    // The patch this action makes on a copy whose details are `current`
    // (only its "tags" entry is read): at most "shelfName", "physicalLocation"
    // and "tags", in that order. FormatError with the user text when a limit
    // is exceeded; the tags are validated whatever the tag operation. No
    // side effects. Without `current` the copy has no tags (the editor's
    // check of the input alone).
    Json toPatch() const;
    Json toPatch(const Json &current) const;

    bool operator==(const Organization &) const = default;

private:
    std::optional<QString> m_shelfName{};
    std::optional<QString> m_physicalLocation{};
    QStringList m_tags{};
    OrganizationFieldOperation m_shelfOperation = OrganizationFieldOperation::set;
    OrganizationFieldOperation m_locationOperation = OrganizationFieldOperation::set;
    OrganizationTagOperation m_tagOperation = OrganizationTagOperation::replace;
};

} // namespace veltrane
