#pragma once

// Devices of one account for the end-to-end tests: each a whole application
// in its own process (DeviceProcess) on its own documents folder, signed in
// to the fixture account of one FakeAccountServer (with the private cover
// store mounted beside it), which runs on this test's event loop.
#include "data/models/library_scope.h"
#include "support/device_process.h"
#include "support/fake_account_server.h"
#include "support/fake_cover_server.h"
#include "support/temp_dir.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <optional>

namespace veltrane::test {

class DeviceFixture {
public:
    DeviceFixture() { covers.mount(server.https()); }

    // A device signed in to the fixture account, started; null (with a
    // failure) when it did not get ready.
    DeviceProcess *addDevice(const QString &label, bool signedIn = true, bool checkLeaks = false)
    {
        DeviceOptions options;
        options.checkLeaks = checkLeaks;
        options.documents = root.file(label);
        options.origin = server.origin();
        options.trusted = server.https().certificate().certificate;
        options.display = qEnvironmentVariable("VELTRANE_E2E_DISPLAY");
        if (signedIn)
            DeviceProcess::seedSignIn(options.documents, LibraryScope::normalizeApiBase(server.origin()),
                                      FakeAccountServer::fixtureEmail(), FakeAccountServer::fixtureToken(),
                                      FakeAccountServer::fixtureUserId());
        DeviceProcess::seedWelcomeSeen(options.documents);
        devices.push_back(std::make_unique<DeviceProcess>(std::move(options), label));
        DeviceProcess *device = devices.back().get();
        return device->start() ? device : nullptr;
    }

    // The copy's row on a device, or an empty object.
    static QJsonObject copy(DeviceProcess &device, const QString &uuid)
    {
        for (const QJsonValue &row : device.call(QStringLiteral("copies")).value(QLatin1String("copies")).toArray())
            if (row[QLatin1String("uuid")].toString() == uuid)
                return row.toObject();
        return {};
    }

    static QJsonObject sync(DeviceProcess &device) { return device.call(QStringLiteral("sync")); }

    FakeAccountServer server;
    FakeCoverServer covers;
    TempDir root;
    std::vector<std::unique_ptr<DeviceProcess>> devices;
};

} // namespace veltrane::test
