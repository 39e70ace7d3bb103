/*
 * Switches the account screen between its two parts as the sign-in state changes. onContext()
 * drops both parts and follows the auth controller; each change there, and the context change
 * itself, ends in update(), which compares the session with the part at hand. The parts are
 * children of the model, so they go with it at the latest.
 */
#include "features/account/account_screen_model.h"

#include "data/account/auth_controller.h"
#include "data/graph/provider_entries.h"
#include "providers/account_facet.h"
#include "providers/provider_registry.h"

namespace veltrane {

namespace {

// Released on a later turn: a part's own coroutine may be the one whose
// result turned the screen, and it looks at its part right after.
void release(QObject *part)
{
    if (part)
        part->deleteLater();
}

} // namespace

AccountScreenModel::AccountScreenModel(QObject *parent) : ScreenModel(parent) {}

AccountScreenModel::~AccountScreenModel() = default;

void AccountScreenModel::onContext(ProviderRegistry *registry)
{
    release(m_form);
    release(m_signedIn);
    m_form.clear();
    m_signedIn.clear();
    if (registry)
        follow(registry->facet<AccountFacet>().authControllerProvider(), [this] { update(); });
    update();
}

void AccountScreenModel::update()
{
    ProviderRegistry *registry = this->registry();
    if (!registry) {
        if (m_form || m_signedIn) {
            release(m_form);
            release(m_signedIn);
            m_form.clear();
            m_signedIn.clear();
            emit partChanged();
        }
        return;
    }
    const bool signedIn = registry->facet<AccountFacet>().authController()->session().has_value();
    // Acts only on a real turn: a state change that leaves the session as it was keeps the present
    // part and the text typed in it.
    if (signedIn && !m_signedIn) {
        release(m_form);
        m_form.clear();
        m_signedIn = new SignedIn(context(), this);
        emit partChanged();
    } else if (!signedIn && !m_form) {
        release(m_signedIn);
        m_signedIn.clear();
        m_form = new AuthForm(context(), this);
        emit partChanged();
    }
}

} // namespace veltrane
