#include "data/models/library_scope.h"
#include "util/crypto.h"
#include "util/errors.h"

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

const QString kBadBase = QStringLiteral("Use an HTTPS server URL without credentials, query or fragment.");

template <typename Fn>
QString argumentErrorOf(Fn fn)
{
    try {
        fn();
    } catch (const ArgumentError &e) {
        return e.message();
    }
    return QStringLiteral("<no ArgumentError>");
}

struct BaseCase {
    const char *input;
    const char *expected;
};

} // namespace

TEST(LibraryScope, NormalizeApiBaseAcceptsPlainHttpsBases)
{
    const BaseCase cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"  HTTPS://API.Example.COM:443/ \t", "https://api.example.com"},
        {"https://api.example.com:443", "https://api.example.com"},
        {"https://api.example.com:8443/", "https://api.example.com:8443"},
        {"https://api.example.com/api/", "https://api.example.com/api"},
        {"https://api.example.com/API///", "https://api.example.com/API"},
        {"https://api.example.com/a/./b/../c/", "https://api.example.com/a/c"},
        {"https://api.example.com/../api", "https://api.example.com/api"},
        {"https://api.example.com/v1/..", "https://api.example.com"},
        {"https://api.example.com/a//b", "https://api.example.com/a//b"},
        {"https://127.0.0.1:9443/base", "https://127.0.0.1:9443/base"},
        {"https://[::1]:8443", "https://[::1]:8443"},
    };
    for (const BaseCase &c : cases)
        EXPECT_EQ(LibraryScope::normalizeApiBase(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
            << c.input;
}

TEST(LibraryScope, NormalizeApiBaseRefusesAnythingElse)
{
    const char *cases[] = {
        "",
        "   ",
        "http://api.example.com",
        "ftp://api.example.com",
        "api.example.com",
        "https:api.example.com",
        "https:///path",
        "https://user@api.example.com",
        "https://user:secret@api.example.com",
        "https://@api.example.com",
        "https://api.example.com?",
        "https://api.example.com/?a=1",
        "https://api.example.com#",
        "https://api.example.com/#top",
        "https://api.example.com:99999",
        "https://api example.com",
    };
    for (const char *c : cases)
        EXPECT_EQ(argumentErrorOf([&] { LibraryScope::normalizeApiBase(QString::fromUtf8(c)); }), kBadBase)
            << c;
}

TEST(LibraryScope, AccountIdIsDigestOfBaseAndUser)
{
    const LibraryScope scope = LibraryScope::account(QStringLiteral("https://api.example.com"), 42);
    EXPECT_EQ(scope.id(), sha256Hex(QByteArrayLiteral("https://api.example.com\n42")));
    EXPECT_TRUE(LibraryScope::isDigestId(scope.id()));
    EXPECT_EQ(scope.kind(), LibraryKind::account);
    EXPECT_EQ(scope.apiBase(), QStringLiteral("https://api.example.com"));
    EXPECT_EQ(scope.userId(), 42);

    // Two spellings of one base are one library; another base or user is another.
    const LibraryScope respelled = LibraryScope::account(QStringLiteral(" HTTPS://API.EXAMPLE.COM:443/ "), 42);
    EXPECT_EQ(respelled.id(), scope.id());
    EXPECT_EQ(respelled.apiBase(), scope.apiBase());
    EXPECT_NE(LibraryScope::account(QStringLiteral("https://api.example.com"), 43).id(), scope.id());
    EXPECT_NE(LibraryScope::account(QStringLiteral("https://api.example.com/v2"), 42).id(), scope.id());
    EXPECT_NE(LibraryScope::account(QStringLiteral("https://api.example.com:8443"), 42).id(), scope.id());
}

TEST(LibraryScope, AccountRefusesBadIdentity)
{
    const QString invalid = QStringLiteral("Invalid account identity");
    EXPECT_EQ(argumentErrorOf([] { LibraryScope::account(QStringLiteral("https://a.example"), 0); }), invalid);
    EXPECT_EQ(argumentErrorOf([] { LibraryScope::account(QStringLiteral("https://a.example"), -7); }), invalid);
    EXPECT_EQ(argumentErrorOf([] { LibraryScope::account(QStringLiteral("http://a.example"), 1); }), kBadBase);
}

TEST(LibraryScope, RecoveredAccountNeedsLowerCaseDigest)
{
    const QString id = sha256Hex(QByteArrayLiteral("x"));
    const LibraryScope scope = LibraryScope::recoveredAccount(id);
    EXPECT_EQ(scope.id(), id);
    EXPECT_EQ(scope.kind(), LibraryKind::recovered);
    EXPECT_FALSE(scope.apiBase().has_value());
    EXPECT_FALSE(scope.userId().has_value());

    const QString invalid = QStringLiteral("Invalid recovery directory");
    for (const QString &bad : {id.toUpper(), id.left(63), id + QLatin1Char('0'), QStringLiteral("recovered-v1"),
                               QString(), QStringLiteral("../") + id.left(61), id + QLatin1Char('\n'),
                               id.left(63) + QLatin1Char('\n'), QLatin1Char(' ') + id})
        EXPECT_EQ(argumentErrorOf([&] { LibraryScope::recoveredAccount(bad); }), invalid) << bad.toStdString();
}

TEST(LibraryScope, ConstantScopes)
{
    EXPECT_EQ(LibraryScope::local().id(), QStringLiteral("local-v1"));
    EXPECT_EQ(LibraryScope::local().kind(), LibraryKind::local);
    EXPECT_EQ(LibraryScope::recovered().id(), QStringLiteral("recovered-v1"));
    EXPECT_EQ(LibraryScope::recovered().kind(), LibraryKind::recovered);
    EXPECT_FALSE(LibraryScope::local().apiBase().has_value());
}
