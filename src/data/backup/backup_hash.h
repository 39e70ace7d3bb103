#pragma once

// Streaming SHA-256 (the archive's entry sums, the import's digests) over
// the platform's accelerated implementation.

#include <QString>

#include <cstddef>

struct evp_md_ctx_st;

namespace veltrane {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;

    void add(const char *data, std::size_t size);
    // 64 lower-case hex digits; the stream is spent afterwards.
    QString hex();

private:
    evp_md_ctx_st *m_ctx;
};

} // namespace veltrane
