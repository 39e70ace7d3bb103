#pragma once

// A copy whose stored texts are each a mebibyte long, as a server, a
// restored archive or a crafted library can bring them: every text field of
// its row, its shelf, location and one tag, an open loan whose destination
// and notes are as long, and a notification about it whose texts are too.
// Screens must show such a copy without laying the whole of any text out.

#include "data/models/book.h"

#include <QString>
#include <QStringList>

namespace veltrane {
class Connection;
}

namespace veltrane::test {

inline constexpr qsizetype kMebibyte = qsizetype(1) << 20;

// A mebibyte of text starting with `lead`: words of several lengths with a
// line break now and then, and past its first hundred thousand characters a
// run without any break, so a layout of the whole both wraps and breaks a word.
QString mebibyteText(const QString &lead);
// The same text, `length` UTF-16 units long.
QString longText(const QString &lead, qsizetype length);

struct LongTextCopy {
    Book book; // as stored
    QString shelfName;
    QString physicalLocation;
    QString tag;
    // The open loan's destination and notes.
    QString destination;
    QString loanNotes;
    // The notification about the copy: its id and payload texts.
    QString notificationId;
    QString notificationTitle;
    QString notificationMessage;
};

// Writes the copy (Library list, loaned, in a series of its own, with an
// ISBN-looking text that is no ISBN) with its extension record, its loan and
// the notification, in one transaction on `c`.
LongTextCopy writeLongTextCopy(Connection &c);
// The same copy with texts of `length` (a yardstick for the long one).
LongTextCopy writeCopyWithTexts(Connection &c, qsizetype length);

} // namespace veltrane::test
