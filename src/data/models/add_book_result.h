#pragma once

#include <QtGlobal>

namespace veltrane {

// The result of an add behind the duplicate guard: the id of the new row, or
// of the existing copy of the same edition that was found instead.
class AddBookResult {
public:
    AddBookResult() = default;
    AddBookResult(qint64 id, bool created) : m_id(id), m_created(created) {}

    qint64 id() const { return m_id; }
    // True when a row was added, false when the existing copy was returned.
    bool created() const { return m_created; }

    bool operator==(const AddBookResult &) const = default;

private:
    qint64 m_id = 0;
    bool m_created = false;
};

} // namespace veltrane
