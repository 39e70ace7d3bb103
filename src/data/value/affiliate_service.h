#pragma once

#include "data/models/app_config.h"

namespace veltrane {

// Builds the shop links of a copy with the configured partner ids.
class AffiliateService {
public:
    explicit AffiliateService(AffiliateConfig config) : m_config(std::move(config)) {}

    const AffiliateConfig &config() const { return m_config; }

private:
    AffiliateConfig m_config;
};

} // namespace veltrane
