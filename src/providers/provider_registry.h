#pragma once

// The provider registry: the one place where the application's shared
// services and live data are made, shared and rebuilt. Each entry is a typed
// node of one graph (provider_node.h); it computes its value on first use from
// the entries it subscribes to, shares it with every reader, recomputes when a
// subscribed input publishes (synchronously, in dependency order) and runs its
// disposal step when it is recomputed or dropped.
//
// Facets. The entries are grouped by area into facets (RegistryFacet, below):
// one class per area that makes its entries and hands them out through
// typed accessors. `registry.facet<LookupFacet>()` returns the one facet of
// that type, made on first use; its constructor first asks for the facets
// it reads, so those are made before it and every entry comes after the
// entries it watches (creation order is the order of recomputation). On
// destruction the facets are disposed newest first, each entry before its
// inputs. The facets are the one way to the entries: the registry itself
// holds only the injected pickers, the clock and the first-frame hold.
//
// A new area (loans, say) is two files and one line:
//   providers/loans_facet.h    class LoansFacet : public RegistryFacet, its
//                              entries' accessors and what they mean;
//   providers/loans_facet.cpp  its constructor: the facets it reads, then its
//                              entries, made with add(new ...);
//   providers/CMakeLists.txt   the line that names both files.
// Its readers write `registry->facet<LoansFacet>().loanServiceProvider()`.
// A facet that one feature alone reads lives in that feature's folder instead
// (features/stats/stats_facet.h): it is made by type on first ask, so
// nothing here or in providers/ names it.
// Nothing is declared here: whatever the area needs injected (a clock, a
// destination) is a parameter of its facet's constructor, and a harness that
// needs another one makes the facet itself (Options::replaceFacet).
//
// Entries read their inputs through a reader (EntryReader::watch), which
// reads and subscribes in one call.
//
// Reading. `entry()->value()` (plain), `entry()->state()` (asynchronous and
// stream entries: loading, value or failure, keeping the previous value while
// recomputing and beside a failure) and `entry()->holder()` (state holders);
// every entry announces a new value with ProviderNode::changed. Families hand
// out reference-counted handles: readers of one key share one instance, and an
// instance nobody holds any more is dropped.
//
// Include the headers of the entry kinds you use: provider_entries.h,
// stream_entry.h, task_entry.h, startup_chain.h (and the service headers).
//
// Everything lives on the interface thread. The registry lives as long as the
// process (one per test); its destruction disposes every entry (closing the
// database and the lookup service's HTTP client).

#include "data/graph/provider_node.h"
#include "data/lookup/lookup_settings.h"
#include "util/json_fwd.h"

#include <QCoroFwd>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace veltrane {

class ApiClient;
class BookLookupService;
class CoverPicker;
class FilePicker;
class ProviderGraph;
class RegistryFacet;
class RemoteConfigService;
class Haptics;
class SystemSounds;
class SecureStore;
class SettingsStore;
template <typename T>
class PlainEntry;
template <typename T>
class AsyncEntry;
template <typename T>
class StreamEntry;
template <typename T>
class TaskEntry;
template <typename Holder>
class StateHolderEntry;

class ProviderRegistry : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The application-documents directory; may raise (the scope store
        // then fails). Default: the platform's.
        std::function<QString()> documentsDirectory;
        // The secure key-value store behind SettingsStore. Default: the
        // sealed settings file in the documents directory, its key in the
        // OS keyring.
        std::shared_ptr<SecureStore> secureStore;
        // Makes the HTTP clients of ApiClient, RemoteConfigService and
        // BookLookupService, for a harness that injects its own. Default: a
        // new HTTPS-only client for each.
        std::function<QNetworkAccessManager *()> httpClient;
        // The built-in server origin (HTTPS, no path): the server base until
        // a stored override is loaded, and the only host of the remote
        // configuration and the web pages. Default: the build's.
        QString builtInOrigin;
        // The server base in place of the built-in origin, for a harness
        // whose API server is not its configuration server; a stored
        // override still wins. Default: the built-in origin.
        QString serverBase;
        // The limit of one server request, sending to last byte.
        std::chrono::milliseconds apiRequestLimit{20000};
        // The limit of the remote configuration's fetch.
        std::chrono::milliseconds configFetchLimit{5000};
        // The clock of the services that stamp or compare times. Default:
        // the system's (QDateTime::currentDateTimeUtc).
        std::function<QDateTime()> clock;
        // The book lookup's hosts, clock and request time limit, for a
        // harness. Default: the public metadata services, `clock` above,
        // 6 seconds.
        LookupSettings lookup;
        // The scan cues' haptics and sounds. Default: the platform's.
        std::shared_ptr<Haptics> haptics;
        std::shared_ptr<SystemSounds> systemSounds;
        // The pauses between the attempts of a sync pass (1 s, then 2 s).
        // Default: a timer.
        std::function<QCoro::Task<void>(std::chrono::milliseconds)> syncRetryWait;
        // The add and edit form's image picker. Default: the desktop's.
        std::shared_ptr<CoverPicker> coverPicker;
        // The import and backup screens' file and folder picker. Default: the desktop's.
        std::shared_ptr<FilePicker> filePicker;
        // The application's window: the first server request, whose TLS
        // set-up reads the system's OpenSSL configuration on the interface
        // thread, waits until the window has painted its first frame
        // (`windowShown`), or `requestHoldLimit` at most. Off: at once.
        bool holdRequestsUntilShown = false;
        std::chrono::milliseconds requestHoldLimit{2000};
        // How long a shelf page waits after each delivery before it runs
        // again for later writes: a bulk run's per-copy commits then give a
        // few page runs and repaints a second instead of one each, while a
        // single edit still shows at once. Zero: a run after every write.
        std::chrono::milliseconds shelfPageInterval{250};

        // Facets made by the harness instead of their own constructor: `make`
        // is called with the registry on the facet's first use and returns a
        // Facet (or a subclass), made with whatever the test injects.
        template <typename Facet, typename Make>
        void replaceFacet(Make make)
        {
            facetMakers.emplace_back(typeid(Facet),
                                     [make = std::move(make)](ProviderRegistry &registry) -> std::unique_ptr<RegistryFacet> {
                                         std::unique_ptr<Facet> made = make(registry);
                                         return made;
                                     });
        }
        using FacetMaker = std::function<std::unique_ptr<RegistryFacet>(ProviderRegistry &)>;
        std::vector<std::pair<std::type_index, FacetMaker>> facetMakers;
    };

    // On the platform's directories and stores.
    explicit ProviderRegistry(QObject *parent = nullptr);
    explicit ProviderRegistry(Options options, QObject *parent = nullptr);
    ~ProviderRegistry() override;

    // --- Facets ---------------------------------------------------------------
    // The facet of that type, made on first use (after the facets it reads).
    // Asking for a facet from inside its own construction, directly or
    // through the facets it reads, is a loop and raises.
    template <typename Facet>
    Facet &facet() const
    {
        return static_cast<Facet &>(facetOf(typeid(Facet), [](ProviderRegistry &registry) -> std::unique_ptr<RegistryFacet> {
            return std::make_unique<Facet>(registry);
        }));
    }
    // The facet of that type if it was made, else null; makes nothing.
    template <typename Facet>
    Facet *madeFacet() const
    {
        return static_cast<Facet *>(madeFacetOf(typeid(Facet)));
    }

    // --- The registry's own values ----------------------------------------------
    // Whole run: the injected picker, else the desktop's.
    std::shared_ptr<CoverPicker> coverPicker() const;
    // Runs `work` once the window has shown its first frame (at once if the
    // registry holds nothing back, or once that has happened).
    void afterWindowShown(std::function<void()> work);
    // The window painted its first frame: the held work runs.
    void windowShown();
    std::shared_ptr<FilePicker> filePicker() const;
    // The built-in server origin in force (the web pages' host).
    QString builtInOrigin() const;
    // The registry's clock (the injected one, else the system's, in UTC).
    QDateTime now() const;

    ProviderGraph &graph() const;

private:
    friend class RegistryFacet;
    RegistryFacet &facetOf(std::type_index type, Options::FacetMaker make) const;
    RegistryFacet *madeFacetOf(std::type_index type) const;

    struct State;
    std::unique_ptr<ProviderGraph> m_graph;
    std::unique_ptr<State> m_state;
};

// The base of a registry facet: one area's entries (the top of this file tells
// how an area is added). A facet makes its entries in its constructor, after
// asking the registry for the facets it reads, and owns them: they are
// disposed newest first when the registry goes, before the facets made
// earlier (whose entries they may watch) and before any facet is deleted.

// The usual kind of entry: a shared service made from its inputs.
template <typename T>
using ServiceEntry = PlainEntry<std::shared_ptr<T>>;

class RegistryFacet {
public:
    RegistryFacet(const RegistryFacet &) = delete;
    RegistryFacet &operator=(const RegistryFacet &) = delete;
    virtual ~RegistryFacet();

    // Drops the instances of the facet's families, then disposes its
    // entries, newest first. Runs once, from the registry's destructor.
    void dispose();

protected:
    explicit RegistryFacet(ProviderRegistry &registry);

    // Takes the entry made now; entries are added in the order they watch
    // each other (inputs first).
    template <typename Node>
    Node *add(Node *node)
    {
        m_owned.emplace_back(node);
        return node;
    }
    // Takes a family made now; its instances read the facet's entries, so
    // they go first.
    template <typename FamilyType>
    FamilyType *addFamily(FamilyType *family)
    {
        m_families.emplace_back(std::shared_ptr<FamilyType>(family));
        return family;
    }

    ProviderRegistry &registry() const { return *m_registry; }
    // For what an entry's value asks for later (hooks, triggers): it reads
    // the entry of the moment, and nothing once the registry is gone.
    QPointer<ProviderRegistry> registryPointer() const { return m_registry.data(); }
    ProviderGraph &graph() const { return m_registry->graph(); }
    // The registry's options, defaults filled in.
    const ProviderRegistry::Options &options() const;
    // A new HTTP client through the HTTPS-only policy, or the harness's.
    QNetworkAccessManager *httpClient() const;
    QDateTime now() const { return m_registry->now(); }

private:
    QPointer<ProviderRegistry> m_registry;
    std::vector<std::unique_ptr<ProviderNode>> m_owned;
    std::vector<std::shared_ptr<void>> m_families;
};

} // namespace veltrane
