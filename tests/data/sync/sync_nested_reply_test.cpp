// Every reply of a sync pass, nested 100,000 deep inside an otherwise
// well-formed reply: refused as a malformed reply, with nothing of it applied.
#include "data/sync/sync_service_fixture.h"

#include "data/movements/movement_service.h"
#include "support/deep_json.h"
#include "util/crypto.h"

#include <QBuffer>
#include <QImage>

#include <functional>

namespace veltrane {
namespace {

using test::FakeAccountServer;
using test::HttpReply;
using test::Nesting;
using test::ScriptStep;
using test::SyncDevice;
using test::runTask;

// The cover case compares the pass's warning with this text word for word, so a change of wording
// in the service has to be made here too.
const QString kDownloadWarning =
    QStringLiteral("Your books synced; some cover photos could not be downloaded. Retry sync to finish.");

// A real encoded image, so that the hash and bytes of the cover reply agree and the nested member
// is the one thing wrong with it. The buffer writes straight into `out`, which holds the whole
// file when `save` returns.
QByteArray smallJpeg()
{
    QImage image(24, 36, QImage::Format_RGB32);
    image.fill(QColor(120, 60, 30));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return out;
}

// One reply to spoil. `prepare` runs before the reply is scripted, and `unapplied` runs after the
// pass whether it failed or ended in a warning.
struct NestedPassCase {
    const char *name;
    QByteArray path;
    // Puts the device where the pass posts to `path`, and gives the reply
    // that would be applied whole but for `deep`, the value nested too far.
    std::function<std::string(SyncDevice &, const std::string &deep)> prepare;
    // Whether the pass fails (the cover steps end in a warning instead).
    bool passFails;
    // What shows that nothing of the reply was applied.
    std::function<void(SyncDevice &)> unapplied;
};

// Each case runs a pass against a scripted reply whose only flaw is its depth, then looks in the
// device's database for traces of it. The depth is tried once with objects and once with arrays.
TEST(SyncPassNestedReply, AReplyNestedTooDeepIsMalformedAndNothingOfItIsApplied)
{
    const std::vector<NestedPassCase> cases = {
        {"a book field of a sync reply", "/api/sync.php",
         [](SyncDevice &, const std::string &deep) {
             // The reply offers two things that could be stored on their own: the book `deep-copy`
             // and the cursor 5. Both are checked, because a cursor moved past a refused page
             // would skip its changes in later passes.
             return R"({"changes":[{"uuid":"deep-copy","revision":1,"title":"Deep","notes":)" + deep
                 + R"(}],"nextCursor":5,"hasMore":false})";
         },
         true,
         [](SyncDevice &d) {
             EXPECT_FALSE(d.book(QStringLiteral("deep-copy")));
             EXPECT_EQ(d.cursor(QStringLiteral("bookCursor")), 0);
         }},
        {"the book of a command's reply", "/api/book-state.php",
         [](SyncDevice &d, const std::string &deep) {
             // The copy is synced before the loan is recorded, so the loan's command is what the
             // next pass has to send. The one entry expected in the outbox afterwards is that
             // command.
             const QString uuid = d.addCopy(QStringLiteral("Lent"));
             d.sync();
             d.transaction([uuid](Connection &c) {
                 MovementDetails details;
                 details.eventAt = QDateTime::currentDateTime();
                 MovementService::recordMovement(c, uuid, OwnershipState::loaned, details);
             });
             return R"({"revision":2,"book":{"uuid":")" + toStd(uuid)
                 + R"(","revision":2,"title":"Lent","ownershipState":"loaned","notes":)" + deep + "}}";
         },
         true,
         [](SyncDevice &d) {
             // The command still waits to be sent, and no conflict was made.
             EXPECT_EQ(d.outboxSize(), 1);
             EXPECT_TRUE(d.conflicts().isEmpty());
         }},
        {"a movement page", "/api/movements.php",
         [](SyncDevice &, const std::string &deep) {
             // The page lists no movements and the excess depth sits in a member outside the
             // page's own fields. The cursor is therefore the only trace: 5 if the page was
             // applied, 0 if it was refused whole.
             return test::withMember(R"({"movements":[],"nextCursor":5,"hasMore":false})", "extra", deep);
         },
         true, [](SyncDevice &d) { EXPECT_EQ(d.cursor(QStringLiteral("movementCursor")), 0); }},
        {"a notification page", "/api/notifications.php",
         [](SyncDevice &, const std::string &deep) {
             return test::withMember(R"({"notifications":[],"nextCursor":5,"hasMore":false})", "extra", deep);
         },
         true, [](SyncDevice &d) { EXPECT_EQ(d.cursor(QStringLiteral("notificationCursor")), 0); }},
        {"a downloaded cover", "/api/private-cover.php",
         [](SyncDevice &d, const std::string &deep) {
             const QByteArray bytes = smallJpeg();
             const std::string hash = toStd(sha256Hex(bytes));
             const QString uuid = d.addCopy(QStringLiteral("Covered"));
             d.sync();
             // The cover is entered by hand after the copy's own sync, which gives the tested pass
             // a cover to download. Its hash is that of the very bytes in the reply, so a mismatch
             // cannot be what stops the cover.
             runTask(BookSyncStore(*d.db).updateExtensions(
                 uuid, Json{{"remoteCover", {{"sha256", hash}, {"mime", "image/jpeg"}}}}));
             const std::string cover = R"({"content":")" + bytes.toBase64().toStdString() + R"(","sha256":")"
                 + hash + R"(","mime":"image/jpeg"})";
             return test::withMember(R"({"cover":)" + cover + "}", "extra", deep);
         },
         false,
         [](SyncDevice &d) {
             // COUNT(*) yields a row even for an empty table, so the result can be dereferenced
             // without a check.
             const qint64 covered = d.sql([](Connection &c) {
                 return *c.queryInt64("SELECT COUNT(*) FROM books WHERE local_cover_path IS NOT NULL");
             });
             EXPECT_EQ(covered, 0);
         }},
    };
    for (const NestedPassCase &c : cases) {
        for (const Nesting kind : {Nesting::objects, Nesting::arrays}) {
            SCOPED_TRACE(std::string(c.name) + ", " + test::nestingName(kind));
            // A new server and device for each round, since the checks expect cursors at 0 and an
            // exact outbox size.
            FakeAccountServer server;
            SyncDevice device{server};
            // This has to come before the script is set: some cases sync inside `prepare`, and
            // such a pass must not use up the reply meant for the tested one.
            const std::string reply = c.prepare(device, test::nestedJson(100000, kind));
            server.script(c.path, ScriptStep::answer(HttpReply::json(QByteArray::fromStdString(reply))));

            std::optional<SyncResult> result;
            std::optional<ApiException> failure;
            try {
                result = device.sync();
            } catch (const ApiException &e) {
                failure = e;
            }

            // Shows that the pass did ask for this path. Without it, a pass that never reached the
            // step would also leave nothing applied and satisfy the later checks.
            EXPECT_EQ(server.scriptedLeft(c.path), 0);
            if (c.passFails) {
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->message(), QStringLiteral("Unexpected server response (200)."));
                // The status stays the 200 the server sent, although the pass fails: it is the
                // body that is refused, not the request.
                EXPECT_EQ(failure->statusCode(), 200);
                EXPECT_FALSE(failure->body());
            } else {
                ASSERT_TRUE(result);
                EXPECT_EQ(result->coverWarning, kDownloadWarning);
            }
            c.unapplied(device);
        }
    }
}

} // namespace
} // namespace veltrane
