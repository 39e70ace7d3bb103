#pragma once

// The message of the failure `fn` raises, checked for its kind: "no failure"
// when it returns, "wrong kind: ..." when another exception comes.
#include <QString>

#include <exception>

namespace veltrane::test {

template <typename Error, typename Fn>
QString failureOf(Fn fn)
{
    try {
        fn();
    } catch (const Error &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("wrong kind: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

} // namespace veltrane::test
